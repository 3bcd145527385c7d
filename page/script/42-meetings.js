// Meetings tab: the searchable list with topic chips, the open meeting with its summary and
// participants, task rows with their local done ticks, speaker renaming, opening a ready summary.

const meetingsPane = {
  meetings: [],
  topics: [],
  topicFilter: null,
  cur: null,           // the open meeting: its detail, or its id while it loads
  view: 'sum',         // which of the open meeting's views is shown: sum, people or tx
  loaded: false,       // a list for this account has arrived
  lists: latest(),     // only the newest list load applies; sign-out drops it
  opens: latest(),     // only the newest open's detail is shown and acted on
};

const ICONS = {
  copy: '<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15V5a2 2 0 0 1 2-2h10"/>',
  save: '<path d="M12 3v12m0 0l-4-4m4 4l4-4M4 17v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-2"/>',
  share: '<path d="M21 4L3 11l6 2 2 6 3-4 5 4z"/>',
  web: '<path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  pencil: '<path d="M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4"/>',
};

// Our own fixed drawings are the only markup the script inserts.
function iconEl(name) {
  const s = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  s.setAttribute('viewBox', '0 0 24 24');
  s.innerHTML = ICONS[name];
  return s;
}

// The list and its topics apply together, and only for the newest load of this account.
async function loadMeetings() {
  if (!shell.me) return;
  const my = meetingsPane.lists.take();
  let list;
  try {
    list = await invoke('meetings_list', { limit: 100 });
  } catch (e) {
    // Before the first list an empty pane would read as "no meetings": the failure is told instead.
    if (my.current() && !meetingsPane.loaded) err(e);
    return;
  }
  if (!my.current()) return;
  let tps;
  try {
    tps = await invoke('topics');
  } catch {
    tps = [];
  }
  if (!my.current()) return;
  meetingsPane.meetings = listOf(list);
  meetingsPane.loaded = true;
  meetingsPane.topics = listOf(tps);
  renderList();
}

function meetingMatches(m, q) {
  const has = (v) => typeof v === 'string' && v.toLowerCase().includes(q);
  return has(m.title) || has(m.series_name) || listOf(m.summary).some(has);
}

function renderList() {
  const chips = $('m-topics');
  chips.replaceChildren();
  if (meetingsPane.topics.length) {
    const chip = (text, filter) => {
      const b = el('button', filter === meetingsPane.topicFilter ? 'on' : '', text);
      b.onclick = () => {
        meetingsPane.topicFilter = filter;
        renderList();
      };
      chips.append(b);
    };
    chip(t('all_topics'), null);
    for (const tp of meetingsPane.topics) chip((tp.name ?? '') + ' · ' + (tp.count ?? 0), tp.id);
  }
  const q = $('m-search').value.trim().toLowerCase();
  const shown = meetingsPane.meetings.filter(
    (m) => m && (meetingsPane.topicFilter === null || m.series_id === meetingsPane.topicFilter) && (!q || meetingMatches(m, q)));
  const items = $('m-items');
  items.replaceChildren();
  if (!shown.length) {
    if (meetingsPane.loaded) items.append(el('div', 'empty', meetingsPane.meetings.length ? t('t_empty_f') : t('no_meetings')));
    return;
  }
  for (const m of shown) items.append(meetingRow(m, () => openMeeting(m.id)));
}

// A meeting without a start time shows its duration alone.
function withDate(when, rest) {
  return when ? when + ' · ' + rest : rest;
}

function meetingRow(m, onclick) {
  const b = el('button', 'mt' + (meetingsPane.cur && meetingsPane.cur.id === m.id ? ' sel' : ''));
  b.append(el('b', '', titleOf(m)));
  b.append(el('span', statusClass('st', MEETING_STATUSES, m.status), stText(m.status)));
  const when = fmtDate(m.started_at, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  b.append(el('small', '', withDate(when, minutesOf(m.duration_sec) + ' ' + t('min'))));
  const first = listOf(m.summary)[0];
  if (present(first)) b.append(el('div', 'pv', first));
  const tags = el('div', 'tags');
  if (present(m.series_name)) tags.append(el('span', 'tag', '📂 ' + m.series_name));
  if (present(m.tasks)) tags.append(el('span', 'tag', '✓ ' + m.tasks));
  if (tags.childElementCount) b.append(tags);
  b.onclick = onclick;
  return b;
}

// Resolves to true when this open's detail was shown, false when it failed or a newer open won.
async function openMeeting(id) {
  const n = meetingsPane.opens.take();
  meetingsPane.cur = { id, loading: true };
  resetTranscript();
  meetingsPane.view = 'sum';
  closeShare();
  renderList();
  $('m-view').replaceChildren(el('div', 'empty', t('tx_loading')));
  let d;
  try {
    d = await invoke('meeting_detail', { id });
  } catch (e) {
    if (n.current()) err(e);
    return false;
  }
  if (!n.current() || !d || typeof d !== 'object') return false;
  meetingsPane.cur = d;
  renderMeeting();
  return true;
}

// Shows another of the open meeting's views (sum, people, tx).
function showMeetingView(key) {
  meetingsPane.view = key;
  renderMeeting();
}

// Whether meeting `mid` is the open one and shows `view` now.
function meetingShows(mid, view) {
  const cur = meetingsPane.cur;
  return !!cur && cur.id === mid && meetingsPane.view === view;
}

// The open meeting as far as it has loaded: its detail, or its id while it loads; null when none.
function currentMeeting() {
  return meetingsPane.cur;
}

function waitingText(d) {
  if (d.status === 'live') return t('wait_live');
  if (d.status === 'failed') return d.error === 'В записи не нашлось речи' ? t('wait_empty') : t('wait_failed');
  return t('wait_proc');
}

function renderMeeting() {
  const v = $('m-view');
  if (!meetingsPane.cur) return;
  closeShare();
  if (meetingsPane.cur.loading) {
    v.replaceChildren(el('div', 'empty', t('tx_loading')));
    return;
  }
  v.replaceChildren();
  const d = meetingsPane.cur;
  const mid = d.id;
  const r = resultOf(d);
  v.append(el('h1', 'mv-title', detailTitle(d)));
  const meta = el('div', 'mv-meta');
  const when = fmtDate(d.started_at,
    { weekday: 'short', day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit' });
  meta.append(el('span', '', withDate(when, minutesOf(d.duration_sec) + ' ' + t('min'))));
  meta.append(topicPick('mv-topic'));
  v.append(meta);
  fillTopic(topicOfMeeting(d), 'mv-topic-name', 'mv-topic-sel', mid, async () => {
    // A topic change made in this meeting reopens it only while it is still the open one.
    if (meetingsPane.cur && meetingsPane.cur.id === mid) await openMeeting(mid);
    loadMeetings();
  });
  if (!r) {
    v.append(el('p', 'muted', waitingText(d)));
    return;
  }

  const acts = el('div', 'mv-actions');
  const action = (icon, key, run) => {
    const b = el('button', 'btn sm');
    b.append(iconEl(icon), el('span', '', t(key)));
    b.onclick = () => run(b);
    acts.append(b);
  };
  action('copy', 'a_copy', () => copySummary(d));
  action('save', 'a_save', () => saveMd(d));
  action('share', 'a_share', (b) => shareMenu(acts, b, mid));
  // The program opens only http(s) addresses; its refusal is not shown.
  action('web', 'a_web', () => {
    invoke('open_url', { url: typeof d.web_url === 'string' ? d.web_url : '' }).catch(() => {});
  });
  v.append(acts);

  const seg = el('div', 'seg');
  for (const [key, label] of [['sum', 'v_sum'], ['people', 'v_people'], ['tx', 'v_tx']]) {
    const b = el('button', meetingsPane.view === key ? 'on' : '', t(label));
    b.onclick = () => showMeetingView(key);
    seg.append(b);
  }
  v.append(seg);

  const body = el('div', 'mv-body');
  v.append(body);
  if (meetingsPane.view === 'people') renderPeople(body, r);
  else if (meetingsPane.view === 'tx') renderTranscript(body, mid);
  else renderSummary(body, r);
}

function blk(title) {
  const b = el('div', 'blk');
  b.append(el('h4', 'eyebrow', title));
  return b;
}

function bulletList(cls, items) {
  const ul = el('ul', cls);
  for (const s of items) ul.append(el('li', '', s));
  return ul;
}

function listBlock(title, cls, items) {
  const b = blk(title);
  b.append(bulletList(cls, items));
  return b;
}

const FU_ORDER = { not_mentioned: 0, discussed: 1, changed: 2, closed: 3 };

function renderSummary(body, r) {
  const summary = listOf(r.summary);
  if (summary.length) body.append(listBlock(t('h_summary'), 'bul', summary));
  const follow = listOf(r.follow_up).filter((f) => f && typeof f === 'object');
  if (follow.length) {
    const b = blk(t('h_follow'));
    const rank = (f) => (Object.prototype.hasOwnProperty.call(FU_ORDER, f.status) ? FU_ORDER[f.status] : 4);
    for (const f of follow.slice().sort((a, c) => rank(a) - rank(c))) {
      const row = el('div', 'fu-row');
      const item = el('div', '', f.item ?? '');
      if (present(f.note)) item.append(el('small', '', f.note));
      row.append(item, el('span', statusClass('fst', FU_STATUSES, f.status), fuStText(f.status)));
      b.append(row);
    }
    body.append(b);
  }
  const decisions = listOf(r.decisions);
  if (decisions.length) body.append(listBlock(t('h_dec'), 'bul dec', decisions));
  const items = listOf(r.action_items);
  if (items.length) {
    const b = blk(t('h_tasks'));
    items.forEach((it, i) => b.append(taskRow(meetingsPane.cur.id, i, it || {}, false)));
    body.append(b);
  }
  const questions = listOf(r.open_questions);
  if (questions.length) body.append(listBlock(t('h_q'), 'bul q', questions));
}

function doneKey(mid, i) {
  return 'done:' + mid + ':' + i;
}

// Storage can be refused (quota, policy): then a task simply reads as not done.
function isDone(mid, i) {
  try {
    return localStorage.getItem(doneKey(mid, i)) === '1';
  } catch {
    return false;
  }
}

function setDone(mid, i, v) {
  try {
    if (v) localStorage.setItem(doneKey(mid, i), '1');
    else localStorage.removeItem(doneKey(mid, i));
  } catch {
    // the redraw reads the stored state back, so a refused write shows as unchanged
  }
}

function dueEl(it) {
  if (present(it.due_date)) {
    const over = String(it.due_date) < today();
    return el('span', 'due' + (over ? ' over' : ''), fmtDue(it.due_date));
  }
  if (present(it.due_text)) return el('span', 'due', it.due_text);
  return el('span', 'due none', t('no_due'));
}

function taskRow(mid, i, it, withSrc) {
  const done = isDone(mid, i);
  const row = el('div', (withSrc ? 'trow' : 'task') + (done ? ' done' : ''));
  const cb = el('button', 'cb', done ? '✓' : '');
  cb.onclick = (e) => {
    e.stopPropagation();
    setDone(mid, i, !isDone(mid, i));
    if (withSrc) renderTasks();
    else renderMeeting();
    updateTaskCount();
  };
  const tt = el('div', 'tt');
  tt.append(el('b', '', present(it.owner) ? it.owner : t('who')), document.createTextNode(' — ' + (it.task ?? '')));
  if (it.verified === false) tt.append(el('span', 'warnq', '  ⚠'));
  if (!withSrc && present(it.quote)) {
    const q = el('span', 'tq', '«' + it.quote + '» ');
    if (present(it.timestamp)) {
      const ts = el('span', 'ts', it.timestamp);
      ts.onclick = () => jumpTo(tsSec(String(it.timestamp)));
      q.append(ts);
    }
    tt.append(q);
  }
  if (withSrc) {
    const src = el('span', 'src');
    const mtitle = present(it.meeting_title) ? it.meeting_title : t('untitled');
    const a = el('a', '', t('t_from', mtitle, fmtDate(it.started_at)));
    a.onclick = () => {
      setTab('meetings');
      openMeeting(it.meeting_id);
    };
    src.append(a);
    tt.append(src);
  }
  row.append(cb, tt, dueEl(it));
  return row;
}

function renderPeople(body, r) {
  const grid = el('div', 'people');
  const people = listOf(r.participants).filter((p) => p && typeof p === 'object');
  const items = listOf(r.action_items);
  for (const p of people.filter((x) => x.silent !== true)) {
    const name = p.name ?? '';
    const card = el('div', 'person');
    const top = el('div', 'p-top');
    const av = el('span', 'av', initials(name));
    av.style.background = colorOf(name);
    const who = el('div');
    const share = percentOf(p.talk_share);
    const line = [present(p.role) ? String(p.role) : null,
      share + '% · ' + minutesOf(p.talk_seconds) + ' ' + t('min')].filter((x) => x !== null).join(' · ');
    who.append(el('b', '', name), el('small', '', line));
    const ren = el('button', 'icon-btn');
    ren.title = t('p_rename');
    ren.append(iconEl('pencil'));
    const label = listOf(p.speaker_labels)[0];
    ren.onclick = () => renameSpeaker(present(label) ? String(label) : name, name);
    top.append(av, who, ren);
    const bar = el('div', 'share');
    const fillEl = el('i');
    fillEl.style.width = share + '%';
    fillEl.style.background = colorOf(name);
    bar.append(fillEl);
    card.append(top, bar);
    const list = (key, entries) => {
      if (!entries.length) return;
      card.append(el('h5', 'eyebrow', t(key)), bulletList('', entries));
    };
    list('p_points', listOf(p.key_points));
    list('p_concerns', listOf(p.concerns));
    list('p_questions', listOf(p.questions));
    list('p_tasks', items.filter((it) => it && it.owner === name)
      .map((it) => (it.task ?? '') + (present(it.due_date) ? ' — ' + fmtDue(it.due_date) : '')));
    grid.append(card);
  }
  body.append(grid);
  const silent = people.filter((x) => x.silent === true);
  if (silent.length) body.append(el('p', 'silent', t('p_silent') + ' ' + silent.map((x) => x.name ?? '').join(', ')));
}

// The meeting id is taken before anything is awaited: the calls rename in that meeting whatever is
// opened meanwhile, and the reload happens only while it is still the open meeting.
async function renameSpeaker(label, name) {
  if (!meetingsPane.cur) return;
  const mid = meetingsPane.cur.id;
  const answer = prompt(t('rename_prompt', name), name);
  if (!answer || answer.trim() === name) return;
  err();
  try {
    await invoke('rename_speaker', { id: mid, from: label, to: answer });
    if (name !== label) await invoke('rename_speaker', { id: mid, from: name, to: answer });
  } catch (e) {
    err(e);
    return;
  }
  forgetTranscript(mid);
  if (meetingsPane.cur && meetingsPane.cur.id === mid) {
    const keep = meetingsPane.view;
    if (await openMeeting(mid)) {
      meetingsPane.view = keep;
      renderMeeting();
    }
  }
  loadTasks(true);
}

async function openReady() {
  let id = null;
  try {
    id = await invoke('take_ready');
  } catch {
    return;
  }
  if (typeof id !== 'string' || !id || !shell.me) return;
  setTab('meetings');
  openMeeting(id);
}

// At sign-out nothing of the previous account stays: lists and the open meeting go, and a list or an
// open still on its way is dropped (the transcript clears itself).
const mEmpty = $('m-view').firstElementChild;
function clearMeetings() {
  meetingsPane.lists.drop();
  meetingsPane.opens.drop();
  clearTopic('mv-topic-name', 'mv-topic-sel');
  meetingsPane.loaded = false;
  meetingsPane.meetings = [];
  meetingsPane.topics = [];
  meetingsPane.topicFilter = null;
  meetingsPane.cur = null;
  meetingsPane.view = 'sum';
  $('m-search').value = '';
  $('m-topics').replaceChildren();
  $('m-items').replaceChildren();
  $('m-view').replaceChildren(...(mEmpty ? [mEmpty] : []));
}

$('m-search').addEventListener('input', renderList);
onSignOut(clearMeetings);
onLangChange(() => {
  if (shell.tab !== 'meetings') return;
  renderList();
  if (meetingsPane.cur) renderMeeting();
});

// Transcript view, plain and Markdown summaries, copy, save and share.
// The cache `tx` belongs to one meeting. A page load appends only to the cache it started with,
// and each cache has at most one load in flight, which every caller joins, so no offset is asked
// twice; a drawing stops when the meeting, the view or the cache changed while it waited.

const transcript = {
  tx: null,           // the cache of one meeting's segments
  txQuery: '',        // the search typed in the transcript view
  flashAt: null,      // the time a jump asked to show, until it is drawn
  txTimer: null,      // the search's pause before drawing
  draws: latest(),    // only the newest drawing fills the list
  shareOpen: null,    // the open share menu
  field: null,        // the search field drawn last, with the meeting it searches
};

// Another meeting opens: the cache and a jump made in the meeting before are not for it.
function resetTranscript() {
  transcript.tx = null;
  transcript.flashAt = null;
}

// The meeting's names changed: its cached segments are stale.
function forgetTranscript(mid) {
  if (transcript.tx && transcript.tx.id === mid) transcript.tx = null;
}

// However many pages a service keeps promising, no transcript grows past this many segments.
const TX_CEILING = 50000;

function txFor(mid) {
  if (!transcript.tx || transcript.tx.id !== mid) {
    transcript.tx = { id: mid, segs: [], total: null, first: null, ended: false, pending: null, toldShort: false };
  }
  return transcript.tx;
}

// The first page's total bounds the transcript: a service whose total grows with every page
// (total = offset + 300) would otherwise be asked forever.
function txComplete(c) {
  const n = c.segs.length;
  return c.ended || n >= TX_CEILING || (c.first !== null && n >= c.first) || (c.total !== null && n >= c.total);
}

// Loading stopped while the service still claims more segments than the cache holds.
function txShort(c) {
  return txComplete(c) && c.total !== null && c.total > c.segs.length;
}

function loadTxPage(c) {
  if (c.pending) return c.pending;
  if (txComplete(c)) return Promise.resolve(false);
  c.pending = invoke('meeting_transcript', { id: c.id, offset: c.segs.length }).then((page) => {
    const segs = listOf(page && page.segments).filter((s) => s && typeof s === 'object')
      .slice(0, TX_CEILING - c.segs.length);
    c.segs.push(...segs);
    const total = Number(page && page.total);
    c.total = Number.isFinite(total) ? total : c.segs.length;
    if (c.first === null) c.first = c.total;
    // An empty page ends the transcript even when the total promised more.
    if (!segs.length) c.ended = true;
    return segs.length > 0;
  }).finally(() => {
    c.pending = null;
  });
  return c.pending;
}

async function loadAllTx(c) {
  while (!txComplete(c)) {
    if (!(await loadTxPage(c))) break;
  }
}

// Says once per cache that loading stopped short of the service's total; marked only here, where it
// is shown, so a save or a drawing left before its load ended does not use the notice up.
function tellTxShort(c) {
  if (!txShort(c) || c.toldShort) return;
  c.toldShort = true;
  err(t('tx_cut'));
}

function renderTranscript(body, mid) {
  const tools = el('div', 'tx-tools');
  const input = el('input');
  input.type = 'search';
  input.placeholder = t('tx_search');
  input.value = transcript.txQuery;
  const count = el('span', 'tx-count');
  tools.append(input, count);
  const list = el('div', 'tx-list');
  body.append(tools, list);
  const ctx = { mid, list, count, ready: false };
  transcript.field = { mid, input };
  input.addEventListener('input', () => {
    transcript.txQuery = input.value;
    clearTimeout(transcript.txTimer);
    transcript.txTimer = setTimeout(() => {
      if (ctx.ready) txDraw(ctx);
    }, 250);
  });
  if (transcript.tx && transcript.tx.id === ctx.mid && transcript.tx.total !== null) {
    ctx.ready = true;
    txDraw(ctx);
    return;
  }
  // Join a first page already on its way for this meeting; otherwise start from the beginning.
  if (!(transcript.tx && transcript.tx.id === ctx.mid && transcript.tx.pending)) transcript.tx = null;
  const c = txFor(ctx.mid);
  list.replaceChildren(el('div', 'empty', t('tx_loading')));
  loadTxPage(c).then(() => {
    if (!txStill(ctx, c)) return;
    ctx.ready = true;
    txDraw(ctx);
  }, (e) => {
    if (txStill(ctx, c)) err(e);
  });
}

function txStill(ctx, c) {
  return ctx.list.isConnected && meetingShows(ctx.mid, 'tx') && transcript.tx === c;
}

// The transcript's search field while the transcript view is on screen, else null.
function transcriptField() {
  const f = transcript.field;
  return f && meetingShows(f.mid, 'tx') ? f.input : null;
}

// Marks on the original text: the text is lowered one code point at a time and every lowered unit
// keeps the span of the character it came from, so a character whose lower case is longer ("İ")
// cannot move the marks after it.
function lowerMap(s) {
  let low = '';
  const from = [];
  const to = [];
  for (let i = 0; i < s.length;) {
    const ch = String.fromCodePoint(s.codePointAt(i));
    const l = ch.toLowerCase();
    for (let k = 0; k < l.length; k++) {
      from.push(i);
      to.push(i + ch.length);
    }
    low += l;
    i += ch.length;
  }
  return { low, from, to };
}

function lowerText(s) {
  return lowerMap(s).low;
}

// Appends `text` to `node` with every hit of `term` (already lowered) in a mark; answers the count.
function markHits(node, text, term) {
  const { low, from, to } = lowerMap(text);
  let hits = 0;
  let done = 0;
  let at = low.indexOf(term);
  while (at !== -1) {
    const start = from[at];
    const end = to[at + term.length - 1];
    if (start >= done) {
      if (start > done) node.append(document.createTextNode(text.slice(done, start)));
      node.append(el('mark', '', text.slice(start, end)));
      done = end;
      hits++;
    }
    at = low.indexOf(term, at + term.length);
  }
  if (done < text.length) node.append(document.createTextNode(text.slice(done)));
  return hits;
}

async function txDraw(ctx) {
  const n = transcript.draws.take();
  const c = transcript.tx;
  if (!c || !txStill(ctx, c)) return;
  const term = lowerText(transcript.txQuery.trim());
  if (term || transcript.flashAt !== null) {
    try {
      await loadAllTx(c);
      if (txStill(ctx, c)) tellTxShort(c);
    } catch (e) {
      if (n.current() && txStill(ctx, c)) err(e);
    }
    if (!n.current() || !txStill(ctx, c)) return;
  }
  const { list, count } = ctx;
  list.replaceChildren();
  if (!c.segs.length) {
    list.append(el('div', 'empty', t('tx_none')));
    count.textContent = '';
    transcript.flashAt = null;
    return;
  }
  let hits = 0;
  let firstHit = null;
  let target = null;
  for (const s of c.segs) {
    const line = el('div', 'line');
    line.append(el('span', 't', mmss(Number(s.start) || 0)));
    const block = el('div');
    const speaker = s.speaker ?? '';
    const sp = el('span', 'sp', speaker);
    sp.style.color = colorOf(speaker);
    sp.title = t('p_rename');
    sp.onclick = () => renameSpeaker(String(speaker), String(speaker));
    const text = el('div', 'tx');
    const body = String(s.text ?? '');
    if (term) {
      const found = markHits(text, body, term);
      if (found && !firstHit) firstHit = line;
      hits += found;
    } else {
      text.textContent = body;
    }
    block.append(sp, text);
    line.append(block);
    if (transcript.flashAt !== null && !target && Number(s.end) >= transcript.flashAt) target = line;
    list.append(line);
  }
  const more = !txComplete(c) && c.total > c.segs.length;
  count.textContent = term ? t('tx_found', hits) : c.segs.length + (more ? ' / ' + c.total : '');
  if (!term && more) {
    const b = el('button', 'btn sm more', t('tx_more'));
    b.onclick = () => {
      b.disabled = true;
      // Told only while this cache is still the page's: not after a sign-out or another meeting's open.
      loadTxPage(c).catch((e) => { if (transcript.tx === c) err(e); }).then(() => txDraw(ctx));
    };
    list.append(b);
  }
  const focus = target || firstHit;
  if (focus) focus.scrollIntoView({ block: 'center' });
  if (target) {
    target.classList.add('flash');
    setTimeout(() => target.classList.remove('flash'), 2500);
  }
  transcript.flashAt = null;
}

// A time that is missing or not a finite number is no jump.
function jumpTo(sec) {
  if (sec === null || sec === undefined || !Number.isFinite(sec)) return;
  transcript.flashAt = sec;
  transcript.txQuery = '';
  showMeetingView('tx');
}

function dueText(it) {
  if (present(it.due_date)) return fmtDue(it.due_date);
  if (present(it.due_text)) return String(it.due_text);
  return t('no_due');
}

function plainSummary(r) {
  const lines = [present(r.title) ? String(r.title) : '', ''];
  const section = (key, entries, line) => {
    if (!entries.length) return;
    lines.push(t(key), ...entries.map(line), '');
  };
  section('h_summary', listOf(r.summary), (s) => '• ' + s);
  section('h_follow', listOf(r.follow_up).filter((f) => f && typeof f === 'object'),
    (f) => '• ' + (f.item ?? '') + ' (' + fuStText(f.status) + ')' + (present(f.note) ? ' — ' + f.note : ''));
  section('h_dec', listOf(r.decisions), (s) => '✔ ' + s);
  section('h_tasks', listOf(r.action_items).filter((it) => it && typeof it === 'object'),
    (it) => '— ' + (present(it.owner) ? it.owner : t('who')) + ' — ' + (it.task ?? '') + ' — ' + dueText(it));
  section('h_q', listOf(r.open_questions), (s) => '? ' + s);
  return lines.join('\n').trim();
}

// Without a title the file is headed by the untitled text and keeps every section heading.
function summaryMarkdown(r, segs) {
  const plain = plainSummary(r);
  const titled = present(r.title);
  const cut = plain.indexOf('\n');
  const rest = titled ? (cut === -1 ? '' : plain.slice(cut + 1)) : plain;
  const parts = ['# ' + (titled ? String(r.title) : t('untitled')), '', rest];
  if (segs.length) {
    parts.push('', '## ' + t('v_tx'), '');
    for (const s of segs) {
      parts.push('**[' + mmss(Number(s.start) || 0) + '] ' + (s.speaker ?? '') + ':** ' + (s.text ?? '') + '  ');
    }
  }
  return parts.join('\n') + '\n';
}

function copyByCommand(text) {
  const area = el('textarea', 'clip-area');
  area.value = text;
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// "Copied" only when the clipboard or the copy command took the text.
async function copySummary(d) {
  const r = d && resultOf(d);
  if (!r) return;
  const text = plainSummary(r);
  err();
  let ok;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch {
    ok = copyByCommand(text);
  }
  if (ok) toast(t('copied'));
  else toast(t('copy_fail'), true);
}

// A transcript whose loading failed is never saved half as if it were whole: the file then holds the
// summary alone, and the failure is shown once the file is written.
async function saveMd(d) {
  const r = d && resultOf(d);
  if (!r) return;
  err();
  const c = txFor(d.id);
  let failed = null;
  try {
    await loadAllTx(c);
  } catch (e) {
    failed = e;
  }
  const short = failed === null && txShort(c);
  try {
    const content = summaryMarkdown(r, failed === null ? c.segs : []);
    const path = await invoke('save_text', { name: present(r.title) ? String(r.title) : 'meeting', content });
    if (failed !== null) err(failed);
    else if (short) err(t('saved_cut', path));
    else toast(t('saved_to', path));
  } catch (e) {
    err(e);
  }
}

// Every way the menu closes goes through here, so the outside-click watch never outlives it.
function closeShare() {
  const s = transcript.shareOpen;
  if (!s) return;
  transcript.shareOpen = null;
  clearTimeout(s.timer);
  if (s.outside) document.removeEventListener('click', s.outside);
  s.menu.remove();
}

async function shareMenu(acts, anchor, mid) {
  if (transcript.shareOpen && transcript.shareOpen.acts === acts) {
    closeShare();
    return;
  }
  closeShare();
  const menu = el('div', 'menu');
  const s = { acts, menu, timer: null, outside: null };
  transcript.shareOpen = s;
  let chats;
  try {
    chats = listOf(await invoke('chats'));
  } catch {
    chats = [];
  }
  if (transcript.shareOpen !== s) return;
  chats = chats.filter((c) => c && typeof c === 'object');
  if (!chats.length) menu.append(el('div', 'muted', t('share_none')));
  for (const chat of chats) {
    const b = el('button', '', chat.title ?? '');
    b.onclick = async () => {
      closeShare();
      err();
      try {
        await invoke('share_meeting', { id: mid, chatIds: [chat.id] });
        toast(t('shared', chat.title ?? ''));
      } catch (e) {
        err(e);
      }
    };
    menu.append(b);
  }
  acts.append(menu);
  // Under the share button, but never past the bar's right edge, where it would widen the view.
  menu.style.left = Math.max(0, Math.min(anchor.offsetLeft, acts.clientWidth - menu.offsetWidth)) + 'px';
  // From the next turn on, so the click that opened the menu does not close it.
  s.timer = setTimeout(() => {
    if (transcript.shareOpen !== s) return;
    s.outside = (e) => {
      if (!menu.contains(e.target)) closeShare();
    };
    document.addEventListener('click', s.outside);
  }, 0);
}

// At sign-out the cache, the search typed for the account and the share menu go with the meeting; a
// page still on its way lands in the dropped cache, which nothing draws.
onSignOut(() => {
  transcript.tx = null;
  transcript.field = null;
  transcript.txQuery = '';
  transcript.flashAt = null;
  clearTimeout(transcript.txTimer);
  transcript.txTimer = null;
  closeShare();
});

// ==== Recording pane ====
// The 400 ms poll of recording_state is the page's only source of the recording state: it feeds the
// meters, repaints the card and reacts to the edges (a recording starting or ending).

const BARS = 16;
let base = 0;              // `seconds` of the last answer
let at = 0;                // page clock (ms) when that answer arrived
let lastState = 'idle';
const hist = { mic: new Array(BARS).fill(0), sys: new Array(BARS).fill(0) };
let recBusy = false;       // a start or stop of the record button is under way
let pollRun = null;        // the poll in flight
let pollNext = null;       // the one poll queued behind it
let recentSeq = 0;
let recentRun = 0;         // recent_meetings calls in flight

for (const id of ['bars-mic', 'bars-sys']) {
  const bars = $(id);
  for (let i = 0; i < BARS; i++) bars.appendChild(el('i'));
}

// The page is repainted two to four times a second for as long as it lives: every write below goes
// through setText and setClass, or compares first, so a tick with the same answer writes nothing.
// The percentage each bar shows now; a bar is scaled, not resized, so the meters never re-lay the pane out.
const barsDrawn = { mic: new Array(BARS).fill(12), sys: new Array(BARS).fill(12) };

function meter(key, level, ok) {
  const live = rec.state === 'recording';
  const h = hist[key];
  h.push(live && ok ? level : 0);
  h.shift();
  const bars = $('bars-' + key);
  bars.classList.toggle('on', live && ok && level > 0.15);
  const kids = bars.children;
  const shown = barsDrawn[key];
  for (let i = 0; i < BARS; i++) {
    const pct = Math.max(12, Math.round(100 * h[i]));
    if (shown[i] === pct) continue;
    shown[i] = pct;
    kids[i].style.transform = 'scaleY(' + pct / 100 + ')';
  }
  $('m-' + key).classList.toggle('off', live && !ok);
  setText($('m-' + key + '-s'), !live ? '' : !ok ? t('lvl_off') : level > 0.15 ? t('lvl_on') : t('lvl_quiet'));
}

function paint() {
  const live = rec.state === 'recording';
  const proc = rec.state === 'processing';
  document.body.classList.toggle('live', live);
  $('rec-card').classList.toggle('live', live);
  const btn = $('rec-btn');
  btn.classList.toggle('live', live);
  const disabled = proc || recBusy;
  if (btn.disabled !== disabled) btn.disabled = disabled;
  $('tab-live').classList.toggle('hidden', !live);
  const chip = $('rec-chip');
  setClass(chip, live ? 'chip live' : 'chip');
  setText(chip, t(live ? 'chip_live' : proc ? 'chip_proc' : 'chip_idle'));
  setText($('rec-time'), live ? hms(base + Math.floor((performance.now() - at) / 1000)) : '00:00:00');
  setText($('rec-hint'), t(live ? 'hint_live' : proc ? 'hint_proc' : 'hint_idle'));

  const info = $('rec-info');
  const note = typeof rec.note === 'string' ? rec.note : '';
  const warns = [];
  // A track whose file refused its samples has lost nothing at its device: the disk is named instead.
  const writeError = live && typeof rec.write_error === 'string' ? rec.write_error : '';
  if (writeError) warns.push(t('warn_write', writeError));
  else {
    if (live && rec.system_ok === false) warns.push(t('warn_sys'));
    if (live && rec.mic_ok === false) warns.push(t('warn_mic'));
  }
  if (warns.length) {
    setClass(info, 'info warn');
    setText(info, warns.join(' '));
  } else if (!live && note) {
    setClass(info, note.startsWith('⚠') ? 'info warn' : note.startsWith('✓') ? 'info ok' : 'info');
    setText(info, noteText(note));
  } else {
    setClass(info, 'info');
    setText(info, '');
  }

  $('win-row').classList.toggle('hidden', rec.can_pick_window !== true);
  const chosen = rec.window_id !== null && rec.window_id !== undefined;
  setText($('win-name'), !chosen ? t('win_auto') : chosenLabel || t('win_chosen'));
}

// Runs once at each edge; the timers are not cancelled by later edges.
function afterStop() {
  loadRecent();
  if (tab === 'meetings') loadMeetings();
  loadTasks(true);
}

async function pollOnce() {
  try {
    const answer = await invoke('recording_state');
    if (answer && typeof answer === 'object') {
      rec = answer;
      base = Number(answer.seconds) || 0;
      at = performance.now();
    }
  } catch (e) {
    // the program may still be starting: keep the last state
  }
  meter('mic', Number(rec.level_mic) || 0, rec.mic_ok !== false);
  meter('sys', Number(rec.level_system) || 0, rec.system_ok !== false);
  paint();
  if (lastState !== rec.state) {
    if (rec.state === 'idle') {
      fuHidden = false;
      loadFollowups();
      for (const ms of [3000, 45000, 90000]) setTimeout(afterStop, ms);
    } else if (rec.state === 'recording') {
      fuHidden = false;
      for (const ms of [3000, 35000]) setTimeout(loadFollowups, ms);
    }
  }
  lastState = rec.state;
}

// One poll in flight at a time, so a program that stops answering does not pile up calls and a late
// answer can never overtake a newer one; callers that need a fresh state get one queued behind it.
function poll() {
  if (!pollRun) {
    pollRun = pollOnce().finally(() => { pollRun = null; });
    return pollRun;
  }
  if (!pollNext) pollNext = pollRun.then(() => { pollNext = null; return poll(); });
  return pollNext;
}

setInterval(() => { if (!pollRun) poll(); }, 400);
setInterval(() => { if (rec.state === 'recording') paint(); }, 250);

$('rec-btn').addEventListener('click', async () => {
  if (recBusy) return;
  err();
  recBusy = true;
  paint();
  try {
    await (rec.state === 'recording' ? invoke('stop_recording_cmd') : invoke('start_recording_cmd'));
  } catch (e) {
    err(e);
  }
  try {
    await poll();
  } finally {
    recBusy = false;
    paint();
  }
});

// Only the newest answer is drawn, so a slow early answer cannot replace a fresher list.
async function loadRecent() {
  if (!me) return;
  const my = ++recentSeq;
  recentRun++;
  let list;
  try {
    list = await invoke('recent_meetings');
  } catch (e) {
    return;
  } finally {
    recentRun--;
  }
  if (my !== recentSeq || !me) return;
  const box = $('recent');
  const shown = Array.isArray(list) ? list.slice(0, 6) : [];
  // An equal answer to a list still on screen is not drawn again.
  drawUnlessSame(box, JSON.stringify([lang, cur && cur.id, shown]), () => {
    box.replaceChildren();
    if (!shown.length) box.appendChild(el('div', 'empty', t('no_meetings')));
    for (const m of shown) {
      box.appendChild(meetingRow(m, () => { setTab('meetings'); openMeeting(m.id); }));
    }
  });
}

// The service may hang: a tick never starts a second call while one is still out.
setInterval(() => { if (!recentRun) loadRecent(); }, 30000);

$('all-meetings').addEventListener('click', (e) => {
  e.preventDefault();
  setTab('meetings');
});

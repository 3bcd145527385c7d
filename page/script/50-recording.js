// ==== Recording pane ====
// The 400 ms poll of recording_state is the page's only source of the recording state: it feeds the
// meters, repaints the card and reacts to the edges (a recording starting or ending).

const BARS = 16;
const recording = {
  rec: { state: 'idle' },  // the last answer of recording_state
  base: 0,                 // `seconds` of the last answer
  at: 0,                   // page clock (ms) when that answer arrived
  lastState: 'idle',
  hist: { mic: new Array(BARS).fill(0), sys: new Array(BARS).fill(0) },
  // The percentage each bar shows now; a bar is scaled, not resized, so the meters never re-lay the pane
  // out (its radius is scaled back to 2px).
  barsDrawn: { mic: new Array(BARS).fill(12), sys: new Array(BARS).fill(12) },
  recBusy: false,          // a start or stop of the record button is under way
  pollRun: null,           // the poll in flight
  pollNext: null,          // the one poll queued behind it
  chosenLabel: null,       // the picked window's name, once the program took the choice
  recent: latest(),        // only the newest recent_meetings answer is drawn
  recentRun: 0,            // recent_meetings calls in flight
};

for (const id of ['bars-mic', 'bars-sys']) {
  const bars = $(id);
  for (let i = 0; i < BARS; i++) bars.appendChild(el('i'));
}

// The page is repainted two to four times a second for as long as it lives: every write below goes
// through setText and setClass, or compares first, so a tick with the same answer writes nothing.

function meter(key, level, ok) {
  const live = recording.rec.state === 'recording';
  const h = recording.hist[key];
  h.push(live && ok ? level : 0);
  h.shift();
  const bars = $('bars-' + key);
  bars.classList.toggle('on', live && ok && level > 0.15);
  const kids = bars.children;
  const shown = recording.barsDrawn[key];
  for (let i = 0; i < BARS; i++) {
    const pct = Math.max(12, Math.round(100 * h[i]));
    if (shown[i] === pct) continue;
    shown[i] = pct;
    kids[i].style.transform = 'scaleY(' + pct / 100 + ')';
    kids[i].style.borderRadius = '2px / calc(200px / ' + pct + ')';
  }
  $('m-' + key).classList.toggle('off', live && !ok);
  setText($('m-' + key + '-s'), !live ? '' : !ok ? t('lvl_off') : level > 0.15 ? t('lvl_on') : t('lvl_quiet'));
}

function paint() {
  const live = recording.rec.state === 'recording';
  const proc = recording.rec.state === 'processing';
  document.body.classList.toggle('live', live);
  $('rec-card').classList.toggle('live', live);
  const btn = $('rec-btn');
  btn.classList.toggle('live', live);
  const disabled = proc || recording.recBusy;
  if (btn.disabled !== disabled) btn.disabled = disabled;
  $('tab-live').classList.toggle('hidden', !live);
  const chip = $('rec-chip');
  setClass(chip, live ? 'chip live' : 'chip');
  setText(chip, t(live ? 'chip_live' : proc ? 'chip_proc' : 'chip_idle'));
  setText($('rec-time'), live ? hms(recording.base + Math.floor((performance.now() - recording.at) / 1000)) : '00:00:00');
  setText($('rec-hint'), t(live ? 'hint_live' : proc ? 'hint_proc' : 'hint_idle'));

  const info = $('rec-info');
  const note = typeof recording.rec.note === 'string' ? recording.rec.note : '';
  const warns = [];
  if (live && recording.rec.system_ok === false) warns.push(t('warn_sys'));
  if (live && recording.rec.mic_ok === false) warns.push(t('warn_mic'));
  // A file that refused its samples is named after the tracks' own warnings, not in their place.
  const writeError = live && typeof recording.rec.write_error === 'string' ? recording.rec.write_error : '';
  if (writeError) warns.push(t('warn_write', writeError));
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

  $('win-row').classList.toggle('hidden', recording.rec.can_pick_window !== true);
  const chosen = recording.rec.window_id !== null && recording.rec.window_id !== undefined;
  setText($('win-name'), !chosen ? t('win_auto') : recording.chosenLabel || t('win_chosen'));
}

// Runs once at each edge; the timers are not cancelled by later edges.
function afterStop() {
  loadRecent();
  if (shell.tab === 'meetings') loadMeetings();
  loadTasks(true);
}

async function pollOnce() {
  try {
    const answer = await invoke('recording_state');
    if (answer && typeof answer === 'object') {
      recording.rec = answer;
      recording.base = Number(answer.seconds) || 0;
      recording.at = performance.now();
    }
  } catch (e) {
    // the program may still be starting: keep the last state
  }
  meter('mic', Number(recording.rec.level_mic) || 0, recording.rec.mic_ok !== false);
  meter('sys', Number(recording.rec.level_system) || 0, recording.rec.system_ok !== false);
  paint();
  if (recording.lastState !== recording.rec.state) {
    if (recording.rec.state === 'idle') {
      resetFollowups();
      loadFollowups();
      for (const ms of [3000, 45000, 90000]) setTimeout(afterStop, ms);
    } else if (recording.rec.state === 'recording') {
      resetFollowups();
      for (const ms of [3000, 35000]) setTimeout(loadFollowups, ms);
    }
  }
  recording.lastState = recording.rec.state;
}

// One poll in flight at a time, so a program that stops answering does not pile up calls and a late
// answer can never overtake a newer one; callers that need a fresh state get one queued behind it.
function poll() {
  if (!recording.pollRun) {
    recording.pollRun = pollOnce().finally(() => { recording.pollRun = null; });
    return recording.pollRun;
  }
  if (!recording.pollNext) recording.pollNext = recording.pollRun.then(() => { recording.pollNext = null; return poll(); });
  return recording.pollNext;
}

setInterval(() => { if (!recording.pollRun) poll(); }, 400);
setInterval(() => { if (recording.rec.state === 'recording') paint(); }, 250);

$('rec-btn').addEventListener('click', async () => {
  if (recording.recBusy) return;
  err();
  recording.recBusy = true;
  paint();
  try {
    await (recording.rec.state === 'recording' ? invoke('stop_recording_cmd') : invoke('start_recording_cmd'));
  } catch (e) {
    err(e);
  }
  try {
    await poll();
  } finally {
    recording.recBusy = false;
    paint();
  }
});

// Only the newest answer is drawn, so a slow early answer cannot replace a fresher list.
async function loadRecent() {
  if (!shell.me) return;
  const my = recording.recent.take();
  recording.recentRun++;
  let list;
  try {
    list = await invoke('recent_meetings');
  } catch (e) {
    return;
  } finally {
    recording.recentRun--;
  }
  if (!my.current() || !shell.me) return;
  const box = $('recent');
  const cur = currentMeeting();
  const shown = Array.isArray(list) ? list.slice(0, 6) : [];
  // An equal answer to a list still on screen is not drawn again.
  drawUnlessSame(box, JSON.stringify([texts.lang, cur && cur.id, shown]), () => {
    box.replaceChildren();
    if (!shown.length) box.appendChild(el('div', 'empty', t('no_meetings')));
    for (const m of shown) {
      box.appendChild(meetingRow(m, () => { setTab('meetings'); openMeeting(m.id); }));
    }
  });
}

// The service may hang: a tick never starts a second call while one is still out.
setInterval(() => { if (!recording.recentRun) loadRecent(); }, 30000);

// The picker's choice was taken by the program: the card names that window from now on.
function windowChosen(label) {
  recording.chosenLabel = label;
}

// At sign-out the recent meetings go, and an answer still on its way is dropped.
onSignOut(() => {
  recording.recent.drop();
  $('recent').replaceChildren();
});
onLangChange(() => {
  paint();
  loadRecent();
});

$('all-meetings').addEventListener('click', (e) => {
  e.preventDefault();
  setTab('meetings');
});

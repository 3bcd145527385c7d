// Page state, the shared helpers, the tab switch, the start-up routine `refresh` and the model banner.

let lang = 'ru';
let settings = null;
let me = null;
let rec = { state: 'idle' };
let chosenLabel = null;
let tab = 'rec';
let errTimer = null;

const $ = (id) => document.getElementById(id);

// A detached element; its text is always set as text, never as markup.
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== null && text !== undefined) e.textContent = String(text);
  return e;
}

function show(e, on) {
  if (e) e.classList.toggle('hidden', !on);
}

// Panes on a timer are drawn again and again with the same answer: a write that would change nothing
// is skipped, so such a tick costs no style or layout work.
function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function setClass(e, cls) {
  if (e.className !== cls) e.className = cls;
}

// Runs `draw` to fill `box` unless the box still shows what it drew for an equal `key` (nobody has
// replaced its rows since).
const drawnFrom = new WeakMap();
function drawUnlessSame(box, key, draw) {
  const last = drawnFrom.get(box);
  if (last && last.key === key && box.firstChild && box.firstChild === last.first) return;
  draw();
  drawnFrom.set(box, { key, first: box.firstChild });
}

function toast(msg, bad) {
  const box = $('err');
  box.textContent = msg ? String(msg) : '';
  box.className = bad ? 'toast bad' : 'toast';
  clearTimeout(errTimer);
  errTimer = null;
  if (box.textContent) errTimer = setTimeout(() => toast(), 6000);
}

// The error of a failed user action, shown as the program wrote it; no value clears the toast.
function err(e) {
  if (e === undefined || e === null || e === '') {
    toast();
    return;
  }
  toast(String(e), true);
}

function setTab(name) {
  tab = name;
  for (const b of document.querySelectorAll('#tabs .tab')) b.classList.toggle('on', b.dataset.tab === name);
  for (const p of ['rec', 'meetings', 'tasks']) show($('pane-' + p), p === name);
  if (name === 'meetings') loadMeetings();
  else if (name === 'tasks') loadTasks(false);
}

for (const b of document.querySelectorAll('#tabs .tab')) b.addEventListener('click', () => setTab(b.dataset.tab));

// Which of the three views is on screen; the tabs and the gear go with the main view.
function showView(name) {
  show($('boot-view'), name === 'boot');
  show($('login-view'), name === 'login');
  show($('main-view'), name === 'main');
  show($('tabs'), name === 'main');
  show($('open-settings'), name === 'main');
}

// Runs are numbered: only the latest run's answers change the page, and at most one retry is pending
// however many runs overlap (a sign-in during a retry chain, a slow answer after a fresh sign-in).
let refreshRun = 0;
let refreshRetry = null;
let bootHintTimer = null;

function fillSettingsFields(s) {
  // Never over what the user is typing in the open dialog, nor over edits not saved yet.
  if (!$('settings').classList.contains('hidden') || settingsEdited) return;
  $('name').value = s.user_name ?? '';
  $('server').value = s.server_url ?? '';
  $('model').value = s.model_path ?? '';
  $('keep').checked = s.keep_audio === true;
}

async function refresh() {
  const run = ++refreshRun;
  clearTimeout(refreshRetry);
  refreshRetry = null;
  const latest = () => run === refreshRun;
  const writesBefore = settingsWrites;
  let s;
  try {
    s = await invoke('get_settings');
  } catch (e) {
    if (latest()) refreshFailed();
    return;
  }
  if (!latest()) return;
  settings = s && typeof s === 'object' ? s : {};
  // A write asked for since this read, or still on its way, stores the language on screen: the answer's
  // language is older than that.
  if (settingsWrites === writesBefore && !settingsPending()) lang = settings.ui_lang === 'en' ? 'en' : 'ru';
  fillSettingsFields(settings);
  clearTimeout(bootHintTimer);
  bootHintTimer = setTimeout(() => show($('boot-hint'), true), 5000);
  let answer;
  try {
    answer = await invoke('me');
  } catch (e) {
    if (latest()) refreshFailed();
    return;
  }
  if (!latest()) return;
  clearTimeout(bootHintTimer);
  const wasMain = !$('main-view').classList.contains('hidden');
  me = answer && typeof answer === 'object' ? answer : null;
  // Back to sign-in from the main view (an expired sign-in, a sign-out): nothing of the account and
  // nothing typed for it stays.
  if (!me && wasMain) clearAccount();
  showView(me ? 'main' : 'login');
  applyLang();
  if (me) {
    fillAccount();
    loadChats();
    loadTasks(true);
  }
}

// An expired sign-in met by any command: a new run finds no account and shows the sign-in view, which
// says why (a load on a timer would otherwise sign the user out without a word). One such run at a
// time and at most one in 5 s, so that commands failing together, or a program that still answers an
// account, never start a chain of runs.
let expiredRun = null;
let expiredAt = -Infinity;

function sessionExpired() {
  const now = Date.now();
  if (expiredRun || now - expiredAt < 5000) return;
  expiredAt = now;
  const done = () => {
    expiredRun = null;
    if (!me && !$('login-view').classList.contains('hidden')) err(SESSION_EXPIRED);
  };
  expiredRun = refresh().then(done, done);
}

// The offline state: the main view, the toast at the first failure since the main view was hidden,
// and one more run in 5 s.
function refreshFailed() {
  clearTimeout(bootHintTimer);
  const first = $('main-view').classList.contains('hidden');
  showView('main');
  if (first) {
    applyLang();
    err(t('boot_net'));
  }
  clearTimeout(refreshRetry);
  refreshRetry = setTimeout(refresh, 5000);
}

// The model banner: no text hides it; no percentage hides the track.
function banner(text, pct) {
  show($('model-banner'), !!text);
  $('model-text').textContent = text || '';
  // A scale, not a width: the fill moves on its own layer and the banner is not laid out again.
  const fill = 'scaleX(' + (pct || 0) / 100 + ')';
  if ($('model-prog').style.transform !== fill) $('model-prog').style.transform = fill;
  show($('model-prog').parentElement, pct !== null && pct !== undefined);
}

// Settings writes (the language flags, the dialog's save) go one at a time, in the order asked; a
// write of a kind that is still waiting is dropped for the newer one, so the last word is stored last.
const settingsQueue = [];
let settingsBusy = false;
let settingsWrites = 0;  // writes asked for since the page started

const settingsPending = () => settingsBusy || settingsQueue.length > 0;

function writeSettings(kind, send) {
  settingsWrites++;
  return new Promise((resolve, reject) => {
    const waiting = settingsQueue.findIndex((w) => w.kind === kind);
    if (waiting >= 0) settingsQueue.splice(waiting, 1)[0].resolve(undefined);
    settingsQueue.push({ kind, send, resolve, reject });
    nextSettingsWrite();
  });
}

function nextSettingsWrite() {
  if (settingsBusy || !settingsQueue.length) return;
  const w = settingsQueue.shift();
  settingsBusy = true;
  let p;
  try {
    p = Promise.resolve(w.send());
  } catch (e) {
    p = Promise.reject(e);
  }
  p.then(w.resolve, w.reject).finally(() => {
    settingsBusy = false;
    nextSettingsWrite();
  });
}

// Formatters.
const COLORS = ['#8fb3ff', '#f2a0c4', '#7fd6a8', '#c7a6ff', '#ff9d7a', '#7fd0e0'];

function colorOf(name) {
  if (!name) return '#8c887c';
  if (settings && name === settings.user_name) return '#f5c46b';
  let h = 0;
  for (const ch of String(name)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return COLORS[h % 6];
}

function initials(name) {
  const parts = String(name || '?').split(/\s+/).filter((p) => p);
  return parts.slice(0, 2).map((p) => p[0]).join('').toUpperCase();
}

// Instants come as text; no text is no date (the Date of null, 0 or false is 1 January 1970).
function fmtDate(iso, opts) {
  if (typeof iso !== 'string' || iso === '') return '';
  const d = new Date(iso);
  if (isNaN(d.getTime())) return iso;
  return d.toLocaleDateString(loc(), opts || { day: 'numeric', month: 'short' });
}

function fmtDue(v) {
  const m = typeof v === 'string' && /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
  if (!m) return v;
  const d = new Date(+m[1], +m[2] - 1, +m[3], 12);
  // A value of the right shape that names no day (2024-02-31) is shown as it came.
  if (d.getFullYear() !== +m[1] || d.getMonth() !== +m[2] - 1 || d.getDate() !== +m[3]) return v;
  return d.toLocaleDateString(loc(), { day: 'numeric', month: 'short' });
}

const two = (n) => String(n).padStart(2, '0');

function hms(s) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
}

function mmss(s) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  const h = Math.floor(s / 3600);
  const rest = two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  return h ? h + ':' + rest : rest;
}

function tsSec(ts) {
  const p = String(ts ?? '').split(':');
  if (p.length === 3) return Number(p[0]) * 3600 + Number(p[1]) * 60 + Number(p[2]);
  if (p.length === 2) return Number(p[0]) * 60 + Number(p[1]);
  return null;
}

// The local date, as due dates are written.
function today() {
  const d = new Date();
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

// Dialogs: a click on the backdrop closes its dialog; Escape closes them all.
for (const m of document.querySelectorAll('.modal')) {
  m.addEventListener('click', (e) => {
    if (e.target === m) m.classList.add('hidden');
  });
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    for (const m of document.querySelectorAll('.modal')) m.classList.add('hidden');
    return;
  }
  if ((e.ctrlKey || e.metaKey) && e.key === 'f' && tab === 'meetings') {
    e.preventDefault();
    const field = document.querySelector('.tx-tools input') || $('m-search');
    if (field) field.focus();
  }
});

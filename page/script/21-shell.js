// The shell: the account, the tab switch, which view is on screen, the start-up routine `refresh`
// and the model banner. Views that hold something of the account give their own clearing for sign-out.

const shell = {
  me: null,
  tab: 'rec',
  view: 'boot',         // the view on screen: boot, login or main
  runs: latest(),       // only the latest run's answers change the page
  refreshRetry: null,   // at most one retry is pending however many runs overlap
  bootHintTimer: null,
  expiredRun: null,     // the run started by an expired sign-in, while it lasts
  expiredAt: -Infinity,
  clears: [],           // each view's own clearing at sign-out
};

// `clear` runs at every sign-out, in the order the views were joined.
function onSignOut(clear) {
  shell.clears.push(clear);
}

// What the page shows of one account goes with it at sign-out, so the next account never sees it.
function clearAccount() {
  for (const clear of shell.clears) clear();
}

// The user signed out: nothing of the account stays, and the sign-in view comes back.
function signedOut() {
  shell.me = null;
  clearAccount();
  refresh();
}

function setTab(name) {
  shell.tab = name;
  for (const b of document.querySelectorAll('#tabs .tab')) b.classList.toggle('on', b.dataset.tab === name);
  for (const p of ['rec', 'meetings', 'tasks']) show($('pane-' + p), p === name);
  if (name === 'meetings') loadMeetings();
  else if (name === 'tasks') loadTasks(false);
}

for (const b of document.querySelectorAll('#tabs .tab')) b.addEventListener('click', () => setTab(b.dataset.tab));

// Which of the three views is on screen; the tabs and the gear go with the main view.
function showView(name) {
  shell.view = name;
  show($('boot-view'), name === 'boot');
  show($('login-view'), name === 'login');
  show($('main-view'), name === 'main');
  show($('tabs'), name === 'main');
  show($('open-settings'), name === 'main');
}

// Runs overlap (a sign-in during a retry chain, a slow answer after a fresh sign-in): only the
// latest one's answers count.
async function refresh() {
  const run = shell.runs.take();
  clearTimeout(shell.refreshRetry);
  shell.refreshRetry = null;
  const writes = settingsWriteMark();
  let s;
  try {
    s = await invoke('get_settings');
  } catch (e) {
    if (run.current()) refreshFailed();
    return;
  }
  if (!run.current()) return;
  const read = s && typeof s === 'object' ? s : {};
  // A write asked for since this read, or still on its way, stores the language on screen: the answer's
  // language is older than that.
  if (!settingsWrittenSince(writes)) setLang(read.ui_lang);
  settingsArrived(read);
  clearTimeout(shell.bootHintTimer);
  shell.bootHintTimer = setTimeout(() => show($('boot-hint'), true), 5000);
  let answer;
  try {
    answer = await invoke('me');
  } catch (e) {
    if (run.current()) refreshFailed();
    return;
  }
  if (!run.current()) return;
  clearTimeout(shell.bootHintTimer);
  const wasMain = shell.view === 'main';
  shell.me = answer && typeof answer === 'object' ? answer : null;
  // Back to sign-in from the main view (an expired sign-in, a sign-out): nothing of the account and
  // nothing typed for it stays.
  if (!shell.me && wasMain) clearAccount();
  showView(shell.me ? 'main' : 'login');
  applyLang();
  if (shell.me) {
    fillAccount();
    loadChats();
    loadTasks(true);
  }
}

// An expired sign-in met by any command: a new run finds no account and shows the sign-in view, which
// says why (a load on a timer would otherwise sign the user out without a word). One such run at a
// time and at most one in 5 s, so that commands failing together, or a program that still answers an
// account, never start a chain of runs.
function sessionExpired() {
  const now = Date.now();
  if (shell.expiredRun || now - shell.expiredAt < 5000) return;
  shell.expiredAt = now;
  const done = () => {
    shell.expiredRun = null;
    if (!shell.me && shell.view === 'login') err(SESSION_EXPIRED);
  };
  shell.expiredRun = refresh().then(done, done);
}

// The offline state: the main view, the toast at the first failure since the main view was hidden,
// and one more run in 5 s.
function refreshFailed() {
  clearTimeout(shell.bootHintTimer);
  const first = shell.view !== 'main';
  showView('main');
  if (first) {
    applyLang();
    err(t('boot_net'));
  }
  clearTimeout(shell.refreshRetry);
  shell.refreshRetry = setTimeout(refresh, 5000);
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

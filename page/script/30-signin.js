// The sign-in screen (Telegram, login and password, the hidden e-mail code) and log sending.

let tgTry = 0;

$('tg-login').addEventListener('click', async () => {
  const my = ++tgTry;
  err();
  $('tg-wait').textContent = t('tg_wait');
  try {
    await invoke('telegram_login');
    await refresh();
  } catch (e) {
    // A superseded attempt ends with an empty error and says nothing.
    if (my === tgTry && e) err(e);
  } finally {
    if (my === tgTry) $('tg-wait').textContent = '';
  }
});

// One password call at a time: Enter while one is pending sends nothing more.
let pwBusy = false;

async function pwAuth(create) {
  if (pwBusy) return;
  err();
  const login = $('pw-login').value.trim();
  const password = $('pw-pass').value;
  if (!login || !password) {
    err(t('pw_need'));
    return;
  }
  pwBusy = true;
  $('pw-in').disabled = true;
  $('pw-new').disabled = true;
  try {
    await invoke('password_auth', { login, password, create });
    $('pw-pass').value = '';
    await refresh();
  } catch (e) {
    err(e);
  } finally {
    pwBusy = false;
    $('pw-in').disabled = false;
    $('pw-new').disabled = false;
  }
}

$('pw-in').addEventListener('click', () => pwAuth(false));
$('pw-new').addEventListener('click', () => pwAuth(true));
$('pw-pass').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') pwAuth(false);
});

$('send').addEventListener('click', async () => {
  err();
  try {
    const code = await invoke('login', { email: $('email').value });
    show($('code-box'), true);
    if (typeof code === 'string' && code) $('code').value = code;
  } catch (e) {
    err(e);
  }
});

$('verify').addEventListener('click', async () => {
  err();
  try {
    await invoke('verify', { email: $('email').value, code: $('code').value });
    await refresh();
  } catch (e) {
    err(e);
  }
});

// Sendings through one element are numbered: only the latest one writes its outcome there. A failure
// is still told in the toast, so a report that was not sent never passes for sent.
const logSends = new WeakMap();

async function sendLog(note, out) {
  const my = (logSends.get(out) || 0) + 1;
  logSends.set(out, my);
  out.textContent = t('support_sending');
  try {
    const id = await invoke('send_log', { note });
    if (logSends.get(out) === my) out.textContent = t('support_done', id ?? 0);
    return true;
  } catch (e) {
    if (logSends.get(out) === my) out.textContent = '';
    err(e);
    return false;
  }
}

$('login-log').addEventListener('click', (e) => {
  e.preventDefault();
  const answer = prompt(t('support_prompt'));
  if (answer === null) return;
  sendLog('[экран входа] ' + answer, $('login-log-sent'));
});

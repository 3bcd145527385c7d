// The sign-in screen (Telegram, login and password, the hidden e-mail code) and log sending.

const signin = {
  tg: latest(),       // Telegram attempts: only the newest one speaks
  pwBusy: false,      // a password call is out
  logSends: latest(), // per element that tells a sending's outcome
};

$('tg-login').addEventListener('click', async () => {
  const my = signin.tg.take();
  err();
  $('tg-wait').textContent = t('tg_wait');
  try {
    await invoke('telegram_login');
    await refresh();
  } catch (e) {
    // A superseded attempt ends with an empty error and says nothing.
    if (my.current() && e) err(e);
  } finally {
    if (my.current()) $('tg-wait').textContent = '';
  }
});

// One password call at a time: Enter while one is pending sends nothing more.
async function pwAuth(create) {
  if (signin.pwBusy) return;
  err();
  const login = $('pw-login').value.trim();
  const password = $('pw-pass').value;
  if (!login || !password) {
    err(t('pw_need'));
    return;
  }
  signin.pwBusy = true;
  $('pw-in').disabled = true;
  $('pw-new').disabled = true;
  try {
    await invoke('password_auth', { login, password, create });
    $('pw-pass').value = '';
    await refresh();
  } catch (e) {
    err(e);
  } finally {
    signin.pwBusy = false;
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

// Only the latest sending through one element writes its outcome there. A failure is still told in
// the toast, so a report that was not sent never passes for sent.
async function sendLog(note, out) {
  const my = signin.logSends.take(out);
  out.textContent = t('support_sending');
  try {
    const id = await invoke('send_log', { note });
    if (my.current()) out.textContent = t('support_done', id ?? 0);
    return true;
  } catch (e) {
    if (my.current()) out.textContent = '';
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

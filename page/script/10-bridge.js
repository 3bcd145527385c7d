// The one place that talks to the host bridge. Every other piece calls `invoke` and `listen`, always
// with a command or event name written out, so the names the page uses can be checked against the
// program's lists.
const hostBridge = window.__CORVANTA__ || null;

// The program's text when the service refused to renew the sign-in; it has removed the stored one.
const SESSION_EXPIRED = 'Сессия истекла, войдите снова';

// A command call: a promise of its JSON answer, rejected with the program's error text. A command
// that meets an expired sign-in also sends the page back to sign-in (the caller still gets the error);
// `me` is `refresh`'s own question and is handled there.
function invoke(cmd, args) {
  if (!hostBridge) return Promise.reject('мост к программе недоступен');
  let p;
  try {
    p = Promise.resolve(hostBridge.core.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(String(e));
  }
  if (cmd === 'me') return p;
  return p.catch((e) => {
    const text = String(e);
    if (text === SESSION_EXPIRED || text.endsWith(': ' + SESSION_EXPIRED)) sessionExpired();
    throw e;
  });
}

// An event subscription; the handler gets the event object with its `payload`.
function listen(event, handler) {
  if (!hostBridge) return Promise.reject('мост к программе недоступен');
  try {
    return Promise.resolve(hostBridge.event.listen(event, handler));
  } catch (e) {
    return Promise.reject(String(e));
  }
}

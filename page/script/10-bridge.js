// The one place that talks to the host bridge. Every other piece calls `invoke` and `listen`, always
// with a command or event name written out, so the names the page uses can be checked against the
// program's lists.
const hostBridge = window.__CORVANTA__ || null;

// A command call: a promise of its JSON answer, rejected with the program's error text.
function invoke(cmd, args) {
  if (!hostBridge) return Promise.reject('мост к программе недоступен');
  try {
    return Promise.resolve(hostBridge.core.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(String(e));
  }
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

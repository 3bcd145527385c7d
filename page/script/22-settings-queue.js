// Settings writes (the language flags, the dialog's save) go one at a time, in the order asked; a
// write of a kind that is still waiting is dropped for the newer one, so the last word is stored last.

const settingsWrites = {
  waiting: [],
  busy: false,
  asked: 0,  // writes asked for since the page started
};

// A mark to compare with later: has a write been asked for since, or is one still on its way?
const settingsWriteMark = () => settingsWrites.asked;
function settingsWrittenSince(mark) {
  return settingsWrites.asked !== mark || settingsWrites.busy || settingsWrites.waiting.length > 0;
}

function writeSettings(kind, send) {
  settingsWrites.asked++;
  return new Promise((resolve, reject) => {
    const queue = settingsWrites.waiting;
    const waiting = queue.findIndex((w) => w.kind === kind);
    if (waiting >= 0) queue.splice(waiting, 1)[0].resolve(undefined);
    queue.push({ kind, send, resolve, reject });
    nextSettingsWrite();
  });
}

function nextSettingsWrite() {
  if (settingsWrites.busy || !settingsWrites.waiting.length) return;
  const w = settingsWrites.waiting.shift();
  settingsWrites.busy = true;
  let p;
  try {
    p = Promise.resolve(w.send());
  } catch (e) {
    p = Promise.reject(e);
  }
  p.then(w.resolve, w.reject).finally(() => {
    settingsWrites.busy = false;
    nextSettingsWrite();
  });
}

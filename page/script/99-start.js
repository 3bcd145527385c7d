// Start sequence: the model banner's events, the refused settings file, the summary event, then the
// first `refresh`.

// The model's state: any event is newer than the `model_ready` answer, so a late answer is dropped.
// The program hands a page that starts late the download's last event when it listens, so a
// download that failed before the page loaded shows as failed, not as still running. Such an event
// comes before the stored language is applied: the banner is formed again at each language change.
const modelState = { eventSeen: false, shown: null };

function modelBanner(key, arg, pct) {
  modelState.shown = key ? { key, arg, pct } : null;
  banner(key ? t(key, arg) : '', pct);
}
onLangChange(() => {
  const s = modelState.shown;
  if (s) banner(t(s.key, s.arg), s.pct);
});

listen('model-progress', (e) => {
  modelState.eventSeen = true;
  const [done, total] = Array.isArray(e && e.payload) ? e.payload : [0, 0];
  const p = total > 0 ? Math.floor((100 * done) / total) : 0;
  modelBanner('model_dl', p, p);
}).catch(() => {});
listen('model-ready', () => {
  modelState.eventSeen = true;
  modelBanner(null);
}).catch(() => {});
listen('model-error', () => {
  modelState.eventSeen = true;
  modelBanner('model_err');
}).catch(() => {});
invoke('model_ready').then((ready) => {
  if (ready === false && !modelState.eventSeen) modelBanner('model_dl', null, 0);
}, () => {});

// The settings file found at start could not be used and the program runs on the defaults: the
// user is told, with the reason and where the file goes at the first save, before saving over it.
// The program tells one page of the run; the notice stays until it is closed.
const refusedSettings = { file: null };
function settingsNotice() {
  const f = refusedSettings.file;
  show($('settings-notice'), !!f);
  setText($('settings-notice-text'), f ? t('settings_refused', f.path, f.reason, f.kept_as) : '');
}
listen('settings-refused', (e) => {
  const p = e && e.payload && typeof e.payload === 'object' ? e.payload : {};
  refusedSettings.file = { path: String(p.path || 'settings.json'), reason: String(p.reason || ''),
    kept_as: String(p.kept_as || 'settings.json.bad') };
  settingsNotice();
}).catch(() => {});
$('settings-notice-close').addEventListener('click', () => {
  refusedSettings.file = null;
  settingsNotice();
});
onLangChange(settingsNotice);

listen('summary-ready', () => {
  loadRecent();
  if (shell.tab === 'meetings') loadMeetings();
  loadTasks(true);
  openReady();
}).catch(() => {});
window.addEventListener('focus', () => openReady());

refresh().then(() => {
  poll();
  openReady();
});

// Start sequence: the model banner's events, the summary event, then the first `refresh`.

// The model's state: any event is newer than the `model_ready` answer, so a late answer is dropped.
const start = { modelEventSeen: false };

listen('model-progress', (e) => {
  start.modelEventSeen = true;
  const [done, total] = Array.isArray(e && e.payload) ? e.payload : [0, 0];
  const p = total > 0 ? Math.floor((100 * done) / total) : 0;
  banner(t('model_dl', p), p);
}).catch(() => {});
listen('model-ready', () => {
  start.modelEventSeen = true;
  banner('');
}).catch(() => {});
listen('model-error', () => {
  start.modelEventSeen = true;
  banner(t('model_err'));
}).catch(() => {});
invoke('model_ready').then((ready) => {
  if (ready === false && !start.modelEventSeen) banner(t('model_dl', null), 0);
}, () => {});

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

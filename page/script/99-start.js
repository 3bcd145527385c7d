// Start sequence: the model banner's events, the summary event, then the first `refresh`.

// The model's state: any event is newer than the `model_ready` answer, so a late answer is dropped.
const modelState = { eventSeen: false };

listen('model-progress', (e) => {
  modelState.eventSeen = true;
  const [done, total] = Array.isArray(e && e.payload) ? e.payload : [0, 0];
  const p = total > 0 ? Math.floor((100 * done) / total) : 0;
  banner(t('model_dl', p), p);
}).catch(() => {});
listen('model-ready', () => {
  modelState.eventSeen = true;
  banner('');
}).catch(() => {});
listen('model-error', () => {
  modelState.eventSeen = true;
  banner(t('model_err'));
}).catch(() => {});
invoke('model_ready').then((ready) => {
  if (ready === false && !modelState.eventSeen) banner(t('model_dl', null), 0);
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

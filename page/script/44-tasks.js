// Tasks pane: every meeting's action items grouped by due date, the local done fold, the filters
// and the overdue badge on the tab.

const tasksPane = {
  tasks: [],
  tFilter: 'all',
  loaded: false,     // an answer for this account has arrived
  loads: latest(),   // only the newest load applies; sign-out drops it
  timerBusy: false,  // the timer's load is out
};

async function loadTasks(quiet) {
  if (!shell.me) return;
  const my = tasksPane.loads.take();
  let answer;
  let ok = true;
  let failure;
  try {
    answer = await invoke('all_tasks');
  } catch (e) {
    ok = false;
    failure = e;
  }
  if (!my.current()) return;
  if (ok) {
    tasksPane.tasks = listOf(answer).filter((it) => it && typeof it === 'object');
    tasksPane.loaded = true;
  } else if (!tasksPane.loaded) {
    // Nothing loaded yet: an empty pane and no badge would read as "no tasks", so the failure is told
    // to whoever looks at the pane, and nothing is drawn.
    if (!quiet || shell.tab === 'tasks') err(failure);
    return;
  } else if (!quiet) return;
  updateTaskCount();
  if (shell.tab === 'tasks') renderTasks();
}

function firstWord(s) {
  return String(s ?? '').toLowerCase().match(/^\S*/)[0];
}

function mine(it) {
  const names = [settingsPane.settings && settingsPane.settings.user_name, shell.me && shell.me.name].filter(present).map(firstWord);
  const owner = firstWord(it.owner);
  return owner !== '' && names.includes(owner);
}

function isOverdue(it, day) {
  return present(it.due_date) && String(it.due_date) < day;
}

function updateTaskCount() {
  const day = today();
  const n = tasksPane.tasks.filter((it) => !isDone(it.meeting_id, it.idx) && isOverdue(it, day)).length;
  const badge = $('tasks-n');
  if (badge.textContent !== String(n)) badge.textContent = String(n);
  badge.classList.toggle('hidden', n === 0);
}

// The local date seven days from today, by the calendar, as YYYY-MM-DD.
function weekBound() {
  const d = new Date();
  const b = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 7, 12);
  const two = (x) => String(x).padStart(2, '0');
  return b.getFullYear() + '-' + two(b.getMonth() + 1) + '-' + two(b.getDate());
}

const TASK_GROUPS = [
  ['over', 'g_over', (due, day) => due !== '' && due < day],
  ['week', 'g_week', (due, day, bound) => due !== '' && due >= day && due <= bound],
  ['later', 'g_later', (due, day, bound) => due !== '' && due > bound],
  ['none', 'g_none', (due) => due === ''],
];

function renderTasks() {
  const list = $('t-list');
  list.replaceChildren();
  for (const b of $('t-filter').querySelectorAll('button')) b.classList.toggle('on', b.dataset.f === tasksPane.tFilter);
  if (!tasksPane.tasks.length) {
    if (tasksPane.loaded) list.append(el('div', 'empty', t('t_empty')));
    return;
  }
  const day = today();
  const bound = weekBound();
  const picked = tasksPane.tasks.filter((it) => (tasksPane.tFilter === 'mine' ? mine(it) : tasksPane.tFilter === 'over' ? isOverdue(it, day) : true));
  const open = picked.filter((it) => !isDone(it.meeting_id, it.idx));
  const done = picked.filter((it) => isDone(it.meeting_id, it.idx));
  const dueOf = (it) => (present(it.due_date) ? String(it.due_date) : '');
  const row = (it) => taskRow(it.meeting_id, it.idx, it, true);
  for (const [key, heading, test] of TASK_GROUPS) {
    const members = open.filter((it) => test(dueOf(it), day, bound))
      .sort((a, b) => dueOf(a).localeCompare(dueOf(b), loc()));
    if (!members.length) continue;
    const g = el('div', 'grp ' + key);
    const head = el('div', 'eyebrow');
    head.append(el('span', '', t(heading)), el('span', '', String(members.length)));
    g.append(head, ...members.map(row));
    list.append(g);
  }
  if (done.length) {
    const fold = el('details', 'done-grp');
    fold.append(el('summary', '', t('g_done', done.length)), ...done.map(row));
    list.append(fold);
  }
  if (!picked.length) list.append(el('div', 'empty', t('t_empty_f')));
}

// At sign-out the previous account's tasks and badge go, and a load still on its way is dropped.
function clearTasks() {
  tasksPane.loads.drop();
  tasksPane.tasks = [];
  tasksPane.loaded = false;
  $('t-list').replaceChildren();
  updateTaskCount();
}

onSignOut(clearTasks);
onLangChange(() => {
  if (shell.tab === 'tasks') renderTasks();
});

for (const b of $('t-filter').querySelectorAll('button')) {
  b.addEventListener('click', () => {
    tasksPane.tFilter = b.dataset.f;
    renderTasks();
  });
}

// One timer load at a time: a hanging service must not pile up calls (each runs on a thread).
setInterval(() => {
  if (tasksPane.timerBusy) return;
  tasksPane.timerBusy = true;
  loadTasks(true).finally(() => {
    tasksPane.timerBusy = false;
  });
}, 120000);

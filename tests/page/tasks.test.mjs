// The tasks pane: groups on a fixed clock by the local date, the "mine" filter, the badge, the
// empty texts and the quiet and loud failures.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser } from './support/harness.mjs';
import { signedIn, fixture } from './records.mjs';

after(closeBrowser);

const entry = fixture('task_entry');
const task = (id, due, extra = {}) => ({ ...entry.full, meeting_id: 'm-' + id, idx: 0, task: id, due_date: due, ...extra });

const groups = (h) => h.run(() => [...document.querySelectorAll('#t-list > .grp')].map((g) => [
  g.className, [...g.querySelectorAll('.trow .tt')].map((x) => x.firstChild.nextSibling.textContent.slice(3)),
  g.querySelector('.eyebrow').lastChild.textContent]));

test('open tasks fall into overdue, this week, later and no deadline by the local date', async (t) => {
  const list = [
    task('later', '2026-12-25'), task('bound', '2026-12-24'), task('today', '2026-12-17'), task('none1', null),
    task('yesterday', '2026-12-16'), task('words', '', { due_text: 'в пятницу' }), task('early', '2026-11-01'),
    task('today2', '2026-12-17'), task('none2', undefined),
  ];
  // 05:00 on the 17th in Tokyo is still the 16th by UTC: the local date decides.
  const h = await signedIn(t, { answers: { all_tasks: { value: list } }, timezone: 'Asia/Tokyo', clock: '2026-12-16T20:00:00Z' });
  await h.openTab('tasks');
  assert.deepEqual(await groups(h), [
    ['grp over', ['early', 'yesterday'], '2'],
    ['grp week', ['today', 'today2', 'bound'], '3'],
    ['grp later', ['later'], '1'],
    ['grp none', ['none1', 'words', 'none2'], '3'],
  ]);
  assert.equal(await h.text('#tasks-n'), '2');
  assert.equal(await h.shown('#tasks-n'), true);
  const over = await h.run(() => document.querySelector('.grp.over .due').className);
  assert.equal(over, 'due over');
  const src = await h.text('.grp.over .src a');
  assert.match(src, /^из «Планёрка» · 17 дек\.?$/);
});

test('the filters select the user\'s tasks by first word, or the overdue ones', async (t) => {
  const owners = ['Анна Петрова', 'анна', 'Анна-Мария', ' Анна', 'Олег', null, 'ОЛЕГ Сидоров'];
  const list = owners.map((o, i) => task('t' + i, '2026-12-20', { owner: o }));
  const cases = [
    { user: 'анна', account: null, mine: ['t0', 't1'] },
    { user: 'Анна Петрова', account: 'Олег', mine: ['t0', 't1', 't4', 't6'] },
    { user: '', account: '', mine: [] },
    { user: ' Анна', account: null, mine: [] },
    { user: 'Я', account: null, mine: [] },
  ];
  for (const c of cases) {
    const h = await signedIn(t, { settings: { user_name: c.user }, answers: { all_tasks: { value: list }, me: { value: { email: null, name: c.account, telegram_linked: false, bot_username: '' } } },
      clock: '2026-12-17T12:00:00Z' });
    await h.openTab('tasks');
    await h.run(() => document.querySelector('#t-filter [data-f="mine"]').click());
    const shown = (await groups(h)).flatMap((g) => g[1]);
    assert.deepEqual(shown, c.mine, JSON.stringify(c));
    if (!c.mine.length) assert.equal(await h.text('#t-list .empty'), 'Под этот фильтр ничего не подходит.');
    assert.deepEqual(await h.run(() => [...document.querySelectorAll('#t-filter button.on')].map((b) => b.dataset.f)), ['mine']);
    await h.close();
  }
});

test('the overdue filter, the done fold and the badge follow the ticks', async (t) => {
  const list = [task('a', '2026-12-01'), task('b', '2026-12-02'), task('c', '2026-12-30')];
  const h = await signedIn(t, { answers: { all_tasks: { value: list } }, clock: '2026-12-17T12:00:00Z', storage: { 'done:m-b:0': '1' } });
  await h.openTab('tasks');
  assert.equal(await h.text('#tasks-n'), '1');
  await h.run(() => document.querySelector('#t-filter [data-f="over"]').click());
  assert.deepEqual((await groups(h)).map((g) => g[0]), ['grp over']);
  assert.equal(await h.text('#t-list details.done-grp summary'), 'Выполнено: 1');
  assert.equal(await h.run(() => document.querySelector('#t-list details.done-grp').open), false);
  // Ticking the last open overdue task hides the badge; unticking brings it back.
  await h.run(() => document.querySelector('.grp.over .cb').click());
  assert.equal(await h.shown('#tasks-n'), false);
  assert.equal(await h.text('#t-list details.done-grp summary'), 'Выполнено: 2');
  assert.equal(await h.run(() => document.querySelectorAll('#t-list .empty').length), 0);
  await h.run(() => document.querySelector('#t-list details.done-grp .cb').click());
  assert.equal(await h.text('#tasks-n'), '1');
  // The badge counts every owner whatever the filter.
  await h.run(() => document.querySelector('#t-filter [data-f="mine"]').click());
  assert.equal(await h.text('#tasks-n'), '1');
});

test('an empty answer shows its own text under every filter', async (t) => {
  const h = await signedIn(t);
  await h.openTab('tasks');
  for (const f of ['all', 'mine', 'over']) {
    await h.run((x) => document.querySelector(`#t-filter [data-f="${x}"]`).click(), f);
    assert.equal(await h.text('#t-list .empty'), 'Задач пока нет — они появятся после встреч.');
  }
  assert.equal(await h.shown('#tasks-n'), false);
});

test('a failed load is never shown: a loud one changes nothing, a quiet one recounts', async (t) => {
  const list = [task('a', '2026-12-17')];
  const h = await signedIn(t, { answers: { all_tasks: { value: list } }, clock: '2026-12-17T23:59:00Z' });
  await h.openTab('tasks');
  assert.equal(await h.shown('#tasks-n'), false);
  await h.answer('all_tasks', { error: 'HTTP 500' });
  await h.clock.runFor(120000);
  await h.settle();
  // Past midnight the kept task is overdue: the quiet load recounted and redrew.
  assert.equal(await h.text('#tasks-n'), '1');
  assert.deepEqual((await groups(h)).map((g) => g[0]), ['grp over']);
  // The task ticked in the browser's storage behind the page's back: a recount would hide the badge,
  // a redraw would fold the task away.
  await h.run(() => localStorage.setItem('done:m-a:0', '1'));
  await h.openTab('tasks');
  assert.equal(await h.text('#tasks-n'), '1');
  assert.deepEqual((await groups(h)).map((g) => g[0]), ['grp over']);
  assert.equal(await h.text('#err'), '');
});

test('a tick on the timer does nothing while signed out, and one timer load runs at a time', async (t) => {
  const h = await signedIn(t, { answers: { all_tasks: { hold: true } }, clock: '2026-12-17T12:00:00Z' });
  const start = await h.count('all_tasks');
  await h.clock.runFor(120000);
  await h.clock.runFor(120000);
  assert.equal(await h.count('all_tasks'), start + 1);
  for (const held of await h.held('all_tasks')) await h.release(held.id, { value: [] });
  await h.answer('me', { value: null });
  await h.signOut();
  await h.clock.runFor(120000);
  assert.equal(await h.count('all_tasks'), start + 1);
});

test('a failed first load is told, not drawn as an empty pane; once a list came, failures are quiet again', async (t) => {
  const h = await signedIn(t, { answers: { all_tasks: { error: 'HTTP 502' } }, clock: '2026-12-17T12:00:00Z' });
  // the quiet load after the sign-in failed while nobody looks at the pane
  assert.equal(await h.text('#err'), '');
  const pane = () => h.run(() => ({ empty: document.querySelectorAll('#t-list .empty').length,
    badge: document.getElementById('tasks-n').classList.contains('hidden'), toast: document.getElementById('err').textContent }));
  await h.openTab('tasks');
  assert.deepEqual(await pane(), { empty: 0, badge: true, toast: 'HTTP 502' });
  // a language switch redraws the pane, still without "no tasks"; the timer's quiet load on the open tab tells again
  await h.clock.runFor(6000);  // the toast's own time
  await h.pickLang('en');
  assert.deepEqual(await pane(), { empty: 0, badge: true, toast: '' });
  await h.clock.runFor(114000);  // to the timer's tick at 2 min
  assert.deepEqual(await pane(), { empty: 0, badge: true, toast: 'HTTP 502' });
  await h.answer('all_tasks', { value: [] });
  await h.openTab('tasks');
  assert.equal(await h.text('#t-list .empty'), 'No tasks yet — they appear after meetings.');
  await h.answer('all_tasks', { error: 'HTTP 502' });
  await h.clock.runFor(6000);
  await h.openTab('tasks');
  assert.deepEqual(await pane(), { empty: 1, badge: true, toast: '' });
});

// The meetings list and the meeting view: search and topic filter, rows from full and sparse
// records, the waiting texts, the summary and participants views, renaming, the open race, the
// summary-ready event and the done tick shared with the tasks pane.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, idleStatus } from './support/harness.mjs';
import { signedIn, openWith, openReady, meetingView, seg, action, account, fixture } from './records.mjs';

after(closeBrowser);

const rows = fixture('meeting_row');
const details = fixture('meeting_detail');
const list = [
  { ...rows.full, id: 'a', title: 'Планёрка по Релизу', series_id: 's-1', series_name: 'Релизы', summary: ['Обсудили бюджет'] },
  { ...rows.full, id: 'b', title: 'Собеседование', series_id: 's-2', series_name: 'Найм', summary: null },
  { ...rows.missing, id: 'c' },
];
const topicsAnswer = [{ id: 's-1', name: 'Релизы', count: 1 }, { id: 's-2', name: 'Найм', count: 1 }];

const shownIds = (h) => h.run(() => [...document.querySelectorAll('#m-items .mt')].map((b) => b.querySelector('b').textContent));

test('search and topic filter pick the rows; the empty text says which emptiness it is', async (t) => {
  const cases = [
    { filter: null, query: '', shown: ['Планёрка по Релизу', 'Собеседование', 'Без названия'] },
    { filter: null, query: '   ', shown: ['Планёрка по Релизу', 'Собеседование', 'Без названия'] },
    { filter: null, query: '  рЕЛИЗ ', shown: ['Планёрка по Релизу'] },
    { filter: null, query: 'бюдж', shown: ['Планёрка по Релизу'] },
    { filter: null, query: 'найм', shown: ['Собеседование'] },
    { filter: 's-1', query: '', shown: ['Планёрка по Релизу'] },
    { filter: 's-2', query: 'релиз', shown: [], empty: 'Под этот фильтр ничего не подходит.' },
    { filter: null, query: 'готово', shown: [], empty: 'Под этот фильтр ничего не подходит.' },
  ];
  const h = await signedIn(t, { answers: { meetings_list: { value: list }, topics: { value: topicsAnswer } } });
  await h.openTab('meetings');
  const chips = await h.run(() => [...document.querySelectorAll('#m-topics button')].map((b) => [b.textContent, b.className]));
  assert.deepEqual(chips.map((c) => c[0]).slice(1), ['Релизы · 1', 'Найм · 1']);
  assert.equal(chips[0][1], 'on');
  // The chips in their order: all topics, then Релизы (s-1) and Найм (s-2).
  const chipOf = { null: 0, 's-1': 1, 's-2': 2 };
  for (const c of cases) {
    await h.pickTopic(chipOf[c.filter]);
    await h.type('#m-search', c.query);
    assert.deepEqual(await shownIds(h), c.shown, JSON.stringify(c));
    if (c.empty) assert.equal(await h.text('#m-items .empty'), c.empty);
  }
  // A chip click sets the filter.
  await h.run(() => {
    document.getElementById('m-search').value = '';
    document.querySelectorAll('#m-topics button')[2].click();
  });
  assert.deepEqual(await shownIds(h), ['Собеседование']);
});

test('no meetings at all shows its own text; no topics shows no chip but the filter still holds', async (t) => {
  const h = await signedIn(t);
  await h.openTab('meetings');
  assert.equal(await h.text('#m-items .empty'), 'Пока нет встреч — нажмите запись на ближайшем созвоне.');
  // Найм picked while the topics were there; the next list comes without topics.
  await h.answer('meetings_list', { value: list });
  await h.answer('topics', { value: topicsAnswer });
  await h.openTab('meetings');
  await h.pickTopic(2);
  await h.answer('topics', { value: [] });
  await h.openTab('meetings');
  assert.equal(await h.run(() => document.querySelectorAll('#m-topics button').length), 0);
  assert.deepEqual(await shownIds(h), ['Собеседование']);
});

test('rows read full and sparse records with their fallbacks', async (t) => {
  const rowsShown = [
    { ...rows.full, id: 'r1', duration_sec: 89 },
    { ...rows.missing, id: 'r2' },
    { ...rows.null, id: 'r3' },
    { ...rows.empty, id: 'r4' },
    { ...rows.full, id: 'r5', status: 'hidden', duration_sec: 29, tasks: 0 },
    { ...rows.full, id: 'r6', status: 'constructor', duration_sec: 90 },
    { ...rows.full, id: 'r7', status: 'media' },
  ];
  const h = await signedIn(t, { answers: { meetings_list: { value: rowsShown } }, timezone: 'Europe/Moscow' });
  await h.openTab('meetings');
  const got = await h.run(() => [...document.querySelectorAll('#m-items .mt')].map((b) => ({
    title: b.querySelector('b').textContent,
    st: [b.querySelector('span').className, b.querySelector('span').textContent],
    minutes: b.querySelector('small').textContent.split(' · ')[1],
    pv: b.querySelector('.pv')?.textContent ?? null,
    tags: [...b.querySelectorAll('.tag')].map((x) => x.textContent),
  })));
  assert.deepEqual(got[0], { title: 'Планёрка', st: ['st done', 'готово'], minutes: '1 мин',
    pv: 'Релиз переносится на пятницу', tags: ['📂 Релизы', '✓ 3'] });
  for (const sparse of got.slice(1, 4)) {
    assert.equal(sparse.title, 'Без названия');
    assert.equal(sparse.pv, null);
    assert.deepEqual(sparse.tags, []);
  }
  assert.deepEqual(got[1].st, ['st', '']);
  assert.equal(got[1].minutes, '0 мин');
  assert.equal(got[3].minutes, '2 мин');
  // Unknown values stay text with the bare class.
  assert.deepEqual(got[4].st, ['st', 'hidden']);
  assert.deepEqual(got[4].tags, ['📂 Релизы']);
  assert.equal(got[4].minutes, '0 мин');
  assert.deepEqual(got[5].st, ['st', 'constructor']);
  assert.equal(got[5].minutes, '2 мин');
  assert.deepEqual(got[6].st, ['st media', 'в очереди']);
  assert.match(await h.text('#m-items .mt small'), /^17 дек\.?,? 10:30 · 1 мин$/);
});

// new Date(null), of 0 or of false is 1 January 1970; a missing start shows no date at all.
test('a meeting without a start time shows no date in the lists, the meeting view, the tasks or the follow-ups', async (t) => {
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z' });
  const entry = fixture('task_entry').full;
  for (const missing of [undefined, null, '', 0, false]) {
    const name = String(JSON.stringify(missing));
    const row = { ...rows.full, started_at: missing };
    await h.answer('meetings_list', { value: [row] });
    await h.answer('recent_meetings', { value: [row] });
    await h.answer('all_tasks', { value: [{ ...entry, started_at: missing }] });
    await h.clock.runFor(30000);  // the recent list's own reload
    assert.equal(await h.text('#recent .mt small'), '1 мин', name);
    await h.openTab('meetings');
    assert.equal(await h.text('#m-items .mt small'), '1 мин', name);
    await openWith(h, { ...details.full, started_at: missing });
    assert.equal(await h.text('#m-view .mv-meta > span'), '60 мин', name);
    const shown = [await h.run(() => document.body.innerText)];
    await h.openTab('tasks');
    assert.equal(await h.text('#t-list .src a'), 'из «Планёрка»', name);
    shown.push(await h.run(() => document.body.innerText));
    await h.answer('followups', { value: { previous: { title: 'Планёрка', started_at: missing }, items: [{ kind: 'task', text: 'Отчёт' }] } });
    await h.answer('recording_state', { value: { ...idleStatus, state: 'recording', seconds: 5 } });
    await h.openTab('rec');
    await h.clock.runFor(400);
    await h.clock.runFor(3000);  // the follow-ups load 3 s after the recording began
    assert.equal(await h.text('#fu-prev'), 'Продолжение «Планёрка»', name);
    shown.push(await h.run(() => document.body.innerText));
    await h.answer('recording_state', { value: idleStatus });
    await h.clock.runFor(400);
    for (const text of shown) assert.doesNotMatch(text, /1970/, name);
  }
  // With a start time the date is there, in every one of those places.
  await h.openTab('meetings');
  await openWith(h, details.full);
  assert.match(await h.text('#m-view .mv-meta > span'), /17 декабря.* · 60 мин$/);
});

test('a meeting without a result shows its waiting text and no actions', async (t) => {
  const cases = [
    { status: 'live', text: 'Встреча ещё идёт — итог появится после остановки.' },
    { status: 'failed', error: 'В записи не нашлось речи', text: 'В записи не нашлось речи.' },
    { status: 'failed', error: 'В записи не нашлось речи.', text: 'Временный сбой — итог придёт сам, как только сервис ответит. Ничего делать не нужно.' },
    { status: 'failed', error: null, text: 'Временный сбой — итог придёт сам, как только сервис ответит. Ничего делать не нужно.' },
    { status: 'done', text: 'Итог готовится — обычно это меньше минуты.' },
    { status: 'transcribing', text: 'Итог готовится — обычно это меньше минуты.' },
    { status: 'whatever', text: 'Итог готовится — обычно это меньше минуты.' },
    { status: null, text: 'Итог готовится — обычно это меньше минуты.' },
  ];
  const h = await signedIn(t);
  await h.openTab('meetings');
  for (const c of cases) {
    await openWith(h, { ...details.null, status: c.status, error: c.error ?? null });
    assert.equal(await h.text('#m-view p.muted'), c.text, JSON.stringify(c));
    assert.equal(await h.text('#m-view .mv-title'), 'Без названия');
    assert.equal(await h.text('#mv-topic-name'), '📂 Без темы ▾');
    assert.equal(await h.run(() => document.querySelectorAll('#m-view .mv-actions, #m-view .seg').length), 0);
  }
  // The result's title stands in for a missing meeting title.
  await openWith(h, { ...details.full, title: '' });
  assert.equal(await h.text('#m-view .mv-title'), 'Планёрка по релизу');
});

test('the summary sorts follow-ups by status and leaves out empty sections', async (t) => {
  const h = await signedIn(t, { timezone: 'Europe/Moscow' });
  await h.openTab('meetings');
  const r = details.full.result;
  await openWith(h, { ...details.full, result: { ...r, follow_up: [...r.follow_up, { item: 'Странное', status: 'weird' }], decisions: [] } });
  const blocks = await h.run(() => [...document.querySelectorAll('#m-view .blk h4')].map((x) => x.textContent));
  assert.deepEqual(blocks, ['Кратко', 'С прошлой встречи', 'Задачи', 'Открытые вопросы']);
  const fu = await h.run(() => [...document.querySelectorAll('.fu-row')].map((x) => [x.firstChild.firstChild.textContent, x.lastChild.className, x.lastChild.textContent]));
  assert.deepEqual(fu, [
    ['Согласовать бюджет', 'fst not_mentioned', 'не прозвучало'],
    ['Обновить план', 'fst discussed', 'обсудили'],
    ['Нанять тестировщика', 'fst changed', 'изменилось'],
    ['Закрыть баги', 'fst closed', 'закрыто'],
    ['Странное', 'fst', 'weird'],
  ]);
  assert.equal(await h.run(() => document.querySelectorAll('.fu-row small').length), 2);
  const tasks = await h.run(() => [...document.querySelectorAll('#m-view .task')].map((x) => ({
    text: x.querySelector('.tt').textContent, due: [x.querySelector('.due').className, x.querySelector('.due').textContent] })));
  assert.equal(tasks[0].text, 'Анна Петрова — Подготовить релиз  ⚠«я подготовлю релиз» 1:02:03');
  assert.equal(tasks[1].text, 'Олег — Написать тесты«тесты напишу» 05:10');
  assert.deepEqual(tasks[1].due, ['due', 'до релиза']);
  assert.deepEqual(tasks[2], { text: 'кто? — Разослать итоги', due: ['due none', 'без срока'] });
  // Every list empty: an empty summary view.
  await openWith(h, { ...details.full, result: details.full.result && fixture('meeting_result').null });
  assert.equal(await h.run(() => document.querySelector('#m-view .mv-body').childElementCount), 0);
});

test('participant cards: initials, colour, share, minutes, own tasks, the silent line', async (t) => {
  const h = await signedIn(t);
  await h.openTab('meetings');
  const p = fixture('participant');
  const r = { ...details.full.result, participants: [p.full, p.missing, p.null, p.empty, { name: 'Мария', silent: true }, { name: 'Пётр', silent: true }] };
  await openWith(h, { ...details.full, result: r });
  await seg(h, 1);
  const cards = await h.run(() => [...document.querySelectorAll('.person')].map((c) => ({
    av: c.querySelector('.av').textContent,
    name: c.querySelector('.p-top b').textContent,
    line: c.querySelector('.p-top small').textContent,
    bar: c.querySelector('.share i').style.width,
    lists: [...c.querySelectorAll('h5')].map((x) => [x.textContent, [...x.nextElementSibling.children].map((li) => li.textContent)]),
  })));
  assert.equal(cards.length, 4);
  assert.equal(cards[0].av, 'АП');
  assert.equal(cards[0].line, 'менеджер · 33% · 1 мин');
  assert.equal(cards[0].bar, '33%');
  assert.deepEqual(cards[0].lists.map((l) => l[1]), [['Релиз в пятницу'], ['Сроки'], ['Кто тестирует?'], ['Подготовить релиз — 21 дек.']]);
  // The sparse cards are Олег's, who owns one task of the result.
  for (const sparse of cards.slice(1)) {
    assert.equal(sparse.line, '0% · 0 мин');
    assert.equal(sparse.bar, '0%');
    assert.deepEqual(sparse.lists.map((l) => l[1]), [['Написать тесты']]);
  }
  assert.match(await h.text('.silent'), / Мария, Пётр$/);
  assert.equal(await h.run(() => document.querySelector('.person .av').style.background !== ''), true);
});

test('renaming sends one or two calls, none when unchanged, and reloads on success only', async (t) => {
  const p = fixture('participant');
  const cases = [
    { name: 'a label that differs from the name', person: p.full, answer: 'Анна', calls: [['Спикер 1', 'Анна'], ['Анна Петрова', 'Анна']] },
    { name: 'no labels', person: p.missing, answer: 'Олег Иванов', calls: [['Олег', 'Олег Иванов']] },
    { name: 'the same name with blanks', person: p.full, answer: '  Анна Петрова ', calls: [] },
    { name: 'cancelled', person: p.full, answer: null, calls: [] },
    { name: 'empty', person: p.full, answer: '', calls: [] },
    { name: 'blanks only', person: p.missing, answer: '   ', calls: [['Олег', '   ']], fail: 'пустое имя' },
  ];
  const h = await signedIn(t);
  await h.openTab('meetings');
  for (const c of cases) {
    const detail = { ...details.full, result: { ...details.full.result, participants: [c.person] } };
    await openWith(h, detail);
    await seg(h, 1);
    await h.answer('rename_speaker', c.fail ? { error: c.fail } : { value: null });
    const before = { rename: await h.count('rename_speaker'), detail: await h.count('meeting_detail'), tasks: await h.count('all_tasks') };
    await h.run(async (answer) => {
      window.prompt = () => answer;
      document.querySelector('.person .icon-btn').click();
    }, c.answer);
    await h.settle();
    const sent = (await h.calls('rename_speaker')).slice(before.rename).map((x) => {
      assert.equal(x.args.id, 'm-1');
      return [x.args.from, x.args.to];
    });
    assert.deepEqual(sent, c.calls, c.name);
    const reloaded = (await h.count('meeting_detail')) > before.detail;
    assert.equal(reloaded, c.calls.length > 0 && !c.fail, c.name + ': reload');
    if (reloaded) {
      assert.equal(await meetingView(h), 'people', c.name + ': view kept');
      assert.equal((await h.count('all_tasks')) > before.tasks, true);
    }
    if (c.fail) assert.equal(await h.text('#err'), 'пустое имя');
  }
});

test('a rename keeps the meeting it began in while another meeting is opened', async (t) => {
  const h = await signedIn(t, { answers: { rename_speaker: { hold: true } } });
  await h.openTab('meetings');
  const p = fixture('participant');
  await openWith(h, { ...details.full, id: 'A', result: { ...details.full.result, participants: [p.full] } });
  await seg(h, 1);
  await h.run(() => {
    window.prompt = () => 'Анна';
    document.querySelector('.person .icon-btn').click();
  });
  await openWith(h, { ...details.full, id: 'B', title: 'Другая встреча' });
  let held = await h.held('rename_speaker');
  await h.release(held[0].id, { value: null });
  held = await h.held('rename_speaker');
  await h.release(held[0].id, { value: null });
  assert.deepEqual((await h.calls('rename_speaker')).map((c) => c.args.id), ['A', 'A']);
  assert.deepEqual((await h.calls('meeting_detail')).map((c) => c.args.id), ['A', 'B']);
  assert.equal(await h.text('#m-view .mv-title'), 'Другая встреча');
});

test('only the newest open shows its meeting, whichever answer comes first', async (t) => {
  for (const order of [['A', 'B'], ['B', 'A']]) {
    const h = await signedIn(t, { answers: { meetings_list: { value: [{ ...rows.full, id: 'A' }, { ...rows.full, id: 'B' }] } } });
    await h.openTab('meetings');
    await h.answer('meeting_detail', { hold: true });
    await h.openRow(0);
    await h.openRow(1);
    const held = await h.held('meeting_detail');
    const byId = Object.fromEntries(held.map((x) => [x.args.id, x.id]));
    for (const id of order) await h.release(byId[id], { value: { ...details.full, id, title: 'Встреча ' + id } });
    assert.equal(await h.text('#m-view .mv-title'), 'Встреча B', order.join(' then '));
    assert.deepEqual(await h.run(() => [...document.querySelectorAll('#m-items .mt')].map((r) => r.classList.contains('sel'))),
      [false, true], order.join(' then '));
    await h.close();
  }
});

test('a failed open shows the error and keeps the loading text', async (t) => {
  const h = await signedIn(t, { answers: { meeting_detail: { error: 'HTTP 500' } } });
  await h.openTab('meetings');
  await openReady(h, 'm-1');
  assert.equal(await h.text('#err'), 'HTTP 500');
  assert.equal(await h.text('#m-view .empty'), 'Загружаю…');
  assert.deepEqual((await h.calls('meeting_detail')).map((c) => c.args), [{ id: 'm-1' }]);
  assert.equal(await h.shownTab(), 'meetings');
});

test('summary-ready reloads the lists and opens the ready meeting once, only with an account', async (t) => {
  const h = await signedIn(t, { answers: { take_ready: { value: null } } });
  await h.openTab('meetings');
  await h.answer('take_ready', [{ value: 'm-1' }, { value: null }]);
  await h.answer('meeting_detail', { value: details.full });
  const before = { list: await h.count('meetings_list'), tasks: await h.count('all_tasks') };
  await h.emit('summary-ready', 'm-1');
  await h.settle();
  assert.equal((await h.count('meetings_list')) > before.list, true);
  assert.equal((await h.count('all_tasks')) > before.tasks, true);
  assert.deepEqual((await h.calls('meeting_detail')).map((c) => c.args), [{ id: 'm-1' }]);
  assert.equal(await h.text('#m-view .mv-title'), 'Планёрка');

  // Signed out: the id is taken and dropped.
  await h.answer('me', { value: null });
  await h.signOut();
  await h.answer('take_ready', { value: 'm-2' });
  const takes = await h.count('take_ready');
  await h.emit('summary-ready', 'm-2');
  assert.equal(await h.count('take_ready'), takes + 1);
  assert.deepEqual((await h.calls('meeting_detail')).map((c) => c.args), [{ id: 'm-1' }]);
});

test('a done tick in the meeting view is the tasks pane\'s tick, and the badge follows it', async (t) => {
  const entry = fixture('task_entry');
  const tasksAnswer = [{ ...entry.full, meeting_id: 'm-1', idx: 0, due_date: '2026-12-10' }];
  const h = await signedIn(t, { answers: { all_tasks: { value: tasksAnswer } }, clock: '2026-12-17T12:00:00Z' });
  await h.until('all_tasks');  // the quiet load after the sign-in
  assert.equal(await h.text('#tasks-n'), '1');
  await h.openTab('meetings');
  await openWith(h, details.full);
  await h.run(() => document.querySelectorAll('#m-view .task .cb')[0].click());
  assert.deepEqual(await h.run(() => ({ ...localStorage })), { 'done:m-1:0': '1' });
  assert.equal(await h.hasClass('#m-view .task', 'done'), true);
  assert.equal(await h.text('#m-view .task .cb'), '✓');
  assert.equal(await h.shown('#tasks-n'), false);
  await h.openTab('tasks');
  assert.equal(await h.run(() => document.querySelectorAll('#t-list details.done-grp .trow.done').length), 1);
  // Unticking there removes the key and brings the badge back.
  await h.run(() => document.querySelector('#t-list .trow .cb').click());
  assert.deepEqual(await h.run(() => ({ ...localStorage })), {});
  assert.equal(await h.text('#tasks-n'), '1');
});

test('the web action hands the address to the program and shows nothing of its refusal', async (t) => {
  const h = await signedIn(t, { answers: { open_url: { error: 'разрешены только http(s)-ссылки' } } });
  await h.openTab('meetings');
  for (const [url, sent] of [['https://corvanta.example/m/m-1', 'https://corvanta.example/m/m-1'], ['javascript:alert(1)', 'javascript:alert(1)'], [null, '']]) {
    await openWith(h, { ...details.full, web_url: url });
    await action(h, 3);
    assert.equal((await h.calls('open_url')).at(-1).args.url, sent);
    assert.equal(await h.text('#err'), '');
  }
  assert.equal(await h.run(() => location.href), 'http://corvanta.test/index.html');
});

test('clearing at sign-out empties the lists, the open meeting and the tasks, and drops a late open', async (t) => {
  const entry = fixture('task_entry');
  const h = await signedIn(t, { answers: { meetings_list: { value: list }, topics: { value: topicsAnswer },
    all_tasks: { value: [{ ...entry.full, due_date: '2000-01-01' }] } } });
  await h.openTab('tasks');
  assert.equal(await h.text('#tasks-n'), '1');
  await h.openTab('meetings');
  await openWith(h, details.full);
  await h.answer('meeting_detail', { hold: true });
  await openReady(h, 'late');
  await h.answer('me', { value: null });
  await h.signOut();
  const [late] = await h.held('meeting_detail');
  await h.release(late.id, { value: { ...details.full, id: 'late' } });
  const left = () => h.run(() => document.querySelectorAll('#m-items > *, #m-topics > *, #t-list > *').length);
  assert.equal(await left(), 0);
  assert.equal(await h.text('#m-view .m-empty b'), 'Выберите встречу');
  assert.equal(await h.shown('#tasks-n'), false);
  // The next account, its own lists still on their way: the panes drawn again from what the page
  // holds show nothing of the one before.
  await h.answer('meetings_list', { hold: true });
  await h.answer('all_tasks', { hold: true });
  await h.answer('me', { value: account });
  await h.signIn();
  await h.openTab('meetings');
  await h.type('#m-search', '');
  await h.openTab('tasks');
  await h.click('#t-filter [data-f="all"]');
  assert.equal(await left(), 0);
  await h.openTab('meetings');
  assert.equal(await h.text('#m-view .m-empty b'), 'Выберите встречу');
  assert.equal(await h.shown('#tasks-n'), false);
});

test('a failed first load of the list is told, not drawn as "no meetings"; later failures keep the list quietly', async (t) => {
  const h = await signedIn(t, { answers: { meetings_list: { error: 'HTTP 502' } }, clock: '2026-12-17T12:00:00Z' });
  const pane = () => h.run(() => ({ rows: document.querySelectorAll('#m-items .mt').length,
    empty: document.querySelectorAll('#m-items .empty').length, toast: document.getElementById('err').textContent }));
  await h.openTab('meetings');
  assert.deepEqual(await pane(), { rows: 0, empty: 0, toast: 'HTTP 502' });
  await h.clock.runFor(6000);  // the toast's own time
  await h.type('#m-search', '');
  assert.deepEqual(await pane(), { rows: 0, empty: 0, toast: '' });
  await h.answer('meetings_list', { value: list });
  await h.openTab('meetings');
  assert.deepEqual(await pane(), { rows: 3, empty: 0, toast: '' });
  await h.answer('meetings_list', { error: 'HTTP 502' });
  await h.openTab('meetings');
  assert.deepEqual(await pane(), { rows: 3, empty: 0, toast: '' });
});

test('the view switch stays put whether or not the meeting view needs a scroll bar', async (t) => {
  // A short summary needs no scroll bar; a long transcript does. Across the window's widths the
  // scroll bar must not narrow the view so that the actions above the switch wrap onto a new line.
  const segs = Array.from({ length: 40 }, (_, i) => ({ speaker: 'Олег', start: i * 10, end: i * 10 + 5, text: 'реплика ' + i }));
  const h = await signedIn(t, { scrollbars: true, viewport: { width: 980, height: 560 },
    answers: { meeting_transcript: { value: { total: 40, segments: segs } } } });
  await h.openTab('meetings');
  await openWith(h, { ...details.full, result: { ...details.full.result, summary: ['Коротко'], follow_up: [],
    decisions: [], action_items: [], open_questions: [] } });
  const widths = [];
  for (let w = 760; w <= 980; w += 4) widths.push(w);
  const sweep = async () => {
    const out = {};
    for (const w of widths) {
      await h.page.setViewportSize({ width: w, height: 560 });
      out[w] = await h.run(() => {
        const v = document.getElementById('m-view');
        const tabs = [...v.querySelectorAll('.seg button')].map((b) => {
          const r = b.getBoundingClientRect();
          return [Math.round(r.left), Math.round(r.top)];
        });
        return { tabs, scrolls: v.scrollHeight > v.clientHeight };
      });
    }
    return out;
  };
  const short = await sweep();
  await seg(h, 2);
  const long = await sweep();
  for (const w of widths) {
    assert.equal(short[w].scrolls, false, `${w}px: the summary scrolls`);
    assert.equal(long[w].scrolls, true, `${w}px: the transcript does not scroll`);
    assert.deepEqual(long[w].tabs, short[w].tabs, `${w}px wide`);
  }
});

// The follow-up panel: when it shows, how it sorts, counts and words its items, the unlink, and
// reloads whose answers come late or out of order.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, idleStatus } from './support/harness.mjs';

after(closeBrowser);

const account = { email: 'anna@example.test', name: 'Анна', telegram_linked: false, bot_username: 'corvanta_bot' };
const recording = { value: { ...idleStatus, state: 'recording', seconds: 10 } };
const idle = { value: idleStatus };
const previous = { title: 'Планёрка', started_at: '2024-04-29T09:00:00Z' };
const task = (over) => ({ kind: 'task', text: 'Сделать отчёт', owner: null, due: null, discussed: false, ...over });

async function recordingPage(t, answers = {}) {
  const h = await openPage(t, { clock: '2024-05-01T10:00:00Z', answers: { me: { value: account }, ...answers } });
  await h.answer('recording_state', recording);
  await h.clock.runFor(400);
  return h;
}

// The panel's own reload every 20 s (the first one also meets the load 3 s after the recording began).
async function reload(h, reply) {
  if (reply) await h.answer('followups', reply);
  await h.clock.runFor(20000);
}

// A language flag redraws the page and reloads the panel at once, whatever is still out.
const reloadNow = (h, code = 'ru') => h.pickLang(code);

// The topic picker on screen: the panel's while it shows, else the recording's own.
const shownPicker = (h) => h.run(() => {
  const on = !document.getElementById('fu-box').classList.contains('hidden') ? 'fu-topic'
    : !document.getElementById('rec-topic').classList.contains('hidden') ? 'rec-topic' : null;
  return on && { on, label: document.getElementById(on + '-name').textContent };
});

const panel = (h) => h.run(() => ({
  fu: !document.getElementById('fu-box').classList.contains('hidden'),
  recent: !document.getElementById('recent-box').classList.contains('hidden'),
  recTopic: !document.getElementById('rec-topic').classList.contains('hidden'),
}));

test('the panel shows only while recording with an earlier meeting that left items', async (t) => {
  const h = await recordingPage(t);
  const rows = [
    { reply: { value: { previous, items: [task()] } }, fu: true },
    { reply: { value: { previous, items: [] } }, fu: false },
    { reply: { value: { previous: null, items: [task()] } }, fu: false },
    { reply: { value: { previous, items: [task()], series: { id: 's1', name: 'Еженедельно' } } }, fu: true },
    { reply: { value: { previous: null, items: [], series: { id: 's1', name: 'Еженедельно' } } }, fu: false },
    { reply: { error: 'сеть недоступна' }, fu: false },
  ];
  // each reload fills the picker on screen with the recording's topic; a failed one with none
  const none = '📂 Без темы ▾';
  const pickers = [['fu-topic', none], ['rec-topic', none], ['rec-topic', none], ['fu-topic', '📂 Еженедельно ▾'],
    ['rec-topic', '📂 Еженедельно ▾'], ['rec-topic', none]];
  for (const [i, r] of rows.entries()) {
    await reload(h, r.reply);
    assert.deepEqual(await panel(h), { fu: r.fu, recent: !r.fu, recTopic: !r.fu }, JSON.stringify(r.reply));
    assert.deepEqual(await shownPicker(h), { on: pickers[i][0], label: pickers[i][1] }, JSON.stringify(r.reply));
  }
  // either picker sets the recording's topic (no meeting named) and reloads the panel after
  await h.answer('followups', { value: { previous, items: [task()] } });
  for (const sel of ['#rec-topic-sel', '#fu-topic-sel']) {
    const [sets, loads] = [await h.count('set_topic'), await h.count('followups')];
    await h.run((s) => {
      const e = document.querySelector(s);
      e.value = '__none';
      e.dispatchEvent(new Event('change'));
    }, sel);
    assert.deepEqual((await h.calls('set_topic')).slice(sets).map((c) => c.args), [{ seriesId: null, newName: null, meetingId: null }], sel);
    assert.equal(await h.count('followups'), loads + 1, sel);
  }
  // outside a recording nothing is asked and everything recording-only is hidden
  const asked = await h.count('followups');
  await h.answer('recording_state', idle);
  await h.clock.runFor(400);  // the idle edge reloads the panel
  await reload(h);
  assert.equal(await h.count('followups'), asked);
  assert.deepEqual(await panel(h), { fu: false, recent: true, recTopic: false });
});

test('items sort open before discussed, then task, question, decision; decisions are not counted', async (t) => {
  const h = await recordingPage(t);
  const items = [
    task({ text: 'обсуждённая задача', discussed: true }),
    { kind: 'decision', text: 'открытое решение', discussed: false },
    { kind: 'question', text: 'открытый вопрос', discussed: false },
    task({ text: 'открытая задача' }),
  ];
  await reload(h, { value: { previous, items } });
  const list = await h.run(() => [...document.querySelectorAll('#fu-list .fu')].map((r) => [r.className, r.querySelector('b').textContent]));
  assert.deepEqual(list, [
    ['fu', 'открытая задача'],
    ['fu q', 'открытый вопрос'],
    ['fu', 'открытое решение'],
    ['fu done', 'обсуждённая задача'],
  ]);
  assert.equal(await h.text('#fu-left'), 'Ещё не прозвучало: 2');
  assert.equal(await h.run(() => document.getElementById('fu-left').className), 'fu-left');
  assert.equal(await h.text('#fu-prev'), 'Продолжение «Планёрка» от 29 апр.');

  for (const rest of [[{ kind: 'decision', text: 'р', discussed: false }], [task({ discussed: true })]]) {
    await reload(h, { value: { previous, items: rest } });
    assert.equal(await h.text('#fu-left'), 'Всё с прошлого раза обсудили ✓');
    assert.equal(await h.run(() => document.getElementById('fu-left').className), 'fu-left done');
  }
  // equal keys keep the service's order
  await reload(h, { value: { previous: { title: '', started_at: previous.started_at }, items: [task({ text: 'A' }), task({ text: 'B' }), task({ text: 'C' })] } });
  assert.deepEqual(await h.run(() => [...document.querySelectorAll('#fu-list b')].map((b) => b.textContent)), ['A', 'B', 'C']);
  assert.equal(await h.text('#fu-prev'), 'Продолжение «Без названия» от 29 апр.');
});

test('an item line names the owner, the kind, the due date and whether it was said', async (t) => {
  const h = await recordingPage(t);
  const rows = [
    { item: task({ owner: 'Иван', due: '2024-05-03' }), lang: 'ru', mark: '', b: 'Иван — Сделать отчёт', small: 'задача · до 3 мая' },
    { item: task({ owner: 'Иван', due: '2024-05-03' }), lang: 'en', mark: '', b: 'Иван — Сделать отчёт', small: 'task · by 3 May' },
    { item: task({ due: 'к пятнице' }), lang: 'ru', mark: '', b: 'Сделать отчёт', small: 'задача · до к пятнице' },
    { item: { kind: 'question', text: 'Кто платит?', discussed: true }, lang: 'ru', mark: '✓', b: 'Кто платит?', small: 'вопрос · прозвучало', cls: 'fu q done' },
    { item: { kind: 'question', text: 'Кто платит?', discussed: false }, lang: 'ru', mark: '?', b: 'Кто платит?', small: 'вопрос', cls: 'fu q' },
    { item: { kind: 'idea', text: 'Новое', discussed: false }, lang: 'ru', mark: '', b: 'Новое', small: '' },
  ];
  for (const r of rows) {
    await h.answer('followups', { value: { previous, items: [r.item] } });
    await reloadNow(h, r.lang);
    const row = await h.run(() => {
      const e = document.querySelector('#fu-list .fu');
      return { cls: e.className, mark: e.querySelector('.mark').textContent, b: e.querySelector('b').textContent, small: e.querySelector('small').textContent };
    });
    assert.deepEqual(row, { cls: r.cls || 'fu', mark: r.mark, b: r.b, small: r.small }, JSON.stringify(r));
  }
});

test('switching the language during a recording redraws the panel in the new language', async (t) => {
  const h = await recordingPage(t, { followups: { value: { previous, items: [task()] } } });
  await reload(h);
  assert.equal(await h.text('#fu-left'), 'Ещё не прозвучало: 1');
  await h.run(() => document.querySelector('.flag[data-lang="en"]').click());
  assert.equal(await h.text('#fu-left'), 'Not brought up yet: 1');
  assert.equal(await h.text('#fu-prev'), 'Follow-up of “Планёрка”, 29 Apr');
});

test('the unlink hides the panel for the rest of the recording; the next recording may show it again', async (t) => {
  const h = await recordingPage(t, { followups: { value: { previous, items: [task()] } } });
  await reload(h);
  assert.equal((await panel(h)).fu, true);
  await h.run(() => document.getElementById('fu-unlink').click());
  assert.equal(await h.count('unlink_previous'), 1);
  assert.deepEqual(await panel(h), { fu: false, recent: true, recTopic: true });
  // later answers still hold the earlier meeting
  await h.clock.runFor(40000);
  assert.ok(await h.count('followups') >= 3);
  assert.equal((await panel(h)).fu, false);
  // stop, then a new recording: the panel is allowed again
  await h.answer('recording_state', idle);
  await h.clock.runFor(400);
  await h.answer('recording_state', recording);
  await h.clock.runFor(3500);
  assert.equal((await panel(h)).fu, true);
});

test('a failed unlink still keeps the panel dismissed', async (t) => {
  const h = await recordingPage(t, { followups: { value: { previous, items: [task()] } }, unlink_previous: { error: 'запись не идёт' } });
  await reload(h);
  await h.run(() => document.getElementById('fu-unlink').click());
  await h.clock.runFor(21000);
  assert.equal((await panel(h)).fu, false);
  assert.equal(await h.text('#err'), '');
});

test('a reload answered after the recording ended, or overtaken by a newer one, is dropped', async (t) => {
  const h = await recordingPage(t, { followups: { hold: true } });
  const full = { value: { previous, items: [task()] } };
  await reload(h);
  // stopped: processing is no edge and starts no reload, so only the state tells the answer is late
  await h.answer('recording_state', { value: { ...idleStatus, state: 'processing' } });
  await h.clock.runFor(400);
  for (const held of await h.held('followups')) await h.release(held.id, full);
  assert.deepEqual(await panel(h), { fu: false, recent: true, recTopic: false });
  await h.answer('recording_state', idle);
  await h.clock.runFor(400);  // the idle edge
  assert.deepEqual(await panel(h), { fu: false, recent: true, recTopic: false });

  // two reloads out of order during a recording: the older answer arrives last and is dropped
  await h.answer('recording_state', recording);
  await h.clock.runFor(400);
  await reloadNow(h, 'en');
  await reloadNow(h, 'ru');
  const [older, newer] = (await h.held('followups')).slice(-2);
  await h.release(newer.id, full);
  await h.release(older.id, { value: { previous: null, items: [] } });
  assert.equal((await panel(h)).fu, true);
});

test('a hanging service gets no second follow-up call from the 20 s timer', async (t) => {
  const h = await recordingPage(t, { followups: { hold: true } });
  await h.clock.runFor(3500);  // the edge's first load is out
  const out = await h.count('followups');
  assert.ok(out >= 1);
  await h.clock.runFor(60000);
  // the edge's 35 s load still goes out; the timer's ticks do not
  assert.equal(await h.count('followups'), out + 1);
});

test('a reload with the same answer writes nothing into the panel; a changed item is drawn', async (t) => {
  const h = await recordingPage(t);
  const items = [task(), task({ kind: 'question', text: 'Кто?' })];
  await reload(h, { value: { previous, items } });
  await h.run(() => {
    window.__written = [];
    new MutationObserver((r) => window.__written.push(...r))
      .observe(document.getElementById('fu-box'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await reload(h);
  await h.clock.runFor(20000);  // the panel's own timer
  assert.ok(await h.count('followups') >= 3);
  assert.equal(await h.run(() => window.__written.length), 0);
  await reload(h, { value: { previous, items: [task({ discussed: true }), items[1]] } });
  assert.equal(await h.text('#fu-left'), 'Ещё не прозвучало: 1');
  assert.equal(await h.run(() => document.querySelectorAll('#fu-list .fu.done').length), 1);
});

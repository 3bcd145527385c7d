// The topic picker: what a fill shows, what a change sends, and a late fill for one meeting never
// steering another meeting's picker.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser } from './support/harness.mjs';
import { signedIn, fixture } from './records.mjs';

after(closeBrowser);

const topicsAnswer = [{ id: 's-1', name: 'Релизы', count: 4 }, { id: 's-2', name: 'Найм', count: 1 }, { id: 's-3', name: 'Найм', count: 2 }];

// A picker of the page's own form, outside any pane, filled with `current` for meeting m-1. On screen
// only the recording's pickers are filled again in place, and never for a meeting: the refills of one
// picker for two meetings are made here.
async function fill(h, current, { meetingId = 'm-1', keep = false } = {}) {
  await h.run(([cur, mid, keepIt]) => {
    if (!keepIt || !document.getElementById('tp')) {
      document.getElementById('tp')?.remove();
      document.body.append(topicPick('tp'));
    }
    window.afterRuns = 0;
    fillTopic(cur, 'tp-name', 'tp-sel', mid, () => window.afterRuns++);
  }, [current, meetingId, keep]);
}

const picker = (h, id = 'tp') => h.run((p) => {
  const sel = document.getElementById(p + '-sel');
  return {
    label: document.getElementById(p + '-name').textContent,
    options: [...sel.options].map((o) => [o.value, o.textContent]),
    value: sel.value,
    marked: [...sel.options].filter((o) => o.selected).map((o) => o.value),
  };
}, id);

// The meetings tab with meeting m-1 in its list; `open` shows it (its row clicked) with the topic
// `current`, the picker in its view then filled for m-1.
async function meetingPage(t, answers = {}) {
  const detail = fixture('meeting_detail').full;
  const h = await signedIn(t, { answers: { meetings_list: { value: [{ id: 'm-1', title: 'Планёрка' }] }, ...answers } });
  await h.openTab('meetings');
  const open = async (current) => {
    await h.answer('meeting_detail', { value: { ...detail, id: 'm-1', series_id: current ? current.id : null, series_name: current ? current.name : null } });
    await h.openRow(0);
  };
  return { h, open };
}

// A choice in the open meeting's picker, a prompt answering `answer`.
const choose = (h, value, answer = null) => h.run(([v, a]) => {
  window.prompt = () => a;
  const sel = document.getElementById('mv-topic-sel');
  sel.value = v;
  sel.dispatchEvent(new Event('change'));
}, [value, answer]);

test('a fill shows the current topic at once and lists the answer, the new and the clear choices', async (t) => {
  const cases = [
    { name: 'no topic, topics failing', current: null, topics: { error: 'нет связи' },
      label: '📂 Без темы ▾', options: [['__new', '➕ Новая тема…'], ['__none', '— Без темы']], value: '__none' },
    { name: 'a topic of the answer', current: { id: 's-2', name: 'Найм' }, topics: { value: topicsAnswer },
      label: '📂 Найм ▾',
      options: [['s-1', 'Релизы'], ['s-2', 'Найм'], ['s-3', 'Найм'], ['__new', '➕ Новая тема…'], ['__none', '— Без темы']],
      value: 's-2' },
    // Nothing is marked: the select shows its first option, as the web view does.
    { name: 'a topic missing from the answer', current: { id: 's-9', name: 'Старое' }, topics: { value: topicsAnswer },
      label: '📂 Старое ▾',
      options: [['s-1', 'Релизы'], ['s-2', 'Найм'], ['s-3', 'Найм'], ['__new', '➕ Новая тема…'], ['__none', '— Без темы']],
      value: 's-1' },
  ];
  const { h, open } = await meetingPage(t);
  for (const c of cases) {
    await h.answer('topics', { hold: true });
    await open(c.current);
    assert.equal((await picker(h, 'mv-topic')).label, c.label, c.name + ': label before the answer');
    const [held] = await h.held('topics');
    await h.release(held.id, c.topics);
    const p = await picker(h, 'mv-topic');
    assert.equal(p.label, c.label, c.name);
    assert.deepEqual(p.options, c.options, c.name);
    assert.equal(p.value, c.value, c.name);
  }
  assert.deepEqual(h.errors, []);
});

test('a change sends the choice for the fill\'s meeting and then always runs the step after', async (t) => {
  const cases = [
    { name: 'new topic cancelled', value: '__new', prompt: null, sent: null },
    { name: 'new topic left empty', value: '__new', prompt: '', sent: null },
    { name: 'new topic of blanks is a name', value: '__new', prompt: '  ', sent: { seriesId: null, newName: '  ', meetingId: 'm-1' } },
    { name: 'new topic', value: '__new', prompt: 'Бюджет', sent: { seriesId: null, newName: 'Бюджет', meetingId: 'm-1' } },
    { name: 'no topic', value: '__none', sent: { seriesId: null, newName: null, meetingId: 'm-1' } },
    { name: 'a topic by its id', value: 's-3', sent: { seriesId: 's-3', newName: null, meetingId: 'm-1' } },
    { name: 'a refusal is shown', value: 's-1', fail: 'запись не идёт', sent: { seriesId: 's-1', newName: null, meetingId: 'm-1' } },
  ];
  const { h, open } = await meetingPage(t, { topics: { value: topicsAnswer } });
  for (const c of cases) {
    await h.answer('set_topic', c.fail ? { error: c.fail } : { value: null });
    await open({ id: 's-2', name: 'Найм' });
    const before = { set: await h.count('set_topic'), detail: await h.count('meeting_detail'), list: await h.count('meetings_list') };
    await choose(h, c.value, c.prompt === undefined ? null : c.prompt);
    await h.settle();
    const calls = (await h.calls('set_topic')).slice(before.set);
    assert.deepEqual(calls.map((x) => x.args), c.sent ? [c.sent] : [], c.name);
    // the step after, once: the meeting opened again and the list reloaded
    assert.deepEqual([await h.count('meeting_detail') - before.detail, await h.count('meetings_list') - before.list], [1, 1],
      c.name + ': step after');
    if (c.fail) {
      assert.equal(await h.text('#err'), c.fail);
      assert.equal(await h.hasClass('#err', 'bad'), true);
    }
  }
});

test('a late topics answer for the meeting opened first does not steer the meeting opened after', async (t) => {
  const detail = fixture('meeting_detail').full;
  const a = { ...detail, id: 'A', series_id: 's-1', series_name: 'Релизы' };
  const b = { ...detail, id: 'B', series_id: 's-2', series_name: 'Найм' };
  for (const order of [['A', 'B'], ['B', 'A']]) {
    const h = await signedIn(t, { answers: { topics: { hold: true }, set_topic: { value: null },
      meetings_list: { value: [{ id: 'A', title: 'A' }, { id: 'B', title: 'B' }] } } });
    await h.openTab('meetings');
    for (const held of await h.held('topics')) await h.release(held.id, { value: [] });
    // A's row, then B's, each meeting's detail answered at once
    for (const [i, d] of [a, b].entries()) {
      await h.answer('meeting_detail', { value: d });
      await h.openRow(i);
    }
    const [forA, forB] = await h.held('topics');
    const byName = { A: forA, B: forB };
    for (const which of order) await h.release(byName[which].id, { value: topicsAnswer });
    assert.equal(await h.run(() => document.getElementById('mv-topic-sel').value), 's-2', order.join(' then '));
    await h.answer('topics', { value: topicsAnswer });
    await h.run(() => {
      const sel = document.getElementById('mv-topic-sel');
      sel.value = 's-3';
      sel.dispatchEvent(new Event('change'));
    });
    const sent = (await h.calls('set_topic')).map((c) => c.args);
    assert.deepEqual(sent, [{ seriesId: 's-3', newName: null, meetingId: 'B' }], order.join(' then '));
    await h.close();
  }
});

test('two fills of one picker: the older answer arriving last changes nothing', async (t) => {
  const h = await signedIn(t, { answers: { topics: { hold: true }, set_topic: { value: null } } });
  await fill(h, { id: 's-1', name: 'Релизы' }, { meetingId: 'old' });
  await fill(h, { id: 's-2', name: 'Найм' }, { meetingId: 'new', keep: true });
  const [older, newer] = await h.held('topics');
  await h.release(newer.id, { value: topicsAnswer });
  await h.release(older.id, { value: [{ id: 's-1', name: 'Релизы', count: 4 }] });
  const p = await picker(h);
  assert.equal(p.label, '📂 Найм ▾');
  assert.equal(p.value, 's-2');
  assert.equal(p.options.length, 5);
  await h.run(() => {
    const sel = document.getElementById('tp-sel');
    sel.value = 's-3';
    sel.dispatchEvent(new Event('change'));
  });
  assert.deepEqual((await h.calls('set_topic')).map((c) => c.args.meetingId), ['new']);
});

test('an equal refill of one picker writes nothing, puts the selection back and steers for the newest fill', async (t) => {
  const h = await signedIn(t, { answers: { topics: { value: topicsAnswer }, set_topic: { value: null } } });
  await fill(h, { id: 's-2', name: 'Найм' }, { meetingId: 'first' });
  // The user leaves the picker on a choice that sent nothing (a new topic, cancelled).
  await h.run(() => {
    window.prompt = () => null;
    const sel = document.getElementById('tp-sel');
    sel.value = '__new';
    sel.dispatchEvent(new Event('change'));
    window.__written = [];
    new MutationObserver((r) => window.__written.push(...r))
      .observe(document.getElementById('tp'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await fill(h, { id: 's-2', name: 'Найм' }, { meetingId: 'second', keep: true });
  assert.equal(await h.run(() => window.__written.length), 0);
  assert.equal((await picker(h)).value, 's-2');
  await h.run(() => {
    const sel = document.getElementById('tp-sel');
    sel.value = 's-1';
    sel.dispatchEvent(new Event('change'));
  });
  assert.deepEqual((await h.calls('set_topic')).map((c) => c.args), [{ seriesId: 's-1', newName: null, meetingId: 'second' }]);
  // Another topic, or another answer, is drawn again.
  await fill(h, { id: 's-1', name: 'Релизы' }, { keep: true });
  assert.deepEqual(await picker(h), {
    label: '📂 Релизы ▾',
    options: [['s-1', 'Релизы'], ['s-2', 'Найм'], ['s-3', 'Найм'], ['__new', '➕ Новая тема…'], ['__none', '— Без темы']],
    value: 's-1', marked: ['s-1'],
  });
  await h.answer('topics', { value: topicsAnswer.slice(0, 1) });
  await fill(h, { id: 's-1', name: 'Релизы' }, { keep: true });
  assert.equal((await picker(h)).options.length, 3);
});

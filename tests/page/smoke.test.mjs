// The joined page loads through the harness: signed out it shows the sign-in view, and it follows the
// program's five events.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser } from './support/harness.mjs';

after(closeBrowser);

test('a signed-out start shows the sign-in view and follows the five events', async (t) => {
  const h = await openPage(t);
  assert.equal(await h.shown('#login-view'), true);
  assert.equal(await h.shown('#boot-view'), false);
  assert.equal(await h.shown('#main-view'), false);
  const listened = (await h.calls('plugin:event|listen')).map((c) => c.args.event).sort();
  assert.deepEqual(listened, ['model-error', 'model-progress', 'model-ready', 'settings-refused', 'summary-ready']);
  assert.deepEqual(h.errors, []);
  assert.deepEqual(h.stray, []);
});

test('the harness: held answers in any order, errors, events, seeded storage', async (t) => {
  const h = await openPage(t, {
    answers: { meetings_list: { hold: true }, topics: { error: 'нет сети' } },
    storage: { 'done:m1:0': '1' },
  });
  const got = await h.run(() => {
    window.__seen = [];
    invoke('meetings_list', { limit: 1 }).then((v) => __seen.push(['a', v]));
    invoke('meetings_list', { limit: 2 }).then((v) => __seen.push(['b', v]));
    invoke('topics').catch((e) => __seen.push(['topics', e]));
    return localStorage.getItem('done:m1:0');
  });
  assert.equal(got, '1');
  const [a, b] = await h.held('meetings_list');
  assert.deepEqual([a.args, b.args], [{ limit: 1 }, { limit: 2 }]);
  await h.release(b.id, { value: ['second'] });
  await h.release(a.id, { value: ['first'] });
  assert.deepEqual(await h.run(() => __seen), [['topics', 'нет сети'], ['b', ['second']], ['a', ['first']]]);
  await h.run(() => listen('model-ready', (e) => __seen.push(['event', e.payload])));
  await h.emit('model-ready', { x: 1 });
  assert.deepEqual((await h.run(() => __seen)).at(-1), ['event', { x: 1 }]);
});

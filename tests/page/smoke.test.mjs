// The joined page loads through the harness: signed out it shows the sign-in view, and it follows the
// program's four events.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser } from './support/harness.mjs';

after(closeBrowser);

test('a signed-out start shows the sign-in view and follows the four events', async (t) => {
  const h = await openPage(t);
  assert.equal(await h.shown('#login-view'), true);
  assert.equal(await h.shown('#boot-view'), false);
  assert.equal(await h.shown('#main-view'), false);
  const listened = (await h.calls('plugin:event|listen')).map((c) => c.args.event).sort();
  assert.deepEqual(listened, ['model-error', 'model-progress', 'model-ready', 'summary-ready']);
  assert.deepEqual(h.errors, []);
  assert.deepEqual(h.stray, []);
});

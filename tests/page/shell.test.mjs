// The start-up routine `refresh`, the toast, the model banner and the page-wide keys.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, defaultSettings } from './support/harness.mjs';

after(closeBrowser);

const account = { email: 'a@b.c', name: 'Анна', telegram_linked: true, bot_username: 'corvanta_bot' };
const clock = new Date('2024-03-05T10:00:00Z');
const offline = 'Нет связи с сервером — пробую ещё раз… Записывать можно и без связи: текст дошлётся позже.';

async function views(h) {
  return h.run(() => ['boot-view', 'login-view', 'main-view', 'tabs', 'open-settings']
    .filter((id) => !document.getElementById(id).classList.contains('hidden')));
}

test('signed out shows the sign-in view; an account the main view with its loads', async (t) => {
  const out = await openPage(t);
  assert.deepEqual(await views(out), ['login-view']);
  const h = await openPage(t, { answers: { me: { value: account } } });
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
  assert.equal(await h.run(() => tab), 'rec');
  assert.equal(await h.shown('#pane-rec'), true);
  // The first run ends with one poll and one look for a ready summary; nothing calls twice.
  const cmds = (await h.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
  // (the views' own first loads follow the account; each view is tested for them itself)
  assert.deepEqual(cmds.slice(0, 3), ['model_ready', 'get_settings', 'me']);
  const once = cmds.filter((c) => c !== 'recording_state');  // the 400 ms poll runs on the real clock here
  assert.equal(new Set(once).size, once.length, cmds.join(' '));
  assert.ok(cmds.includes('recording_state'), cmds.join(' '));
});

test('the settings fill the dialog fields, but never while the dialog is open', async (t) => {
  const s = { ...defaultSettings, user_name: 'Анна', server_url: 'https://x.test', model_path: '/m.bin', keep_audio: true };
  const h = await openPage(t, { answers: { get_settings: { value: s }, me: { error: 'сеть недоступна' } }, clock });
  assert.deepEqual(await h.run(() => [$('name').value, $('server').value, $('model').value, $('keep').checked]),
    ['Анна', 'https://x.test', '/m.bin', true]);
  await h.page.click('#open-settings');
  await h.page.fill('#name', 'моё');
  await h.clock.runFor(5000);
  assert.equal(await h.count('get_settings'), 2);
  assert.equal(await h.run(() => $('name').value), 'моё');
});

test('an unreachable service: the main view, one toast, one retry every 5 s until an answer', async (t) => {
  const h = await openPage(t, { answers: { me: { error: 'сеть недоступна' } }, clock });
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
  assert.equal(await h.text('#err'), offline);
  assert.equal(await h.hasClass('#err', 'bad'), true);
  await h.clock.runFor(4999);
  assert.equal(await h.count('me'), 1);
  await h.clock.runFor(1);
  assert.equal(await h.count('me'), 2);
  // The retries are silent: the toast clears after its 6 s and does not come back.
  await h.clock.runFor(10000);
  assert.equal(await h.count('me'), 4);
  assert.equal(await h.text('#err'), '');
  await h.answer('me', { value: null });
  await h.clock.runFor(5000);
  assert.deepEqual(await views(h), ['login-view']);
  await h.clock.runFor(30000);
  assert.equal(await h.count('me'), 5);
});

test('a rejected get_settings is retried like the account, not left on the boot view', async (t) => {
  const h = await openPage(t, { answers: { get_settings: [{ error: 'сбой' }, { value: defaultSettings }] }, clock });
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
  assert.equal(await h.text('#err'), offline);
  await h.clock.runFor(5000);
  assert.deepEqual(await views(h), ['login-view']);
  assert.equal(await h.count('get_settings'), 2);
});

test('the boot hint shows 5 s after the settings, and goes with the boot view', async (t) => {
  const h = await openPage(t, { answers: { me: { hold: true } }, clock });
  await h.clock.runFor(4999);
  assert.equal(await h.shown('#boot-hint'), false);
  await h.clock.runFor(1);
  assert.equal(await h.shown('#boot-hint'), true);
  const [call] = await h.held('me');
  await h.release(call.id, { error: 'время вышло' });
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
});

test('overlapping runs: only the latest run applies, and one retry is pending', async (t) => {
  const h = await openPage(t, { answers: { me: { hold: true } }, clock });
  const [first] = await h.held('me');
  // A sign-in starts a second run while the first waits.
  await h.run(() => { refresh(); });
  const calls = await h.held('me');
  const second = calls.find((c) => c.id !== first.id);
  await h.release(second.id, { value: account });
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
  // The old run's rejection comes later: it shows neither a toast nor a retry, nor the sign-in view.
  await h.release(first.id, { error: 'Сессия истекла, войдите снова' });
  assert.equal(await h.text('#err'), '');
  await h.clock.runFor(20000);
  assert.equal(await h.count('me'), 2);
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
});

test('two failing chains become one: a run during a retry chain does not add a second chain', async (t) => {
  const h = await openPage(t, { answers: { me: { error: 'сеть недоступна' } }, clock });
  await h.clock.runFor(2000);
  await h.run(() => { refresh(); });
  assert.equal(await h.count('me'), 2);
  await h.clock.runFor(5000);
  assert.equal(await h.count('me'), 3);
  await h.clock.runFor(5000);
  assert.equal(await h.count('me'), 4);
});

test('sign-in that succeeds while the following account read fails is the offline state with its toast', async (t) => {
  const h = await openPage(t, { clock });
  assert.deepEqual(await views(h), ['login-view']);
  await h.answer('me', { error: 'сеть недоступна' });
  await h.run(() => { refresh(); });
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
  assert.equal(await h.text('#err'), offline);
});

test('a new sign-in opens the main view on the tab that was open last', async (t) => {
  const h = await openPage(t, { answers: { me: { value: account } }, clock });
  await h.page.click('.tab[data-tab="tasks"]');
  await h.answer('me', { value: null });
  await h.run(() => { me = null; refresh(); });
  assert.deepEqual(await views(h), ['login-view']);
  await h.answer('me', { value: account });
  await h.run(() => { refresh(); });
  assert.equal(await h.shown('#pane-tasks'), true);
  assert.deepEqual(await h.run(() => [...document.querySelectorAll('.tab.on')].map((b) => b.dataset.tab)), ['tasks']);
});

test('the toast: a new message replaces the old for its own 6 s; err() clears at once', async (t) => {
  const h = await openPage(t, { clock });
  await h.run(() => toast('один'));
  await h.clock.runFor(4000);
  await h.run(() => toast('два', true));
  assert.equal(await h.text('#err'), 'два');
  assert.equal(await h.hasClass('#err', 'bad'), true);
  await h.clock.runFor(5999);
  assert.equal(await h.text('#err'), 'два');
  await h.clock.runFor(1);
  assert.equal(await h.text('#err'), '');
  assert.equal(await h.shown('#err'), false);
  await h.run(() => { err('<b>сбой</b>'); });
  assert.equal(await h.run(() => $('err').children.length), 0);
  await h.run(() => err());
  assert.equal(await h.text('#err'), '');
  await h.run(() => toast('скопировано'));
  assert.equal(await h.hasClass('#err', 'bad'), false);
});

test('the model banner follows the events', async (t) => {
  const h = await openPage(t, { answers: { model_ready: { value: false } } });
  await h.run(() => { window.fillWidth = (e) => Math.round(100 * new DOMMatrixReadOnly(e.style.transform).a) + '%'; });
  const state = () => h.run(() => ({
    shown: !$('model-banner').classList.contains('hidden'), text: $('model-text').textContent,
    width: fillWidth($('model-prog')), track: !$('model-prog').parentElement.classList.contains('hidden'),
  }));
  assert.deepEqual(await state(), { shown: true, text: 'Скачиваю модель распознавания речи… Записывать уже можно.',
    width: '0%', track: true });
  await h.emit('model-progress', [0, 574041195]);
  assert.deepEqual(await state(), { shown: true, text: 'Скачиваю модель распознавания речи: 0% Записывать уже можно.',
    width: '0%', track: true });
  await h.emit('model-progress', [287020598, 574041195]);
  assert.equal((await state()).width, '50%');
  await h.emit('model-error', 'сеть недоступна');
  assert.deepEqual(await state(), { shown: true,
    text: 'Не удалось скачать модель распознавания — попробую ещё раз через несколько минут.', width: '0%', track: false });
  await h.emit('model-progress', [4194304, 574041195]);
  assert.deepEqual(await state(), { shown: true, text: 'Скачиваю модель распознавания речи: 0% Записывать уже можно.',
    width: '0%', track: true });
  await h.emit('model-progress', [574041195, 574041195]);
  assert.equal((await state()).width, '100%');
  await h.emit('model-ready', null);
  assert.equal((await state()).shown, false);
});

test('a model_ready answer that comes after an event does not bring the old state back', async (t) => {
  const h = await openPage(t, { answers: { model_ready: { hold: true } } });
  const [call] = await h.held('model_ready');
  await h.emit('model-ready', null);
  await h.release(call.id, { value: false });
  assert.equal(await h.shown('#model-banner'), false);
  const late = await openPage(t, { answers: { model_ready: { hold: true } } });
  const [c2] = await late.held('model_ready');
  await late.emit('model-progress', [287020598, 574041195]);
  await late.release(c2.id, { value: false });
  assert.equal(await late.run(() => $('model-prog').style.transform), 'scaleX(0.5)');
});

test('Escape closes every dialog; a backdrop click closes its own; clicks inside a sheet do not', async (t) => {
  const h = await openPage(t, { answers: { me: { value: account } } });
  const open = () => h.run(() => ['settings', 'picker'].filter((id) => !$(id).classList.contains('hidden')));
  await h.page.keyboard.press('Escape');
  assert.deepEqual(await open(), []);
  await h.run(() => { $('settings').classList.remove('hidden'); $('picker').classList.remove('hidden'); });
  await h.page.keyboard.press('Escape');
  assert.deepEqual(await open(), []);
  await h.page.click('#open-settings');
  await h.page.click('#settings .sheet h2');
  assert.deepEqual(await open(), ['settings']);
  await h.page.mouse.click(5, 690);
  assert.deepEqual(await open(), []);
});

test('Ctrl+F on the meetings tab focuses the transcript search, else the meeting search; elsewhere nothing', async (t) => {
  const h = await openPage(t, { answers: { me: { value: account } } });
  const press = async (keys) => {
    await h.run(() => document.activeElement && document.activeElement.blur());
    const prevented = await h.run((k) => {
      const e = new KeyboardEvent('keydown', { key: k.key, ctrlKey: !!k.ctrl, metaKey: !!k.meta, shiftKey: !!k.shift,
                                               bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    }, keys);
    return { prevented, focus: await h.run(() => document.activeElement.id || document.activeElement.className) };
  };
  assert.deepEqual(await press({ key: 'f', ctrl: true }), { prevented: false, focus: '' });
  await h.page.click('.tab[data-tab="meetings"]');
  assert.deepEqual(await press({ key: 'f', ctrl: true }), { prevented: true, focus: 'm-search' });
  assert.deepEqual(await press({ key: 'f', meta: true }), { prevented: true, focus: 'm-search' });
  assert.deepEqual(await press({ key: 'F', ctrl: true, shift: true }), { prevented: false, focus: '' });
  await h.run(() => {
    const tools = el('div', 'tx-tools');
    const input = el('input', 'tx-find');
    tools.append(input);
    $('m-view').append(tools);
  });
  assert.deepEqual(await press({ key: 'f', ctrl: true }), { prevented: true, focus: 'tx-find' });
});

// The start-up routine `refresh`, the toast, the model banner and the page-wide keys.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, defaultSettings } from './support/harness.mjs';
import { openReady } from './records.mjs';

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
  assert.equal(await h.shownTab(), 'rec');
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
  assert.deepEqual(await h.run(() => [document.getElementById('name').value, document.getElementById('server').value, document.getElementById('model').value, document.getElementById('keep').checked]),
    ['Анна', 'https://x.test', '/m.bin', true]);
  await h.page.click('#open-settings');
  await h.page.fill('#name', 'моё');
  await h.clock.runFor(5000);
  assert.equal(await h.count('get_settings'), 2);
  assert.equal(await h.run(() => document.getElementById('name').value), 'моё');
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
  await h.signIn();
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
  await h.signIn();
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
  await h.signIn();
  assert.deepEqual(await views(h), ['main-view', 'tabs', 'open-settings']);
  assert.equal(await h.text('#err'), offline);
});

test('a new sign-in opens the main view on the tab that was open last', async (t) => {
  const h = await openPage(t, { answers: { me: { value: account } }, clock });
  await h.page.click('.tab[data-tab="tasks"]');
  await h.answer('me', { value: null });
  await h.signOut();
  assert.deepEqual(await views(h), ['login-view']);
  await h.answer('me', { value: account });
  await h.signIn();
  assert.equal(await h.shown('#pane-tasks'), true);
  assert.deepEqual(await h.run(() => [...document.querySelectorAll('.tab.on')].map((b) => b.dataset.tab)), ['tasks']);
});

test('the toast: a new message replaces the old for its own 6 s; err() clears at once', async (t) => {
  // An open meeting's copy says it worked; its save tells the program's refusal; a settings save
  // begins by clearing the toast.
  const meeting = { id: 'm-1', title: 'Планёрка', status: 'done', result: { title: 'Планёрка', summary: ['Итог'] } };
  const h = await openPage(t, { clock, answers: { me: { value: account }, meeting_detail: { value: meeting },
    take_ready: [{ value: 'm-1' }, { value: null }], meeting_transcript: { value: { total: 0, segments: [] } },
    save_text: { error: 'два' } } });
  await h.focusWindow();
  await h.run(() => Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.resolve() } }));
  const copy = () => h.click('.mv-actions > .btn', 0);
  const save = () => h.click('.mv-actions > .btn', 1);
  await copy();
  assert.equal(await h.text('#err'), 'Итог скопирован ✓');
  await h.clock.runFor(4000);
  await save();
  assert.equal(await h.text('#err'), 'два');
  assert.equal(await h.hasClass('#err', 'bad'), true);
  await h.clock.runFor(5999);
  assert.equal(await h.text('#err'), 'два');
  await h.clock.runFor(1);
  assert.equal(await h.text('#err'), '');
  assert.equal(await h.shown('#err'), false);
  await h.answer('save_text', { error: '<b>сбой</b>' });
  await save();
  assert.equal(await h.text('#err'), '<b>сбой</b>');
  assert.equal(await h.run(() => document.getElementById('err').children.length), 0);
  await h.click('#open-settings');
  await h.click('#save');
  assert.equal(await h.text('#err'), '');
  await h.click('#settings-close');
  await copy();
  assert.equal(await h.hasClass('#err', 'bad'), false);
});

test('the model banner follows the events', async (t) => {
  const h = await openPage(t, { answers: { model_ready: { value: false } } });
  await h.run(() => { window.fillWidth = (e) => Math.round(100 * new DOMMatrixReadOnly(e.style.transform).a) + '%'; });
  const state = () => h.run(() => ({
    shown: !document.getElementById('model-banner').classList.contains('hidden'), text: document.getElementById('model-text').textContent,
    width: fillWidth(document.getElementById('model-prog')), track: !document.getElementById('model-prog').parentElement.classList.contains('hidden'),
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
  assert.equal(await late.run(() => document.getElementById('model-prog').style.transform), 'scaleX(0.5)');
});

test('Escape closes every dialog; a backdrop click closes its own; clicks inside a sheet do not', async (t) => {
  const h = await openPage(t, { answers: { me: { value: account } } });
  const open = () => h.run(() => ['settings', 'picker'].filter((id) => !document.getElementById(id).classList.contains('hidden')));
  await h.page.keyboard.press('Escape');
  assert.deepEqual(await open(), []);
  // both open at once: the settings from the gear, the window picker from its button behind them
  await h.page.click('#open-settings');
  await h.click('#pick');
  assert.deepEqual(await open(), ['settings', 'picker']);
  await h.page.keyboard.press('Escape');
  assert.deepEqual(await open(), []);
  await h.page.click('#open-settings');
  await h.page.click('#settings .sheet h2');
  assert.deepEqual(await open(), ['settings']);
  await h.page.mouse.click(5, 690);
  assert.deepEqual(await open(), []);
});

test('Ctrl+F on the meetings tab focuses the transcript search, else the meeting search; elsewhere nothing', async (t) => {
  const meeting = { id: 'm-1', title: 'Планёрка', status: 'done', started_at: '2024-03-04T09:00:00Z', duration_sec: 600,
    result: { title: 'Планёрка', summary: ['Обсудили бюджет'] } };
  const transcript = { total: 3, segments: [
    { speaker: 'Анна', start: 0, end: 4, text: 'Начнём с бюджета' },
    { speaker: 'Олег', start: 5, end: 9, text: 'Сроки сдвигаются' },
    { speaker: 'Анна', start: 10, end: 14, text: 'Бюджет утвердим в пятницу, бюджет на квартал потом' },
  ] };
  const h = await openPage(t, { clock, answers: { me: { value: account }, meetings_list: { value: [meeting] },
    meeting_detail: { value: meeting }, meeting_transcript: { value: transcript } } });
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

  // As a user would: open the meeting, its transcript, press the keys and type.
  await h.page.click('#m-items .mt');
  await h.page.getByRole('button', { name: 'Расшифровка', exact: true }).click();
  await h.settle();
  assert.equal(await h.text('.tx-count'), '3');
  await h.page.click('.mv-title');
  await h.page.keyboard.press('Control+f');
  assert.equal(await h.run(() => document.activeElement === document.querySelector('.tx-tools input')), true);
  await h.page.keyboard.type('бюджет');
  await h.clock.runFor(300);
  await h.settle();
  assert.equal(await h.text('.tx-count'), 'найдено: 3');
  assert.deepEqual(await h.run(() => [...document.querySelectorAll('.tx-list mark')].map((m) => m.textContent)),
    ['бюджет', 'Бюджет', 'бюджет']);
  assert.equal(await h.run(() => document.querySelectorAll('.tx-list .line').length), 3);
  // The meeting search kept nothing of it.
  assert.equal(await h.run(() => document.getElementById('m-search').value), '');

  // Back on the summary there is no transcript field: the keys go to the meeting search again.
  await h.page.getByRole('button', { name: 'Итог', exact: true }).click();
  await h.page.keyboard.press('Control+f');
  assert.equal(await h.run(() => document.activeElement.id), 'm-search');
});

// What a user sees of the account, the language and the sign-in, in one read.
const screen = (h) => h.run(() => ({
  views: ['boot-view', 'login-view', 'main-view', 'tabs', 'open-settings'].filter((id) => !document.getElementById(id).classList.contains('hidden')),
  dialog: !document.getElementById('settings').classList.contains('hidden'),
  meeting: document.getElementById('m-view').textContent.includes('Загружаю…'),
  account: document.getElementById('acc-name').textContent,
  toast: document.getElementById('err').textContent,
}));

test('a command that meets an expired sign-in leads back to sign-in, and nothing of the account stays', async (t) => {
  const expired = 'Сессия истекла, войдите снова';
  const chat = { id: 7, title: 'Команда', kind: 'group', auto_keywords: '' };
  const cases = [
    // a summary the program says is ready opens on the meetings tab
    { name: 'opening a meeting', cmd: 'meeting_detail', error: expired,
      act: (h) => openReady(h, 'm-1') },
    { name: 'opening the tasks tab', cmd: 'all_tasks', error: expired, act: (h) => h.openTab('tasks') },
    { name: 'saving a chat rule', cmd: 'update_chat', error: expired,
      act: async (h) => { await h.click('#open-settings'); await h.click('#chats .chat button', 1); } },
    // the program's text standing innermost under a message of its own
    { name: 'a link, the text inside a longer error', cmd: 'telegram_link', error: 'Не удалось получить ссылку: ' + expired,
      act: async (h) => { await h.click('#open-settings'); await h.click('#tg-link'); } },
  ];
  for (const c of cases) {
    const h = await openPage(t, { answers: { me: { value: account }, chats: { value: [chat] } }, clock });
    const before = await screen(h);
    assert.deepEqual([before.views, before.account], [['main-view', 'tabs', 'open-settings'], account.name], c.name);
    // The program has removed the stored sign-in: its next `me` answers null.
    await h.answer('me', { value: null });
    await h.answer(c.cmd, { error: c.error });
    await c.act(h);
    await h.settle();
    assert.deepEqual(await screen(h), { views: ['login-view'], dialog: false, meeting: false,
      account: '', toast: expired }, c.name);
    assert.equal(await h.count('me'), 2, c.name);
    await h.close();
  }
});

test('an expired sign-in met by several commands at once asks for the account once; no chain of runs', async (t) => {
  const expired = { error: 'Сессия истекла, войдите снова' };
  const h = await openPage(t, { answers: { me: { value: account } }, clock });
  await h.openTab('meetings');
  await h.answer('me', { value: null });
  await h.answer('all_tasks', expired);
  await h.answer('meetings_list', expired);
  // a summary became ready: the program's event reloads the meetings and, quietly, the tasks at once
  const from = (await h.calls()).length;
  await h.emit('summary-ready', null);
  await h.settle();
  assert.deepEqual((await h.calls()).slice(from).map((c) => c.cmd).filter((c) => c === 'all_tasks' || c === 'meetings_list').sort(),
    ['all_tasks', 'meetings_list']);
  assert.equal(await h.count('me'), 2);
  // a load on a timer says nothing of its own failure: the sign-in view tells why it is there
  assert.deepEqual(await screen(h), { views: ['login-view'], dialog: false, meeting: false,
    account: '', toast: 'Сессия истекла, войдите снова' });

  // A program that still answers an account: the load after the run fails again, once the run has
  // ended, and no new run starts.
  const still = await openPage(t, { answers: { me: { value: account }, all_tasks: { hold: true } }, clock });
  for (let i = 0; i < 2; i++) {
    const [load] = await still.held('all_tasks');
    await still.release(load.id, expired);
    assert.equal(await still.count('me'), 2, 'failure ' + (i + 1));
  }
  assert.deepEqual((await screen(still)).views, ['main-view', 'tabs', 'open-settings']);
});

test('a language chosen while a settings write waits survives the offline retries and the account\'s answer', async (t) => {
  const h = await openPage(t, { answers: { me: { error: 'сеть недоступна' }, save_settings: { hold: true } }, clock });
  const words = () => h.run(() => ({
    lang: document.documentElement.lang, tab: document.querySelector('.tab[data-tab="rec"]').textContent,
    chip: document.getElementById('rec-chip').textContent, hint: document.getElementById('rec-hint').textContent,
    flags: [...document.querySelectorAll('.flag.on')].map((f) => f.dataset.lang),
  }));
  const english = { lang: 'en', tab: 'Record', chip: 'Ready to record', flags: ['en'],
    hint: 'Hit it when the meeting starts. A minute after you stop, the summary appears under “Meetings” — you’ll get a notification.' };
  // Offline, a save held, then EN.
  await h.page.click('#open-settings');
  await h.page.click('#save');
  await h.page.click('#settings-close');
  await h.page.click('.flag[data-lang="en"]');
  assert.deepEqual(await words(h), english);
  // The next retry reads settings that still say "ru"; the poll repaints after it.
  await h.clock.runFor(5000);
  await h.clock.runFor(800);
  assert.equal(await h.count('get_settings'), 2);
  assert.deepEqual(await words(h), english);
  // The account answers while the save is still held.
  await h.answer('me', { value: account });
  await h.clock.runFor(5000);
  assert.deepEqual((await screen(h)).views, ['main-view', 'tabs', 'open-settings']);
  assert.deepEqual(await words(h), english);
  // The write then stores what the page shows.
  const [save] = await h.held('save_settings');
  await h.release(save.id, { value: null });
  assert.deepEqual((await h.calls('set_ui_lang')).map((c) => c.args.lang), ['en']);
  assert.deepEqual(await words(h), english);
  // With nothing waiting, the stored language is read again (the run after a sign-out).
  await h.answer('get_settings', { value: { ...defaultSettings, ui_lang: 'ru' } });
  await h.signOut();
  assert.equal((await words(h)).lang, 'ru');
});

test('a settings answer asked for before a flag\'s write does not undo the flag', async (t) => {
  const h = await openPage(t, { answers: { me: { value: account } }, clock });
  await h.answer('get_settings', { hold: true });
  // a new run (a sign-out the program answers with the account still there) reads the settings
  await h.signOut();
  await h.pickLang('en');
  // the write has been stored and answered; the older read comes after it
  assert.equal(await h.count('set_ui_lang'), 1);
  const [read] = await h.held('get_settings');
  await h.release(read.id, { value: { ...defaultSettings, ui_lang: 'ru' } });
  assert.equal(await h.run(() => [document.documentElement.lang, ...[...document.querySelectorAll('.flag.on')].map((f) => f.dataset.lang)].join()), 'en,en');
});

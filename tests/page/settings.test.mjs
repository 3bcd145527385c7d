// The settings dialog: the account row, saving (its arguments, the "saved" label, the shared write
// queue), the chats, the messenger link, sign-out and fields that keep the user's edits.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, defaultSettings } from './support/harness.mjs';
import { openReady } from './records.mjs';

after(closeBrowser);

const account = { email: 'anna@example.test', name: 'Анна', telegram_linked: false, bot_username: 'corvanta_bot' };
const CLOCK = '2024-05-01T10:00:00Z';

async function opened(t, answers = {}) {
  const h = await openPage(t, { clock: CLOCK, answers: { me: { value: account }, ...answers } });
  await h.run(() => document.getElementById('open-settings').click());
  return h;
}

const row = (h) => h.run(() => ['acc-name', 'tg-link', 'chats-help'].map((id) => document.getElementById(id).textContent));

test('the account row names the account, the messenger state and the bot', async (t) => {
  const rows = [
    { me: account, lang: 'ru', out: ['Анна', 'Подключить Telegram', 'Добавьте @corvanta_bot в рабочий чат — итоги можно отправлять туда кнопкой или автоматически.'] },
    { me: { ...account, name: '', telegram_linked: true }, lang: 'ru', out: ['anna@example.test', 'Telegram подключён ✓', 'Добавьте @corvanta_bot в рабочий чат — итоги можно отправлять туда кнопкой или автоматически.'] },
    { me: { email: null, name: null, telegram_linked: false, bot_username: '' }, lang: 'ru', out: ['Telegram', 'Подключить Telegram', 'Добавьте bot в рабочий чат — итоги можно отправлять туда кнопкой или автоматически.'] },
    { me: { email: '', name: '', telegram_linked: true, bot_username: null }, lang: 'en', out: ['Telegram', 'Telegram connected ✓', 'Add bot to a team chat — share summaries there with a button or automatically.'] },
  ];
  for (const r of rows) {
    const h = await openPage(t, { clock: CLOCK, answers: { me: { value: r.me }, get_settings: { value: { ...defaultSettings, ui_lang: r.lang } } } });
    assert.deepEqual(await row(h), r.out, JSON.stringify(r.me));
    await h.close();
  }
});

test('offline at start the account row stays empty, no chats are asked and the fields are filled', async (t) => {
  const h = await opened(t, { me: { error: 'нет связи' }, get_settings: { value: { ...defaultSettings, user_name: 'Борис' } } });
  assert.deepEqual(await row(h), ['', '', '']);
  assert.equal(await h.count('chats'), 0);
  assert.equal(await h.run(() => document.getElementById('name').value), 'Борис');
});

async function fill(h, v) {
  await h.run((x) => {
    const set = (id, val) => {
      const e = document.getElementById(id);
      e.value = val;
      e.dispatchEvent(new Event('input', { bubbles: true }));
    };
    set('name', x.name);
    set('server', x.server);
    set('model', x.model);
    const k = document.getElementById('keep');
    k.checked = x.keep;
    k.dispatchEvent(new Event('change', { bubbles: true }));
  }, v);
}

test('saving sends the five settings as typed, then reads them back; "saved" lasts 1.5 s after the last save', async (t) => {
  const h = await opened(t);
  await fill(h, { name: '  Анна П. ', server: 'https://api.example.test/', model: '', keep: true });
  const reads = await h.count('get_settings');
  await h.run(() => document.getElementById('save').click());
  const [save] = await h.calls('save_settings');
  assert.deepEqual(save.args, { settings: { user_name: '  Анна П. ', server_url: 'https://api.example.test/', model_path: '', keep_audio: true, ui_lang: 'ru' } });
  assert.equal(await h.count('get_settings'), reads + 1);
  assert.equal(await h.text('#saved'), 'Сохранено ✓');
  await h.clock.runFor(1000);
  await h.run(() => document.getElementById('save').click());  // restarts the one timer
  await h.clock.runFor(1000);
  assert.equal(await h.text('#saved'), 'Сохранено ✓');
  await h.clock.runFor(600);
  assert.equal(await h.text('#saved'), '');
  assert.equal(await h.shown('#settings'), true);
});

test('a failed save shows its error and no label; a failed read-back shows its error after the label', async (t) => {
  const h = await opened(t, { save_settings: { error: 'Permission denied' } });
  await h.run(() => document.getElementById('save').click());
  assert.equal(await h.text('#saved'), '');
  assert.equal(await h.text('#err'), 'Permission denied');
  await h.answer('save_settings', { value: null });
  await h.answer('get_settings', { error: 'сбой чтения' });
  await h.run(() => document.getElementById('save').click());
  assert.equal(await h.text('#saved'), 'Сохранено ✓');
  assert.equal(await h.text('#err'), 'сбой чтения');
});

test('the save and the flags share one write queue, so the language on screen is stored last', async (t) => {
  const h = await opened(t, { save_settings: { hold: true } });
  await h.run(() => document.getElementById('save').click());
  await h.run(() => document.querySelector('.flag[data-lang="en"]').click());
  assert.equal(await h.count('set_ui_lang'), 0);
  const [held] = await h.held('save_settings');
  await h.release(held.id, { value: null });
  const langs = (await h.calls('set_ui_lang')).map((c) => c.args.lang);
  assert.deepEqual(langs, ['en']);
  // a save sent after the switch carries the language shown
  await h.answer('save_settings', { value: null });
  await h.run(() => document.getElementById('save').click());
  const saves = await h.calls('save_settings');
  assert.equal(saves[saves.length - 1].args.settings.ui_lang, 'en');
});

test('edits survive the offline retries and reopening the dialog', async (t) => {
  const h = await opened(t, { me: { error: 'нет связи' } });
  await fill(h, { name: 'Новое имя', server: 'https://other.test', model: '/tmp/m.bin', keep: true });
  await h.run(() => document.getElementById('settings-close').click());
  const reads = await h.count('get_settings');
  await h.clock.runFor(11000);
  assert.ok(await h.count('get_settings') >= reads + 2);
  const values = () => h.run(() => ['name', 'server', 'model'].map((id) => document.getElementById(id).value).concat(document.getElementById('keep').checked));
  assert.deepEqual(await values(), ['Новое имя', 'https://other.test', '/tmp/m.bin', true]);
  // once saved, the fields follow the program's settings again
  await h.answer('get_settings', { value: { ...defaultSettings, user_name: 'Из файла' } });
  await h.run(() => document.getElementById('save').click());
  await h.run(() => document.getElementById('settings-close').click());
  await h.clock.runFor(5500);
  assert.equal((await values())[0], 'Из файла');
});

const chats = [
  { id: 11, title: 'Команда', kind: 'group', auto_keywords: 'планёрка, ретро' },
  { id: 12, title: 'Продажи', kind: 'supergroup', auto_keywords: '' },
];

test('the chat list: none, cards with their rules, a rule saved as typed, a chat disconnected', async (t) => {
  const h = await opened(t, { chats: { value: [] } });
  assert.deepEqual(await h.run(() => [...document.getElementById('chats').children].map((c) => [c.className, c.textContent])),
    [['muted', 'Пока нет подключённых чатов.']]);
  await h.answer('chats', { value: chats });
  await h.run(() => document.getElementById('open-settings').click());
  const cards = await h.run(() => [...document.querySelectorAll('#chats .chat')].map((c) => [c.querySelector('b').textContent, c.querySelector('input').value]));
  assert.deepEqual(cards, [['Команда', 'планёрка, ретро'], ['Продажи', '']]);
  await h.run(() => {
    const card = document.querySelectorAll('#chats .chat')[1];
    card.querySelector('input').value = ' * ';
    card.querySelectorAll('button')[1].click();
  });
  assert.deepEqual((await h.calls('update_chat')).map((c) => c.args), [{ id: 12, autoKeywords: ' * ' }]);
  assert.equal(await h.run(() => document.querySelectorAll('#chats .chat')[1].querySelectorAll('button')[1].textContent), 'Сохранено ✓');

  await h.answer('update_chat', { error: 'Сессия истекла, войдите снова' });
  await h.run(() => document.querySelectorAll('#chats .chat')[0].querySelectorAll('button')[1].click());
  assert.equal(await h.text('#err'), 'Сессия истекла, войдите снова');

  const asked = await h.count('chats');
  await h.answer('chats', { value: [chats[1]] });
  await h.run(() => document.querySelectorAll('#chats .chat')[0].querySelector('button').click());
  assert.deepEqual((await h.calls('remove_chat')).map((c) => c.args), [{ id: 11 }]);
  assert.equal(await h.count('chats'), asked + 1);
  assert.equal(await h.run(() => document.querySelectorAll('#chats .chat').length), 1);
  // a failed reload keeps the list
  await h.answer('chats', { error: 'сеть' });
  await h.run(() => document.getElementById('open-settings').click());
  assert.equal(await h.run(() => document.querySelectorAll('#chats .chat').length), 1);
});

test('the messenger link asks for a link and opens it; an empty link fails in the toast', async (t) => {
  const h = await opened(t, { telegram_link: { value: 'https://t.me/corvanta_bot?start=abc' } });
  await h.run(() => document.getElementById('tg-link').click());
  assert.deepEqual((await h.calls('open_url')).map((c) => c.args), [{ url: 'https://t.me/corvanta_bot?start=abc' }]);
  await h.answer('telegram_link', { value: '' });
  await h.answer('open_url', { error: 'разрешены только http(s)-ссылки' });
  await h.run(() => document.getElementById('tg-link').click());
  assert.equal(await h.text('#err'), 'разрешены только http(s)-ссылки');
  await h.answer('telegram_link', { error: 'Нужно войти в аккаунт' });
  await h.run(() => document.getElementById('tg-link').click());
  assert.equal(await h.text('#err'), 'Нужно войти в аккаунт');
  assert.equal(await h.count('open_url'), 2);
});

test('sign-out closes the dialog, shows the sign-in view with the login kept, and empties the account', async (t) => {
  const meetings = [{ id: 'm1', title: 'Чужая встреча', status: 'done', started_at: '2024-04-30T10:00:00Z' }];
  const h = await opened(t, { chats: { value: chats }, recent_meetings: { value: meetings } });
  // a meeting of this account open, as the program opens one that became ready
  await h.answer('meeting_detail', { value: { ...meetings[0], result: { title: 'Чужая встреча', summary: ['Итог'] } } });
  await openReady(h, 'm1');
  assert.equal(await h.text('#m-view .mv-title'), 'Чужая встреча');
  await h.run(() => {
    document.getElementById('pw-login').value = 'anna';
    // what the other views showed of this account
    for (const id of ['m-items', 'm-view', 't-list']) document.getElementById(id).replaceChildren(el('div', 'old', 'Чужая встреча'));
    document.getElementById('tasks-n').textContent = '3';
    document.getElementById('tasks-n').classList.remove('hidden');
  });
  assert.equal(await h.run(() => document.querySelectorAll('#recent .mt').length), 1);
  await h.answer('me', { value: null });
  await h.run(() => document.getElementById('logout').click());
  assert.equal(await h.count('logout'), 1);
  assert.equal(await h.shown('#settings'), false);
  assert.equal(await h.shown('#login-view'), true);
  assert.equal(await h.run(() => document.getElementById('pw-login').value), 'anna');
  assert.equal(await h.shown('#main-view'), false);
  const left = await h.run(() => ({
    chats: document.getElementById('chats').children.length,
    recent: document.getElementById('recent').children.length,
    row: ['acc-name', 'tg-link', 'chats-help'].map((id) => document.getElementById(id).textContent).join(''),
    old: document.querySelectorAll('.old').length,
    emptyView: !!document.querySelector('#m-view .m-empty'),
    badge: document.getElementById('tasks-n').classList.contains('hidden'),
    open: !!document.querySelector('#m-view .mv-title'),
  }));
  assert.deepEqual(left, { chats: 0, recent: 0, row: '', old: 0, emptyView: true, badge: true, open: false });
  // nothing of the old account is asked for any more
  const recent = await h.count('recent_meetings');
  await h.clock.runFor(61000);
  assert.equal(await h.count('recent_meetings'), recent);
});

test('an answer for the signed-out account is not drawn', async (t) => {
  const h = await opened(t, { chats: { hold: true } });
  await h.answer('me', { value: null });
  await h.run(() => document.getElementById('logout').click());
  for (const held of await h.held('chats')) await h.release(held.id, { value: chats });
  assert.equal(await h.run(() => document.getElementById('chats').children.length), 0);
});

test('sending the log disables the button meanwhile and empties the note once sent', async (t) => {
  const h = await opened(t, { send_log: { hold: true } });
  await h.run(() => { document.getElementById('log-note').value = '  звук пропал  '; document.getElementById('send-log').click(); });
  assert.equal(await h.run(() => document.getElementById('send-log').disabled), true);
  const [held] = await h.held('send_log');
  assert.deepEqual(held.args, { note: 'звук пропал' });
  await h.release(held.id, { value: 42 });
  assert.equal(await h.run(() => document.getElementById('send-log').disabled), false);
  assert.equal(await h.run(() => document.getElementById('log-note').value), '');
  assert.equal(await h.text('#log-sent'), 'Отправлено (№42). Посмотрим и ответим.');
  await h.answer('send_log', { error: 'нет папки журнала' });
  await h.run(() => { document.getElementById('log-note').value = 'снова'; document.getElementById('send-log').click(); });
  assert.equal(await h.run(() => document.getElementById('log-note').value), 'снова');
  assert.equal(await h.run(() => document.getElementById('send-log').disabled), false);
  assert.equal(await h.text('#err'), 'нет папки журнала');
});

test('unsaved edits end with the account: after sign-out and at the next sign-in the fields show the stored settings', async (t) => {
  const stored = { ...defaultSettings, user_name: 'Анна', server_url: 'https://api.example.test', model_path: '', keep_audio: false };
  const values = (h) => h.run(() => ['name', 'server', 'model'].map((id) => document.getElementById(id).value)
    .concat(document.getElementById('keep').checked));
  const want = ['Анна', 'https://api.example.test', '', false];
  const ways = [
    ['sign-out', (h) => h.run(() => document.getElementById('logout').click())],
    ['an expired sign-in', async (h) => {
      await h.answer('telegram_link', { error: 'Сессия истекла, войдите снова' });
      await h.run(() => document.getElementById('tg-link').click());
    }],
  ];
  for (const [name, out] of ways) {
    const h = await opened(t, { get_settings: { value: stored } });
    await fill(h, { name: 'Чужое имя', server: 'https://other.test', model: '/tmp/other.bin', keep: true });
    await h.answer('me', { value: null });
    await out(h);
    await h.settle();
    assert.equal(await h.shown('#login-view'), true, name);
    assert.equal(await h.shown('#settings'), false, name);
    assert.deepEqual(await values(h), want, name);
    // a new sign-in, and later retries, keep showing what is stored
    await h.answer('me', { value: { ...account, name: 'Борис' } });
    await h.signIn();
    await h.run(() => document.getElementById('open-settings').click());
    assert.deepEqual(await values(h), want, name);
    await h.close();
  }
});

// What the pointer would hit at the centre of the element, as it stands now.
const hitAtCentreOf = (h, selector) => h.run((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}, selector);
const hitAt = (h, p) => h.run((at) => {
  const e = document.elementFromPoint(at.x, at.y);
  return e ? (e.closest('button') || e).textContent : null;
}, p);

test('the dialog opens at its top, whatever it was scrolled to when it closed', async (t) => {
  // Many chats in a small window: the sheet scrolls, and its bottom holds their disconnect buttons.
  const many = Array.from({ length: 8 }, (_, i) => ({ id: i, title: 'Чат ' + i, kind: 'group', auto_keywords: '' }));
  const h = await openPage(t, { clock: CLOCK, viewport: { width: 760, height: 560 },
    answers: { me: { value: account }, chats: { value: many } } });
  for (const close of ['#settings-close', 'Escape', 'backdrop']) {
    await h.click('#open-settings');
    const logout = await hitAtCentreOf(h, '#logout');
    assert.equal(await hitAt(h, logout), 'Выйти', close);
    // the user scrolls to the bottom and closes the dialog
    await h.page.mouse.move(380, 280);
    await h.page.mouse.wheel(0, 5000);
    await h.page.waitForFunction(() => {
      const s = document.querySelector('#settings .sheet');
      return s.scrollTop > 0 && s.scrollTop + s.clientHeight >= s.scrollHeight - 1;
    });
    assert.notEqual(await hitAt(h, logout), 'Выйти', close);
    if (close === 'Escape') await h.page.keyboard.press('Escape');
    else if (close === 'backdrop') await h.page.mouse.click(5, 5);
    else await h.click(close);
    assert.equal(await h.shown('#settings'), false, close);
    // reopened, "Выйти" stands where it stood, not a chat's "Отключить"
    await h.click('#open-settings');
    assert.equal(await hitAt(h, logout), 'Выйти', close);
    await h.click('#settings-close');
  }
});

test('the offline dialog shows no empty button: at start, and after a sign-out and a sign-in that went offline', async (t) => {
  const emptyButtons = (h) => h.run(() => [...document.querySelectorAll('#settings button')]
    .filter((b) => b.getClientRects().length && !b.textContent.trim() && !b.querySelector('svg'))
    .map((b) => b.id || b.className));
  const h = await opened(t, { me: { error: 'нет связи' } });
  assert.equal(await h.shown('#settings'), true);
  assert.deepEqual(await emptyButtons(h), []);
  assert.equal(await h.shown('#logout'), true);

  const h2 = await opened(t, { chats: { value: chats } });
  assert.equal(await h2.shown('#tg-link'), true);
  await h2.answer('me', { value: null });
  await h2.click('#logout');
  assert.equal(await h2.shown('#login-view'), true);
  await h2.answer('me', { error: 'нет связи' });
  await h2.signIn();
  await h2.until('me', 3);
  assert.equal(await h2.shown('#main-view'), true);
  await h2.click('#open-settings');
  assert.deepEqual(await emptyButtons(h2), []);
  // back online, the account row comes back whole
  await h2.answer('me', { value: account });
  await h2.clock.runFor(5000);
  assert.equal(await h2.text('#tg-link'), 'Подключить Telegram');
  assert.equal(await h2.shown('#tg-link'), true);
});

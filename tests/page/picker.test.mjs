// The window picker: the empty list this program gives, the tabs and badges, images only from
// inline data, the selection across refreshes, confirming by button, double click and Enter.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, idleStatus } from './support/harness.mjs';

after(closeBrowser);

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const zoom = { id: 101, app: 'Zoom', title: 'Планёрка', on_screen: true, suggested: true, thumb: PNG, icon: PNG };
const chat = { id: 102, app: 'Telegram', title: 'Telegram', on_screen: false, suggested: true, icon: PNG };
const editor = { id: 103, app: 'Editor', title: '', on_screen: false, suggested: false, thumb: 'http://tracker.example/x.png', icon: 'javascript:alert(1)' };
const term = { id: 104, app: 'Terminal', title: 'bash', on_screen: true, suggested: false, thumb: 'https://tracker.example/t.png' };

async function picker(t, answers = {}, status = {}) {
  const h = await openPage(t, { clock: '2024-05-01T10:00:00Z', answers: {
    recording_state: { value: { ...idleStatus, can_pick_window: true, ...status } }, ...answers } });
  await h.clock.runFor(400);
  await h.run(() => document.getElementById('pick').click());
  return h;
}

const cards = (h) => h.run(() => [...document.querySelectorAll('#grid > *')].map((c) => {
  if (!c.classList.contains('win')) return { text: c.textContent, cls: c.className };
  return {
    cls: c.className,
    t: c.querySelector('.cap .t').textContent,
    sub: c.querySelector('.sub') ? c.querySelector('.sub').textContent : null,
    shot: [...c.querySelector('.shot').children].map((e) => (e.tagName === 'IMG' ? 'img.' + e.className : e.className + ':' + e.textContent)),
  };
}));
// The window row's label once the program reports `windowId` as chosen: the page names it by the
// last choice that went through.
async function rowLabel(h, windowId) {
  await h.answer('recording_state', { value: { ...idleStatus, can_pick_window: true, window_id: windowId } });
  await h.clock.runFor(400);
  return h.text('#win-name');
}

const foot = (h) => h.run(() => ({ sel: document.getElementById('pick-sel').textContent, ok: !document.getElementById('pick-ok').disabled }));

test('the empty list gives the automatic card, preselected, and confirming sends null', async (t) => {
  const h = await picker(t);
  assert.equal(await h.shown('#picker'), true);
  assert.deepEqual(await cards(h), [
    { cls: 'win auto sel', t: 'Определять автоматически', sub: 'Сами найдём Zoom, Meet, Телемост…', shot: ['ph:✨'] },
    { cls: 'pick-empty', text: 'Окон не найдено.' },
  ]);
  assert.deepEqual(await foot(h), { sel: 'Определять автоматически', ok: true });
  await h.run(() => document.getElementById('pick-ok').click());
  assert.deepEqual((await h.calls('choose_window')).map((c) => c.args), [{ windowId: null }]);
  assert.equal(await h.shown('#picker'), false);
  assert.equal(await rowLabel(h, 7), 'выбранное окно');
});

test('the tabs filter the windows, badges mark suggested and minimised ones, images come only from inline data', async (t) => {
  const h = await picker(t, { list_windows: { value: [zoom, chat, editor, term] } });
  const main = await cards(h);
  assert.deepEqual(main.slice(1), [
    { cls: 'win', t: 'Zoom', sub: 'Планёрка', shot: ['img.th', 'badge:похоже на встречу'] },
    { cls: 'win', t: 'Telegram', sub: null, shot: ['img.ic-big', 'badge:похоже на встречу', 'hid:свёрнуто'] },
    { cls: 'win', t: 'Terminal', sub: 'bash', shot: ['ph:▭'] },
  ]);
  await h.run(() => document.querySelector('#picker [data-pf="all"]').click());
  const all = await cards(h);
  assert.deepEqual(all.map((c) => c.t), ['Определять автоматически', 'Zoom', 'Telegram', 'Editor', 'Terminal']);
  assert.deepEqual(all[3], { cls: 'win', t: 'Editor', sub: null, shot: ['ph:▭', 'hid:свёрнуто'] });
  assert.equal(await h.run(() => document.querySelector('#picker [data-pf="all"]').classList.contains('on')), true);
  assert.equal(await h.count('list_windows'), 1);  // a tab redraws, it does not reload
  // only the data: images were ever set as sources, and nothing was fetched
  const srcs = await h.run(() => [...document.querySelectorAll('#grid img')].map((i) => i.getAttribute('src')));
  assert.ok(srcs.length > 0);
  assert.ok(srcs.every((s) => s.startsWith('data:image/')));
  assert.deepEqual(h.stray, []);
});

test('a click picks, a double click confirms, the label names the window', async (t) => {
  const h = await picker(t, { list_windows: { value: [zoom, chat, term] } });
  await h.run(() => document.querySelectorAll('#grid .win')[1].click());
  assert.deepEqual(await foot(h), { sel: 'Zoom — Планёрка', ok: true });
  assert.equal(await h.run(() => document.querySelectorAll('#grid .win')[1].classList.contains('sel')), true);
  await h.run(() => document.querySelectorAll('#grid .win')[2].click());
  assert.deepEqual(await foot(h), { sel: 'Telegram', ok: true });
  await h.run(() => document.querySelectorAll('#grid .win')[3].dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
  assert.deepEqual((await h.calls('choose_window')).map((c) => c.args), [{ windowId: 104 }]);
  assert.equal(await h.shown('#picker'), false);
  assert.equal(await rowLabel(h, 104), 'Terminal — bash');
});

test('the chosen window is preselected, or nothing is when the list no longer holds it', async (t) => {
  const h = await picker(t, { list_windows: { value: [zoom, chat] } }, { window_id: 102 });
  assert.deepEqual(await foot(h), { sel: 'Telegram', ok: true });
  // filtered out of the main tab but still picked
  await h.answer('list_windows', { value: [zoom, { ...chat, suggested: false }] });
  await h.run(() => document.getElementById('refresh-win').click());
  assert.deepEqual((await cards(h)).map((c) => c.t), ['Определять автоматически', 'Zoom']);
  assert.deepEqual(await foot(h), { sel: 'Telegram', ok: true });
  // gone from the list: nothing picked, confirming does nothing
  await h.answer('list_windows', { value: [zoom] });
  await h.run(() => document.getElementById('refresh-win').click());
  assert.deepEqual(await foot(h), { sel: '', ok: false });
  await h.run(() => document.getElementById('pick-ok').click());
  await h.page.keyboard.press('Enter');
  assert.equal(await h.count('choose_window'), 0);
});

test('Enter confirms only while the sheet is open and not from a text field', async (t) => {
  const h = await picker(t);
  await h.run(() => {
    const f = document.createElement('input');
    f.id = 'probe';
    document.body.appendChild(f);
  });
  await h.page.focus('#probe');
  await h.page.keyboard.press('Enter');
  assert.equal(await h.count('choose_window'), 0);
  await h.run(() => document.activeElement.blur());
  await h.page.keyboard.press('Enter');
  assert.equal(await h.count('choose_window'), 1);
  assert.equal(await h.shown('#picker'), false);
  await h.page.keyboard.press('Enter');
  assert.equal(await h.count('choose_window'), 1);
  // Enter on the focused confirm button sends one choice, not two
  await h.run(() => document.getElementById('pick').click());
  await h.page.focus('#pick-ok');
  await h.page.keyboard.press('Enter');
  assert.equal(await h.count('choose_window'), 2);
});

test('Escape, cancel and close hide the sheet and send nothing', async (t) => {
  const h = await picker(t);
  for (const how of ['Escape', 'pick-cancel', 'pick-close']) {
    await h.run(() => document.getElementById('pick').click());
    assert.equal(await h.shown('#picker'), true);
    if (how === 'Escape') await h.page.keyboard.press('Escape');
    else await h.run((id) => document.getElementById(id).click(), how);
    assert.equal(await h.shown('#picker'), false, how);
  }
  assert.equal(await h.count('choose_window'), 0);
});

test('a failed choice keeps the sheet open and the old label', async (t) => {
  const h = await picker(t, { list_windows: { value: [zoom] } });
  // Zoom chosen, then the automatic choice refused
  await h.click('#grid .win', 1);
  await h.click('#pick-ok');
  await h.answer('choose_window', { error: 'нет' });
  await h.click('#pick');
  await h.click('#grid .win', 0);
  await h.click('#pick-ok');
  assert.equal(await h.shown('#picker'), true);
  assert.equal(await rowLabel(h, 101), 'Zoom — Планёрка');
  assert.equal(await h.text('#err'), '');
});

test('no access to the windows shows its text and a button that asks for access', async (t) => {
  const h = await picker(t, { list_windows: { error: 'denied' } });
  assert.equal(await h.run(() => document.querySelectorAll('#grid .win').length), 0);
  assert.match(await h.text('#grid .pick-empty'), /^Нет доступа к окнам\./);
  await h.run(() => document.querySelector('#grid .pick-empty button').click());
  assert.deepEqual((await h.calls('screen_access')).map((c) => c.args), [{ openSettings: true }]);
  assert.equal(await h.text('#err'), '');
});

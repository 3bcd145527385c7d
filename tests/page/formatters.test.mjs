// The shared formatters: speaker colours, initials, durations, time stamps and dates.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, defaultSettings } from './support/harness.mjs';

after(closeBrowser);

test('speaker colours, initials, durations and time stamps', async (t) => {
  const h = await openPage(t, { answers: { get_settings: { hold: true } } });
  // Before the settings are known no name is the user's own.
  const before = await h.run(() => colorOf('Я'));
  const [read] = await h.held('get_settings');
  await h.release(read.id, { value: { ...defaultSettings, user_name: 'Анна' } });
  const got = await h.run(() => {
    const out = {};
    const names = ['abc', 'Анна', 'Иван Петров', '\u{1F600}', '', null, undefined, 'Я'];
    out.colors = names.map((n) => colorOf(n));
    out.initials = ['Иван Петров Сидоров', '', null, '   ', '  анна  мария', 'x'].map((n) => initials(n));
    out.hms = [0, 3725, 360000, 59.9].map((s) => hms(s));
    out.mmss = [65.9, 3725, 0, 3599].map((s) => mmss(s));
    out.ts = ['01:02:03', '2:05', '', null, undefined, '42', '1:2:3:4', 'a:05'].map((s) => tsSec(s));
    return out;
  });
  assert.equal(before, '#c7a6ff'); // 1071 mod 6 = 3, not the user's colour
  assert.deepEqual(got.colors, ['#8fb3ff', '#f5c46b', '#f2a0c4', '#f2a0c4', '#8c887c', '#8c887c', '#8c887c', '#c7a6ff']);
  assert.deepEqual(got.initials, ['ИП', '?', '?', '', 'АМ', 'X']);
  assert.deepEqual(got.hms, ['00:00:00', '01:02:05', '100:00:00', '00:00:59']);
  assert.deepEqual(got.mmss, ['01:05', '1:02:05', '00:00', '59:59']);
  assert.deepEqual(got.ts.slice(0, 7), [3723, 125, null, null, null, null, null]);
  assert.ok(Number.isNaN(got.ts[7]));
});

test('a colour is the name hashed modulo 2^32 over its UTF-16 units', async (t) => {
  // "Анна" stands with the user's own name out of the way.
  const h = await openPage(t, { answers: { get_settings: { value: { ...defaultSettings, user_name: 'someone else' } } } });
  const got = await h.run(() => ['Анна', 'Иван Петров'].map((n) => colorOf(n)));
  assert.deepEqual(got, ['#ff9d7a', '#f2a0c4']);
});

// A due date shows its own day in every time zone; other values come back as they are.
for (const timezone of ['Pacific/Kiritimati', 'America/Los_Angeles']) {
  test(`due dates and dates in ${timezone}`, async (t) => {
    const h = await openPage(t, { timezone });
    const ru = await h.run(() => [fmtDue('2024-03-05'), fmtDue('2024-3-5'), fmtDue('к пятнице'), fmtDue('2024-02-31'),
      fmtDue('2024-13-45'), fmtDue(null), fmtDate('2024-03-05T12:00:00Z')]);
    await h.pickLang('en');
    const en = await h.run(() => [fmtDue('2024-03-05'), fmtDate('2024-03-05T12:00:00Z', { month: 'long' })]);
    const got = { ru, en };
    assert.deepEqual(got.ru.slice(0, 6), ['5 мар.', '2024-3-5', 'к пятнице', '2024-02-31', '2024-13-45', null]);
    assert.equal(got.en[0], '5 Mar');
    // An instant is shown on the local date: noon UTC is already the 6th on Kiritimati.
    assert.equal(got.ru[6], timezone === 'Pacific/Kiritimati' ? '6 мар.' : '5 мар.');
    assert.equal(got.en[1], 'March');
  });
}

test('today is the local date, also just after midnight east of UTC', async (t) => {
  // 00:30 on 5 March in Moscow is still 4 March in UTC.
  const h = await openPage(t, { timezone: 'Europe/Moscow', clock: new Date('2024-03-04T21:30:00Z') });
  assert.equal(await h.run(() => today()), '2024-03-05');
  const west = await openPage(t, { timezone: 'America/New_York', clock: new Date('2024-03-05T03:30:00Z') });
  assert.equal(await west.run(() => today()), '2024-03-04');
});

test('el puts text as text and skips only null and undefined', async (t) => {
  const h = await openPage(t);
  const got = await h.run(() => [
    el('b', 'x', '<i>1</i>').outerHTML, el('span', '', 0).outerHTML, el('span', '', '').outerHTML,
    el('span', null, null).outerHTML, el('span', 'a b').className,
  ]);
  assert.deepEqual(got, ['<b class="x">&lt;i&gt;1&lt;/i&gt;</b>', '<span>0</span>', '<span></span>', '<span></span>', 'a b']);
});

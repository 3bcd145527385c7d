// The transcript view: paging, search marks, jumps, the Markdown file, copying, sharing, and a page
// that answers after another meeting was opened.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser } from './support/harness.mjs';
import { signedIn, openWith, meetingView, seg, action, fixture, fixtureText, servePages, segments } from './records.mjs';

after(closeBrowser);

const detail = fixture('meeting_detail').full;

async function openTranscript(h, d = detail) {
  await h.openTab('meetings');
  await openWith(h, d);
  await seg(h, 2);
}


const lines = (h) => h.run(() => [...document.querySelectorAll('#m-view .line .tx')].map((x) => x.textContent));

test('a long transcript comes page by page, each offset asked once', async (t) => {
  const segs = segments(420);
  const h = await signedIn(t, { answers: { meeting_transcript: { hold: true } } });
  await openTranscript(h);
  assert.equal(await h.text('#m-view .tx-list .empty'), 'Загружаю…');
  const offsets = await servePages(h, segs);
  assert.equal(await h.text('.tx-count'), '150 / 420');
  assert.equal((await lines(h)).length, 150);
  await h.run(() => document.querySelector('.more').click());
  offsets.push(...(await servePages(h, segs)));
  assert.equal(await h.text('.tx-count'), '300 / 420');
  await h.run(() => document.querySelector('.more').click());
  offsets.push(...(await servePages(h, segs)));
  assert.equal(await h.text('.tx-count'), '420');
  assert.equal(await h.run(() => document.querySelector('.more')), null);
  assert.deepEqual(offsets, [0, 150, 300]);
  // A redraw uses the cache.
  await seg(h, 0);
  await seg(h, 2);
  assert.equal(await h.count('meeting_transcript'), 3);
  assert.equal((await lines(h)).length, 420);
});

test('a search typed while a page loads joins that load', async (t) => {
  const segs = segments(420);
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z', answers: { meeting_transcript: { hold: true } } });
  await openTranscript(h);
  const offsets = await servePages(h, segs.slice(0, 150), { total: 420 });
  await h.run(() => document.querySelector('.more').click());
  await h.page.fill('.tx-tools input', 'реплика 41');
  await h.clock.runFor(300);
  offsets.push(...(await servePages(h, segs)));
  assert.deepEqual(offsets, [0, 150, 300]);
  assert.equal(await h.text('.tx-count'), 'найдено: 11');
  await h.page.fill('.tx-tools input', '');
  await h.clock.runFor(300);
  assert.equal(await h.text('.tx-count'), '420');
  assert.equal((await lines(h)).length, 420);
});

test('an empty page ends the transcript; no segments at all shows its text', async (t) => {
  const h = await signedIn(t, { answers: { meeting_transcript: { hold: true } } });
  await openTranscript(h);
  const segs = segments(420);
  let offsets = await servePages(h, segs, { emptyFrom: 150 });
  await h.run(() => document.querySelector('.more').click());
  offsets = offsets.concat(await servePages(h, segs, { emptyFrom: 150 }));
  assert.deepEqual(offsets, [0, 150]);
  assert.equal(await h.text('.tx-count'), '150');
  assert.equal(await h.run(() => document.querySelector('.more')), null);

  await openTranscript(h, { ...detail, id: 'm-empty' });
  await servePages(h, [], { total: 0 });
  assert.equal(await h.text('#m-view .tx-list .empty'), 'Расшифровки нет.');
  assert.equal(await h.text('.tx-count'), '');
});

// Answers every held transcript call with page(offset), until none is held; answers the offsets.
async function serveBy(h, page) {
  const offsets = [];
  for (let held; (held = await h.held('meeting_transcript')).length;) {
    for (const c of held) {
      offsets.push(c.args.offset);
      await h.release(c.id, { value: page(c.args.offset) });
    }
  }
  return offsets;
}

test('a search loads all pages only as far as the service is believed, and says when it stopped short', async (t) => {
  const cut = 'Расшифровка загружена не целиком: сервер сообщает о большем числе реплик';
  const segs = segments(420);
  const cases = [
    { name: 'a steady total', page: (o) => ({ total: 420, segments: segs.slice(o, o + 150) }),
      offsets: [0, 150, 300], loaded: 420, toast: '' },
    // Seen from a service: every page promised 300 more, and a search asked for pages without end.
    { name: 'a total that grows with every page', page: (o) => ({ total: o + 300, segments: segs.slice(o, o + 150) }),
      offsets: [0, 150], loaded: 300, toast: cut },
    { name: 'an empty page before the total', page: (o) => ({ total: 420, segments: o >= 150 ? [] : segs.slice(o, o + 150) }),
      offsets: [0, 150], loaded: 150, toast: cut },
    { name: 'a total that shrinks', page: (o) => ({ total: o ? 200 : 420, segments: segs.slice(o, o + 150) }),
      offsets: [0, 150], loaded: 300, toast: '' },
  ];
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z', answers: { meeting_transcript: { hold: true } } });
  for (const [i, c] of cases.entries()) {
    await openTranscript(h, { ...detail, id: 'grow-' + i });
    assert.equal(await h.run(() => document.querySelector('.tx-tools input').value), '', c.name);
    const offsets = await serveBy(h, c.page);
    await h.page.fill('.tx-tools input', 'реплика');
    await h.clock.runFor(300);
    offsets.push(...(await serveBy(h, c.page)));
    assert.deepEqual(offsets, c.offsets, c.name);
    assert.equal((await lines(h)).length, c.loaded, c.name);
    assert.equal(await h.text('.tx-count'), 'найдено: ' + c.loaded, c.name);
    assert.equal(await h.text('#err'), c.toast, c.name);
    // Said once: searching on asks nothing more and shows nothing new.
    await h.clock.runFor(6000);  // the toast's own time
    assert.equal(await h.text('#err'), '', c.name);
    await h.page.fill('.tx-tools input', 'реплика 1');
    await h.clock.runFor(300);
    assert.deepEqual(await h.held('meeting_transcript'), [], c.name);
    assert.equal(await h.text('#err'), '', c.name);
    // Without a search, the list shows what was loaded and offers no more.
    await h.page.fill('.tx-tools input', '');
    await h.clock.runFor(300);
    assert.equal(await h.text('.tx-count'), String(c.loaded), c.name);
    assert.equal(await h.run(() => document.querySelector('.more')), null, c.name);
  }
  // A jump (the quote at 05:10) loads every page the same way.
  assert.equal(await h.text('#err'), '');
  await openWith(h, { ...detail, id: 'grow-jump' });
  await h.click('.task .ts', 1);
  assert.deepEqual(await serveBy(h, cases[1].page), [0, 150]);
  assert.equal(await h.text('#err'), cut);
  assert.equal(await h.run(() => document.querySelectorAll('.line.flash').length), 1);
});

test('the notice of a transcript cut short still comes after a save or a search that was left before it', async (t) => {
  const cut = 'Расшифровка загружена не целиком: сервер сообщает о большем числе реплик';
  const segs = segments(420);
  // Every page promises 300 more than it starts at: loading stops short of the total.
  const grow = (o) => ({ total: o + 300, segments: segs.slice(o, o + 150) });
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z',
    answers: { meeting_transcript: { hold: true }, save_text: { value: '/home/u/Загрузки/x.md' } } });
  const search = async (text) => {
    await h.page.fill('.tx-tools input', text);
    await h.clock.runFor(300);
  };
  const cases = [
    { name: 'a save, then a search', steps: async () => {
      await action(h, 1);
      await serveBy(h, grow);
      assert.equal(await h.text('#err'), 'Сохранено: /home/u/Загрузки/x.md — расшифровка в файле не целиком');
      await h.clock.runFor(6000);
      await seg(h, 2);
      assert.equal(await h.text('#err'), '');
      await search('реплика');
    } },
    { name: 'a search left for the summary while its pages loaded, then the transcript again', steps: async () => {
      await seg(h, 2);
      await serveBy(h, grow);
      await search('реплика');
      await seg(h, 0);
      await serveBy(h, grow);
      assert.equal(await h.text('#err'), '');
      await seg(h, 2);  // drawn with the search still in its field
    } },
  ];
  await h.openTab('meetings');
  for (const [i, c] of cases.entries()) {
    await openWith(h, { ...detail, id: 'cut-' + i });
    await c.steps();
    assert.deepEqual(await h.held('meeting_transcript'), [], c.name);
    assert.equal(await h.text('#err'), cut, c.name);
    // and only once
    await h.clock.runFor(6000);
    await search('реплика 2');
    assert.equal(await h.text('#err'), '', c.name);
    await search('');
  }
});

test('a service that never runs out stops at 50,000 segments; the file says it is not whole', async (t) => {
  // The same 7,000 segments every time, and always more promised.
  const page = { total: 1e9, segments: segments(7000) };
  const h = await signedIn(t, { answers: { meeting_transcript: { value: page }, save_text: { value: '/home/u/Загрузки/x.md' } } });
  await h.openTab('meetings');
  await openWith(h, detail);
  await action(h, 1);
  assert.deepEqual((await h.calls('meeting_transcript')).map((c) => c.args.offset),
    [0, 7000, 14000, 21000, 28000, 35000, 42000, 49000]);
  const [call] = await h.calls('save_text');
  assert.equal(call.args.content.split('\n').filter((l) => l.startsWith('**[')).length, 50000);
  assert.equal(await h.text('#err'), 'Сохранено: /home/u/Загрузки/x.md — расшифровка в файле не целиком');
  assert.equal(await h.hasClass('#err', 'bad'), true);
  // A second save asks for nothing more, and the transcript view shows what the file holds.
  await action(h, 1);
  assert.equal(await h.count('meeting_transcript'), 8);
  await seg(h, 2);
  assert.equal(await h.text('.tx-count'), '50000');
  assert.equal(await h.count('meeting_transcript'), 8);
});

test('search marks hits on the original text, case-insensitively, without overlaps', async (t) => {
  const cases = [
    { text: 'abab', term: 'ab', count: 'найдено: 2', marks: ['ab', 'ab'] },
    { text: 'aaa', term: 'aa', count: 'найдено: 1', marks: ['aa'] },
    { text: 'Привет, МИР и мир', term: 'мир', count: 'найдено: 2', marks: ['МИР', 'мир'] },
    { text: 'ab ab ab', term: '  AB ', count: 'найдено: 3', marks: ['ab', 'ab', 'ab'] },
    { text: 'abc', term: 'x', count: 'не найдено', marks: [] },
    { text: 'abc', term: '   ', count: '1', marks: [] },
    // "İ" lowers to two units; the marks after it must not move.
    { text: 'İİ ab İ ab', term: 'ab', count: 'найдено: 2', marks: ['ab', 'ab'] },
    { text: 'Straße STRASSE', term: 'straße', count: 'найдено: 1', marks: ['Straße'] },
  ];
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z' });
  let n = 0;
  for (const c of cases) {
    await h.answer('meeting_transcript', { value: { total: 1, segments: [{ speaker: 'Олег', start: 0, end: 1, text: c.text }] } });
    await openTranscript(h, { ...detail, id: 'search-' + n++ });
    await h.page.fill('.tx-tools input', c.term);
    await h.clock.runFor(300);
    await h.settle();
    assert.equal(await h.text('.tx-count'), c.count, JSON.stringify(c));
    const got = await h.run(() => {
      const line = document.querySelector('#m-view .line .tx');
      return {
        text: line.textContent,
        marks: [...line.querySelectorAll('mark')].map((m) => m.textContent),
        kinds: [...line.childNodes].every((x) => x.nodeType === 3 || x.nodeName === 'MARK'),
      };
    });
    assert.equal(got.text, c.text, JSON.stringify(c));
    assert.deepEqual(got.marks, c.marks, JSON.stringify(c));
    assert.equal(got.kinds, true);
  }
  // The search text stays for the next meeting's transcript.
  await openTranscript(h, { ...detail, id: 'search-next' });
  assert.equal(await h.run(() => document.querySelector('.tx-tools input').value), 'straße');
});

test('a jump highlights the line at that second, clears the search, and ignores a time that is no number', async (t) => {
  const segs = [
    { speaker: 'Анна', start: 0, end: 5, text: 'первая' },
    { speaker: 'Олег', start: 10, end: 15, text: 'вторая' },
    { speaker: 'Анна', start: 20, end: 25, text: 'третья' },
  ];
  const cases = [
    { at: 12, flashed: 'вторая' },
    { at: 7, flashed: 'вторая' },
    { at: 0, flashed: 'первая' },
    { at: 15, flashed: 'вторая' },
    { at: 100, flashed: null },
  ];
  // Quotes of the summary's tasks carry the times; a timestamp that names no finite second (no colon,
  // no digits, too many digits) is no jump.
  const clock = (sec) => String(Math.floor(sec / 60)).padStart(2, '0') + ':' + String(sec % 60).padStart(2, '0');
  const nones = [['null', 'в начале'], ['NaN', 'a:b'], ['Infinity', '1e999:00']];
  const stamps = [...cases.map((c) => clock(c.at)), ...nones.map((n) => n[1])];
  const quoted = { ...detail, result: { ...detail.result,
    action_items: stamps.map((ts) => ({ owner: 'Анна', task: 'к ' + ts, quote: 'цитата', timestamp: ts })) } };
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z', answers: { meeting_transcript: { value: { total: 3, segments: segs } } } });
  await h.openTab('meetings');
  await openWith(h, quoted);
  for (const [i, c] of cases.entries()) {
    // a search typed in the transcript, then back to the summary
    await seg(h, 2);
    await h.page.fill('.tx-tools input', 'что-то');
    await seg(h, 0);
    await h.click('.task .ts', i);
    const flashed = await h.run(() => [...document.querySelectorAll('.line.flash .tx')].map((x) => x.textContent));
    assert.deepEqual(flashed, c.flashed ? [c.flashed] : [], JSON.stringify(c));
    assert.equal(await meetingView(h), 'tx', JSON.stringify(c));
    assert.equal(await h.run(() => document.querySelector('.tx-tools input').value), '');
  }
  await h.clock.runFor(2600);
  assert.equal(await h.run(() => document.querySelectorAll('.line.flash').length), 0);
  for (const [k, [none]] of nones.entries()) {
    await seg(h, 0);
    await h.click('.task .ts', cases.length + k);
    assert.equal(await meetingView(h), 'sum', none);
  }
  // A quote's timestamp jumps to its second.
  await h.answer('meeting_transcript', { value: { total: 1, segments: [{ speaker: 'Анна', start: 3700, end: 3730, text: 'я подготовлю релиз' }] } });
  await openWith(h, detail);
  await h.click('.task .ts', 0);
  assert.equal(await meetingView(h), 'tx');
  assert.deepEqual(await h.run(() => [...document.querySelectorAll('.line.flash .tx')].map((x) => x.textContent)), ['я подготовлю релиз']);
});

test('the saved Markdown file is exact; a transcript that fails to load leaves the summary alone in it', async (t) => {
  const weekly = fixture('weekly_sync');
  const { transcript, ...meeting } = weekly;
  const h = await signedIn(t, { settings: { ui_lang: 'en' },
    answers: { meeting_transcript: { value: transcript }, save_text: { value: '/home/u/Downloads/Weekly sync.md' } } });
  await h.openTab('meetings');
  await openWith(h, meeting);
  await action(h, 1);
  const [call] = await h.calls('save_text');
  assert.equal(call.args.name, 'Weekly sync');
  assert.equal(call.args.content, fixtureText('weekly_sync.md'));
  assert.equal(await h.text('#err'), 'Saved: /home/u/Downloads/Weekly sync.md');
  assert.equal(await h.hasClass('#err', 'bad'), false);

  // Refused at the first page, or after one page came: the file holds the summary and no transcript
  // heading, and the toast then names the transcript's failure.
  const full = fixtureText('weekly_sync.md');
  const summaryOnly = full.slice(0, full.indexOf('\n\n## ')) + '\n';
  const failures = [
    { name: 'first page', pages: [{ error: 'HTTP 502' }] },
    { name: 'second page', pages: [{ value: { total: 300, segments: segments(150) } }, { error: 'HTTP 502' }] },
  ];
  for (const [i, f] of failures.entries()) {
    await h.answer('meeting_transcript', f.pages);
    await openWith(h, { ...meeting, id: 'm-fail-' + i });
    await action(h, 1);
    const saved = await h.calls('save_text');
    assert.equal(saved.length, 2 + i, f.name);
    assert.equal(saved.at(-1).args.content, summaryOnly, f.name);
    assert.equal(await h.text('#err'), 'HTTP 502', f.name);
    assert.equal(await h.hasClass('#err', 'bad'), true, f.name);
  }
  // When the file itself cannot be written, that is what the toast says.
  await h.answer('meeting_transcript', { error: 'HTTP 502' });
  await h.answer('save_text', { error: 'No space left on device' });
  await openWith(h, { ...meeting, id: 'm-disk' });
  await action(h, 1);
  assert.equal(await h.text('#err'), 'No space left on device');
  await h.answer('save_text', { value: '/home/u/Downloads/Weekly sync.md' });

  // No title: the file is named "meeting", headed by the untitled text, and keeps every heading.
  await h.answer('meeting_transcript', { value: { total: 0, segments: [] } });
  await openWith(h, { ...meeting, id: 'm-untitled', title: '', result: { ...meeting.result, title: '' } });
  await action(h, 1);
  const untitled = (await h.calls('save_text')).at(-1).args;
  assert.equal(untitled.name, 'meeting');
  assert.equal(untitled.content, '# Untitled\n\nSummary\n• Release moved to Friday\n\nDecisions\n✔ Ship on Friday\n');
});

test('copy puts the plain summary on the clipboard and says so only when it worked', async (t) => {
  const expected = [
    'Планёрка по релизу', '',
    'Кратко', '• Релиз переносится на пятницу', '• Тесты в четверг', '',
    'С прошлой встречи', '• Закрыть баги (закрыто)', '• Согласовать бюджет (не прозвучало) — не успели',
    '• Нанять тестировщика (изменилось) — теперь двоих', '• Обновить план (обсудили)', '',
    'Решения', '✔ Выпускаем в пятницу', '',
    'Задачи', '— Анна Петрова — Подготовить релиз — 21 дек.', '— Олег — Написать тесты — до релиза', '— кто? — Разослать итоги — без срока', '',
    'Открытые вопросы', '? Кто дежурит в выходные?',
  ].join('\n');
  const cases = [
    { name: 'clipboard', clipboard: true, command: false, toast: 'Итог скопирован ✓', bad: false },
    { name: 'fallback', clipboard: false, command: true, toast: 'Итог скопирован ✓', bad: false },
    { name: 'both refused', clipboard: false, command: false, toast: 'Не удалось скопировать', bad: true },
  ];
  const h = await signedIn(t);
  await h.openTab('meetings');
  await openWith(h, detail);
  for (const c of cases) {
    await h.run(([clip, command]) => {
      window.copied = [];
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
        writeText: (text) => (clip ? (window.copied.push(['clipboard', text]), Promise.resolve()) : Promise.reject(new Error('denied'))),
      } });
      document.execCommand = (name) => {
        const area = document.querySelector('textarea.clip-area');
        if (command) window.copied.push([name, area.value.slice(area.selectionStart, area.selectionEnd)]);
        return command;
      };
    }, [c.clipboard, c.command]);
    await action(h, 0);
    const copied = await h.run(() => window.copied);
    assert.deepEqual(copied, c.clipboard ? [['clipboard', expected]] : c.command ? [['copy', expected]] : [], c.name);
    assert.equal(await h.text('#err'), c.toast, c.name);
    assert.equal(await h.hasClass('#err', 'bad'), c.bad, c.name);
    assert.equal(await h.run(() => document.querySelectorAll('textarea.clip-area').length), 0);
  }
  // Every list empty: the title alone.
  await openWith(h, { ...detail, result: { ...fixture('meeting_result').empty, title: 'Только заголовок' } });
  await h.run(() => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: (x) => ((window.copied = x), Promise.resolve()) } });
  });
  await action(h, 0);
  assert.equal(await h.run(() => window.copied), 'Только заголовок');
});

test('the share menu opens and closes, shares to the chosen chat, and leaves no watcher behind', async (t) => {
  const chats = [{ id: -100123, title: 'Команда', kind: 'group', auto_keywords: '' }, { id: 7, title: 'Релизы', kind: 'group', auto_keywords: '*' }];
  const h = await signedIn(t, { answers: { chats: { value: chats }, share_meeting: { value: {} } } });
  await h.openTab('meetings');
  await openWith(h, detail);
  const share = () => action(h, 2);
  const menus = () => h.run(() => document.querySelectorAll('.mv-actions .menu').length);
  await share();
  await h.page.waitForTimeout(10);
  assert.equal(await menus(), 1);
  assert.deepEqual(await h.run(() => [...document.querySelectorAll('.menu button')].map((b) => b.textContent)), ['Команда', 'Релизы']);
  await share();
  assert.equal(await menus(), 0);
  // A click outside closes it.
  await share();
  await h.page.waitForTimeout(10);
  await h.run(() => document.querySelector('.mv-title').click());
  assert.equal(await menus(), 0);
  // Choosing a chat closes it and shares this meeting to that chat alone.
  await share();
  await h.page.waitForTimeout(10);
  await h.run(() => document.querySelectorAll('.menu button')[0].click());
  assert.deepEqual((await h.calls('share_meeting')).map((c) => c.args), [{ id: 'm-1', chatIds: [-100123] }]);
  assert.equal(await h.text('#err'), 'Отправлено в «Команда» ✓');
  // A menu opened after those closings stays open under clicks inside it.
  await share();
  await h.page.waitForTimeout(10);
  await h.run(() => document.querySelector('.menu').click());
  assert.equal(await menus(), 1);
  await share();

  // A second press before the chats answer makes no second menu.
  await h.answer('chats', { hold: true });
  await share();
  await share();
  for (const held of await h.held('chats')) await h.release(held.id, { value: chats });
  await h.page.waitForTimeout(10);
  assert.equal(await menus(), 0);

  // No chats, or a failing list: the hint.
  for (const reply of [{ value: [] }, { error: 'нет связи' }]) {
    await h.answer('chats', reply);
    await share();
    assert.equal(await h.text('.menu .muted'), 'Добавьте бота в рабочий чат Telegram — он появится здесь. Подробнее в настройках.');
    await share();
  }
});

test('a transcript page that answers after another meeting was opened stays out of it', async (t) => {
  const h = await signedIn(t, { answers: { meeting_transcript: { hold: true } } });
  await openTranscript(h, { ...detail, id: 'A' });
  await openTranscript(h, { ...detail, id: 'B' });
  const held = await h.held('meeting_transcript');
  assert.deepEqual(held.map((c) => c.args), [{ id: 'A', offset: 0 }, { id: 'B', offset: 0 }]);
  await h.release(held[0].id, { value: { total: 1, segments: [{ speaker: 'Анна', start: 0, end: 1, text: 'из встречи A' }] } });
  assert.equal(await h.text('#m-view .tx-list .empty'), 'Загружаю…');
  await h.release(held[1].id, { value: { total: 2, segments: [{ speaker: 'Олег', start: 0, end: 1, text: 'из встречи B' }] } });
  assert.deepEqual(await lines(h), ['из встречи B']);
  assert.equal(await h.text('.tx-count'), '1 / 2');
  assert.deepEqual(h.errors, []);

  // A jump still loading in one meeting highlights nothing in the next one.
  await seg(h, 0);
  await h.click('.task .ts', 1);
  assert.deepEqual((await h.held('meeting_transcript')).map((c) => c.args), [{ id: 'B', offset: 1 }]);
  await openTranscript(h, { ...detail, id: 'C' });
  for (const c of await h.held('meeting_transcript')) {
    await h.release(c.id, { value: { total: 1, segments: [{ speaker: 'Олег', start: 0, end: 1, text: 'из ' + c.args.id }] } });
  }
  assert.deepEqual(await lines(h), ['из C']);
  assert.equal(await h.run(() => document.querySelectorAll('.line.flash').length), 0);
});

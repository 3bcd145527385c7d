// The recording pane on a fake clock: meters, info line, timer, the state edges and their reloads,
// the record button, the single-flight poll and the recent meetings.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, idleStatus } from './support/harness.mjs';

after(closeBrowser);

const account = { email: 'anna@example.test', name: 'Анна', telegram_linked: false, bot_username: 'corvanta_bot' };
const recording = (over) => ({ value: { ...idleStatus, state: 'recording', ...over } });
const status = (over) => ({ value: { ...idleStatus, ...over } });
const CLOCK = '2024-05-01T10:00:00Z';

async function signedIn(t, answers = {}) {
  return openPage(t, { clock: CLOCK, answers: { me: { value: account }, ...answers } });
}

// The next poll answers `reply`.
async function nextPoll(h, reply) {
  await h.answer('recording_state', reply);
  await h.clock.runFor(400);
  await h.settle();
}

// A bar's height as drawn, as a percentage of its row, once its transition has run to its end (however
// the page draws it; reading it writes nothing to the page).
const meterView = (h, key) => h.run((k) => {
  const bars = document.getElementById('bars-' + k);
  const row = bars.getBoundingClientRect().height;
  const pct = (i) => {
    for (const a of i.getAnimations()) a.finish();
    return Math.round(100 * i.getBoundingClientRect().height / row) + '%';
  };
  return {
    on: bars.classList.contains('on'),
    off: document.getElementById('m-' + k).classList.contains('off'),
    label: document.getElementById('m-' + k + '-s').textContent,
    heights: [...bars.children].map(pct),
  };
}, key);

const info = (h) => h.run(() => {
  const e = document.getElementById('rec-info');
  return { cls: e.className, text: e.textContent };
});

test('a meter colours its bars above 0.15 and draws each level as a bar height', async (t) => {
  const h = await signedIn(t);
  const rows = [
    { level: 0.15, on: false, label: 'тишина', height: '15%' },
    { level: 0.16, on: true, label: 'слышно', height: '16%' },
    { level: 0.05, on: false, label: 'тишина', height: '12%' },
    { level: 0.5, on: true, label: 'слышно', height: '50%' },
    { level: 1, on: true, label: 'слышно', height: '100%' },
    { level: 0, on: false, label: 'тишина', height: '12%' },
  ];
  for (const r of rows) {
    await nextPoll(h, recording({ level_mic: r.level, level_system: r.level }));
    for (const key of ['mic', 'sys']) {
      const m = await meterView(h, key);
      assert.equal(m.on, r.on, `${key} ${r.level}`);
      assert.equal(m.label, r.label, `${key} ${r.level}`);
      assert.equal(m.heights.length, 16);
      assert.equal(m.heights[15], r.height, `${key} ${r.level}`);
    }
  }
  // The bars hold the last 16 polls, newest at the right (a poll more or less repeats a level).
  const seen = (await meterView(h, 'mic')).heights.filter((v, i, all) => i === 0 || v !== all[i - 1]);
  assert.deepEqual(seen.slice(-6), ['15%', '16%', '12%', '50%', '100%', '12%']);
  // After the recording every poll feeds a stub and the labels go.
  await nextPoll(h, status({ level_mic: 0.9 }));
  const idle = await meterView(h, 'mic');
  assert.equal(idle.label, '');
  assert.equal(idle.on, false);
  assert.equal(idle.heights[15], '12%');
});

// A bar as drawn, in device pixels of a screenshot at 4 per CSS pixel: its height, and how far in from
// its sides the row one pixel inside each end starts (top, bottom). A 2-px radius sets those rows in
// by 2 px and more; a square end, or a radius squashed with the bar, by none.
async function barEnds(h, key, index) {
  const box = await h.run(([k, n]) => {
    const bar = document.getElementById('bars-' + k).children[n];
    for (const a of bar.getAnimations()) a.finish();
    const r = bar.getBoundingClientRect();
    return { x: r.x - 1, y: r.y - 1, width: r.width + 2, height: r.height + 2 };
  }, [key, index]);
  const png = await h.page.screenshot({ clip: box, scale: 'device', animations: 'disabled' });
  // Decoded on a blank page of its own: the page under test stays as it is.
  const blank = await h.context.newPage();
  try {
    return await blank.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const ctx = new OffscreenCanvas(img.width, img.height).getContext('2d');
      ctx.drawImage(img, 0, 0);
      const { data, width, height } = ctx.getImageData(0, 0, img.width, img.height);
      const at = (x, y) => [0, 1, 2].map((c) => data[4 * (y * width + x) + c]);
      const bg = at(0, 0);
      const mx = width >> 1, my = height >> 1;
      const ink = at(mx, my);
      const channel = [0, 1, 2].reduce((best, c) => (Math.abs(ink[c] - bg[c]) > Math.abs(ink[best] - bg[best]) ? c : best), 0);
      const isInk = (x, y) => (at(x, y)[channel] - bg[channel]) / (ink[channel] - bg[channel]) > 0.5;
      const inkWidth = (y) => { let n = 0; for (let x = 0; x < width; x++) n += isInk(x, y); return n; };
      let top = 0; while (top < my && !isInk(mx, top)) top++;
      let bottom = height - 1; while (bottom > my && !isInk(mx, bottom)) bottom--;
      const full = inkWidth(my);
      return {
        contrast: Math.abs(ink[channel] - bg[channel]),
        tall: bottom - top + 1,
        inset: [(full - inkWidth(top + 1)) / 2, (full - inkWidth(bottom - 1)) / 2],
      };
    }, png.toString('base64'));
  } finally {
    await blank.close();
  }
}

test('a level bar keeps its rounded ends at every height, the resting stub too', async (t) => {
  const h = await openPage(t, { clock: CLOCK, scale: 4, answers: { me: { value: account } } });
  const rows = [
    { name: 'at rest', reply: status({}), tall: 12 },
    { name: 'quiet while recording', reply: recording({ level_mic: 0.05 }), tall: 12 },
    { name: 'half', reply: recording({ level_mic: 0.5 }), tall: 52 },
    { name: 'loud', reply: recording({ level_mic: 1 }), tall: 104 },
  ];
  for (const r of rows) {
    await nextPoll(h, r.reply);
    const bar = await barEnds(h, 'mic', 15);
    const seen = `${r.name}: ${JSON.stringify(bar)}`;
    assert.ok(bar.contrast > 10, seen);
    // a 26-px row: the stub is 3.1 px high, 12 device pixels
    assert.ok(Math.abs(bar.tall - r.tall) <= 2, seen);
    for (const inset of bar.inset) assert.ok(inset >= 1.25, `${seen}: a flat end`);
  }
});

test('a track that is not recorded is marked off and warned about on the info line', async (t) => {
  const h = await signedIn(t);
  const warnSys = '⚠ Голоса собеседников не пишутся — системный звук не захватывается. Проверьте устройство вывода в настройках звука и начните запись заново.';
  const warnMic = '⚠ Ваш микрофон не пишется — проверьте, что микрофон подключён и не выключен в настройках звука.';
  const rows = [
    { sys: false, mic: true, text: warnSys, offSys: true, offMic: false },
    { sys: true, mic: false, text: warnMic, offSys: false, offMic: true },
    { sys: false, mic: false, text: warnSys + ' ' + warnMic, offSys: true, offMic: true },
    { sys: true, mic: true, text: '', offSys: false, offMic: false },
  ];
  for (const r of rows) {
    await nextPoll(h, recording({ system_ok: r.sys, mic_ok: r.mic, level_system: 0.9, level_mic: 0.9, note: '✓ старое' }));
    const sys = await meterView(h, 'sys');
    const mic = await meterView(h, 'mic');
    assert.equal(sys.off, r.offSys);
    assert.equal(mic.off, r.offMic);
    if (!r.sys) {
      assert.equal(sys.label, 'не пишется');
      assert.equal(sys.heights[15], '12%');
      assert.equal(sys.on, false);
    }
    assert.deepEqual(await info(h), { cls: r.text ? 'info warn' : 'info', text: r.text });
  }
  // No warning outside a recording.
  await nextPoll(h, status({ state: 'processing', system_ok: false, mic_ok: false }));
  assert.deepEqual(await info(h), { cls: 'info', text: '' });
  assert.equal((await meterView(h, 'sys')).off, false);
});

test('a track whose file refused its samples names the disk beside the tracks\' own warnings', async (t) => {
  const h = await signedIn(t);
  const texts = {
    ru: ['⚠ Голоса собеседников не пишутся — системный звук не захватывается. Проверьте устройство вывода в настройках звука и начните запись заново.',
      '⚠ Ваш микрофон не пишется — проверьте, что микрофон подключён и не выключен в настройках звука.'],
    en: ["⚠ Other participants aren't recorded — system sound isn't captured. Check the output device in Sound settings and start the recording again.",
      "⚠ Your microphone isn't recorded — check that it's connected and not muted in Sound settings."],
  };
  const disk = {
    ru: (e) => `⚠ Звук не записывается на диск: ${e}. Проверьте свободное место на диске.`,
    en: (e) => `⚠ Sound isn't being written to disk: ${e}. Check the free space on the disk.`,
  };
  const rows = [
    { lang: 'ru', sys: false, mic: true, err: 'No space left on device', warns: [0] },
    { lang: 'ru', sys: false, mic: false, err: 'File too large', warns: [0, 1] },
    { lang: 'en', sys: true, mic: false, err: 'No space left on device', warns: [1] },
    // the flags not lowered yet: the disk alone
    { lang: 'ru', sys: true, mic: true, err: 'No space left on device', warns: [] },
  ];
  for (const r of rows) {
    await h.pickLang(r.lang);
    await nextPoll(h, recording({ system_ok: r.sys, mic_ok: r.mic, write_error: r.err }));
    const text = [...r.warns.map((i) => texts[r.lang][i]), disk[r.lang](r.err)].join(' ');
    assert.deepEqual(await info(h), { cls: 'info warn', text }, JSON.stringify(r));
    assert.equal((await meterView(h, 'sys')).off, !r.sys);
    assert.equal((await meterView(h, 'mic')).off, !r.mic);
  }
  // Outside a recording the note speaks, as for any other warning.
  await nextPoll(h, status({ state: 'processing', write_error: 'File too large' }));
  assert.deepEqual(await info(h), { cls: 'info', text: '' });
});

test('the Linux warnings name the sound settings, not a permission', async (t) => {
  const h = await signedIn(t);
  const texts = await h.run(() => {
    const out = {};
    for (const l of ['ru', 'en']) out[l] = [L[l].warn_sys, L[l].warn_mic, L[l].pick_noaccess];
    return out;
  });
  assert.match(texts.ru[0], /^⚠ Голоса собеседников не пишутся — системный звук не захватывается\./);
  assert.match(texts.ru[1], /^⚠ Ваш микрофон не пишется — проверьте, что микрофон подключён/);
  assert.match(texts.ru[2], /^Нет доступа к окнам\./);
  assert.match(texts.en[0], /^⚠ Other participants aren't recorded — system sound isn't captured\./);
  assert.match(texts.en[1], /^⚠ Your microphone isn't recorded — check that it's connected/);
  assert.match(texts.en[2], /^No access to windows\./);
});

test('the status note shows outside a recording, marked by its first sign and in English where known', async (t) => {
  const h = await signedIn(t);
  const ready = '✓ Итог готовится — придёт через минуту';
  const stopFail = '⚠ Ошибка при остановке — запись сохранена и будет отправлена';
  const rows = [
    { lang: 'ru', st: { state: 'idle', note: ready }, cls: 'info ok', text: ready },
    { lang: 'ru', st: { state: 'processing', note: stopFail }, cls: 'info warn', text: stopFail },
    { lang: 'ru', st: { state: 'idle', note: 'просто текст' }, cls: 'info', text: 'просто текст' },
    { lang: 'ru', st: { state: 'recording', note: ready }, cls: 'info', text: '' },
    { lang: 'en', st: { state: 'idle', note: ready }, cls: 'info ok', text: '✓ Summary is being prepared — ready in about a minute' },
    { lang: 'en', st: { state: 'idle', note: '⚠ Нет связи с сервером — итог отправлю, как появится интернет' },
      cls: 'info warn', text: "⚠ No connection — the summary will be sent once you're online" },
    { lang: 'en', st: { state: 'idle', note: stopFail }, cls: 'info warn', text: stopFail },
    { lang: 'en', st: { state: 'idle', note: ready + '.' }, cls: 'info ok', text: ready + '.' },
  ];
  for (const r of rows) {
    await h.pickLang(r.lang);
    await nextPoll(h, status(r.st));
    assert.deepEqual(await info(h), { cls: r.cls, text: r.text }, JSON.stringify(r));
  }
});

test('the timer counts on from the last answer while the program does not answer', async (t) => {
  const h = await signedIn(t);
  await nextPoll(h, recording({ seconds: 3599 }));
  assert.equal(await h.text('#rec-time'), '00:59:59');
  await h.answer('recording_state', { hold: true });
  await h.clock.runFor(1200);
  assert.equal(await h.text('#rec-time'), '01:00:00');
  // One poll waits for its answer; the ticks meanwhile start no other.
  assert.equal((await h.held('recording_state')).length, 1);
  await h.clock.runFor(2000);
  assert.equal((await h.held('recording_state')).length, 1);
  const [held] = await h.held('recording_state');
  await h.release(held.id, status({}));
  assert.equal(await h.text('#rec-time'), '00:00:00');
  await h.answer('recording_state', status({}));
  const before = await h.count('recording_state');
  await h.clock.runFor(800);
  assert.equal(await h.count('recording_state'), before + 2);
});

test('the card, the body and the tab dot follow the state', async (t) => {
  const h = await signedIn(t);
  const card = () => h.run(() => ({
    chip: [document.getElementById('rec-chip').className, document.getElementById('rec-chip').textContent],
    live: [document.body, 'rec-card', 'rec-btn'].map((e) => (typeof e === 'string' ? document.getElementById(e) : e).classList.contains('live')),
    dot: !document.getElementById('tab-live').classList.contains('hidden'),
    disabled: document.getElementById('rec-btn').disabled,
    hint: document.getElementById('rec-hint').textContent,
  }));
  await nextPoll(h, recording({ seconds: 5 }));
  const live = await card();
  assert.deepEqual(live.chip, ['chip live', '● Идёт запись']);
  assert.deepEqual(live.live, [true, true, true]);
  assert.equal(live.dot, true);
  assert.equal(live.disabled, false);
  assert.match(live.hint, /^Текст уходит на сервер/);
  await nextPoll(h, status({ state: 'processing' }));
  const proc = await card();
  assert.deepEqual(proc.chip, ['chip', 'Отправляю итог…']);
  assert.deepEqual(proc.live, [false, false, false]);
  assert.equal(proc.dot, false);
  assert.equal(proc.disabled, true);
  assert.equal(proc.hint, 'Досылаю последние секунды…');
  assert.equal(await h.text('#rec-time'), '00:00:00');
  await nextPoll(h, status({}));
  assert.deepEqual((await card()).chip, ['chip', 'Готово к записи']);
  assert.equal((await card()).disabled, false);
});

// The calls of `cmd` made after the first `from` calls of all, each with its page-clock time.
const sentSince = async (h, cmd, from) => (await h.calls()).slice(from).filter((c) => c.cmd === cmd);

test('the recording edge loads the follow-ups 3 s and 35 s later; processing is no edge', async (t) => {
  const h = await signedIn(t);
  let from = (await h.calls()).length;
  await nextPoll(h, recording({}));
  const edge = await h.run(() => Date.now());
  await h.clock.runFor(36000);
  const times = (await sentSince(h, 'followups', from)).map((c) => c.at - edge);
  // the two edge loads, plus whatever the 20 s timer added in between
  const edgeLoads = times.filter((d) => Math.abs(d - 3000) <= 400 || Math.abs(d - 35000) <= 400);
  assert.equal(edgeLoads.length, 2, JSON.stringify(times));
  assert.equal(times.length - edgeLoads.length, 1, JSON.stringify(times));  // the 20 s timer once
  from = (await h.calls()).length;
  await nextPoll(h, status({ state: 'processing' }));
  await h.clock.runFor(5000);
  assert.deepEqual(await sentSince(h, 'followups', from), []);
  assert.deepEqual(await sentSince(h, 'all_tasks', from), []);
});

test('the idle edge hides the follow-ups at once and reloads the lists 3 s, 45 s and 90 s later', async (t) => {
  // No task list ever arrives: a load that is not quiet would tell its failure on this tab.
  const h = await signedIn(t, { all_tasks: { error: 'HTTP 500' },
    followups: { value: { previous: { title: 'Планёрка', started_at: CLOCK }, items: [{ kind: 'task', text: 'Отчёт' }] } } });
  await nextPoll(h, recording({}));
  await h.clock.runFor(3000);
  assert.equal(await h.shown('#fu-box'), true);
  await nextPoll(h, status({ state: 'processing' }));
  const from = (await h.calls()).length;
  await nextPoll(h, status({}));
  const edge = await h.run(() => Date.now());
  assert.deepEqual([await h.shown('#fu-box'), await h.shown('#recent-box')], [false, true]);
  const recentBefore = await h.count('recent_meetings');
  // each load's toast would still show 400 ms or 1 s after it
  await h.clock.runFor(3400);
  assert.equal(await h.text('#err'), '');
  await h.clock.runFor(42600);
  assert.equal(await h.text('#err'), '');
  await h.openTab('meetings');
  await h.clock.runFor(45000);
  assert.equal(await h.text('#err'), '');
  const tasks = (await sentSince(h, 'all_tasks', from)).map((c) => c.at - edge);
  assert.equal(tasks.length, 3, JSON.stringify(tasks));
  for (const [i, ms] of [3000, 45000, 90000].entries()) {
    assert.ok(Math.abs(tasks[i] - ms) <= 400, JSON.stringify(tasks));
  }
  // The meetings list only when its tab is open at that moment: the 90 s load.
  const meetings = (await sentSince(h, 'meetings_list', from)).map((c) => c.at - edge);
  const atMarks = [3000, 45000, 90000].filter((ms) => meetings.some((d) => Math.abs(d - ms) <= 400));
  assert.deepEqual(atMarks, [90000], JSON.stringify(meetings));
  // recent: the three edge loads and the 30 s timer's three ticks
  assert.equal(await h.count('recent_meetings') - recentBefore, 6);
});

test('a window opened during a recording treats the first answer as the recording edge', async (t) => {
  const h = await signedIn(t, { recording_state: recording({ seconds: 100 }), followups: { value: { previous: null, items: [] } } });
  await h.clock.runFor(3500);
  assert.ok(await h.count('followups') >= 1);
  assert.equal(await h.shown('#rec-topic'), true);
});

test('the record button stays disabled until its command has answered and the state is read again', async (t) => {
  const h = await signedIn(t, { start_recording_cmd: { hold: true }, stop_recording_cmd: { hold: true } });
  await h.run(() => document.getElementById('rec-btn').click());
  assert.equal(await h.run(() => document.getElementById('rec-btn').disabled), true);
  await h.clock.runFor(2000);
  assert.equal(await h.run(() => document.getElementById('rec-btn').disabled), true);
  await h.run(() => document.getElementById('rec-btn').click());  // no second command
  assert.equal(await h.count('start_recording_cmd'), 1);
  await h.answer('recording_state', recording({}));
  const [held] = await h.held('start_recording_cmd');
  await h.release(held.id, { value: null });
  await h.clock.runFor(0);
  await h.settle();
  assert.equal(await h.run(() => document.getElementById('rec-btn').disabled), false);
  assert.equal(await h.hasClass('#rec-btn', 'live'), true);
  // The last polled state picks the command: now a stop, whose failure shows in the toast.
  await h.run(() => document.getElementById('rec-btn').click());
  assert.equal(await h.count('stop_recording_cmd'), 1);
  assert.equal(await h.count('start_recording_cmd'), 1);
  await h.answer('recording_state', status({ note: '⚠ Ошибка при остановке — запись сохранена и будет отправлена' }));
  const [stop] = await h.held('stop_recording_cmd');
  await h.release(stop.id, { error: 'ошибка остановки: устройство пропало' });
  await h.settle();
  assert.equal(await h.text('#err'), 'ошибка остановки: устройство пропало');
  assert.equal(await h.hasClass('#err', 'bad'), true);
  assert.equal(await h.hasClass('#rec-btn', 'live'), false);
  assert.equal((await info(h)).cls, 'info warn');
});

test("the button's extra poll waits behind a poll in flight", async (t) => {
  const h = await signedIn(t);
  await h.answer('recording_state', { hold: true });
  await h.clock.runFor(400);
  assert.equal((await h.held('recording_state')).length, 1);
  const calls = await h.count('recording_state');
  await h.run(() => document.getElementById('rec-btn').click());
  await h.settle();
  assert.equal(await h.count('start_recording_cmd'), 1);
  assert.equal(await h.count('recording_state'), calls);
  assert.equal(await h.run(() => document.getElementById('rec-btn').disabled), true);
  await h.answer('recording_state', recording({}));
  const [held] = await h.held('recording_state');
  await h.release(held.id, status({}));
  await h.settle();
  // the queued poll followed at once and saw the recording
  assert.equal(await h.count('recording_state'), calls + 1);
  assert.equal(await h.hasClass('#rec-btn', 'live'), true);
  assert.equal(await h.run(() => document.getElementById('rec-btn').disabled), false);
});

const rows = (n) => Array.from({ length: n }, (_, i) => ({ id: 'm' + i, title: 'Встреча ' + i, status: 'done', started_at: '2024-04-0' + ((i % 9) + 1) + 'T10:00:00Z' }));

// Every change the page makes to its document from now on: a MutationObserver over the whole page.
const watchWrites = (h) => h.run(() => {
  if (window.__watch) window.__watch.disconnect();
  window.__written = [];
  window.__watch = new MutationObserver((records) => window.__written.push(...records));
  window.__watch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
});
const writes = (h) => h.run(() => [...window.__written, ...window.__watch.takeRecords()].map((r) =>
  (r.target.id || r.target.parentElement?.id || r.target.nodeName) + ' ' + r.type + (r.attributeName ? ' ' + r.attributeName : '')));

test('polls and ticks whose answer changes nothing write nothing to the page', async (t) => {
  const h = await signedIn(t, { recent_meetings: { value: rows(3) } });
  const cases = [
    { name: 'idle', reply: status({}) },
    { name: 'idle with a note', reply: status({ note: '✓ Итог готовится — придёт через минуту' }) },
    { name: 'processing', reply: status({ state: 'processing', note: '⚠ Нет связи с сервером — итог отправлю, как появится интернет' }) },
    { name: 'recording, both tracks heard', reply: recording({ seconds: 65, level_mic: 0.5, level_system: 0.31 }) },
    { name: 'recording, quiet', reply: recording({ seconds: 65, level_mic: 0.1, level_system: 0 }) },
    { name: 'recording, a track not written', reply: recording({ seconds: 65, level_mic: 0.7, system_ok: false }) },
    { name: 'idle again', reply: status({}) },
  ];
  for (const c of cases) {
    // 17 polls: the bars fill with this answer's levels and the edges have passed
    await h.answer('recording_state', c.reply);
    await h.clock.runFor(17 * 400);
    await h.settle();
    await watchWrites(h);
    await h.clock.runFor(10 * 400);
    await h.settle();
    assert.deepEqual(await writes(h), [], c.name);
  }
  // The page still draws what does change: a new level, then the timer's next second.
  await h.answer('recording_state', recording({ seconds: 65, level_mic: 0.9 }));
  await h.clock.runFor(17 * 400);
  await h.settle();
  await watchWrites(h);
  await h.answer('recording_state', recording({ seconds: 66, level_mic: 0.1 }));
  await h.clock.runFor(400);
  await h.settle();
  const seen = new Set(await writes(h));
  for (const w of ['rec-time childList', 'bars-mic attributes style', 'bars-mic attributes class', 'm-mic-s childList']) {
    assert.ok(seen.has(w), [...seen].join(', '));
  }
  assert.deepEqual(await meterView(h, 'mic'), { on: false, off: false, label: 'тишина', heights: [...new Array(15).fill('90%'), '12%'] });

  // The recent list: an equal answer is not drawn again; a list emptied meanwhile (a sign-out) is.
  await h.answer('recording_state', status({}));
  await h.clock.runFor(20 * 400);
  const calls = await h.count('recent_meetings');
  await watchWrites(h);
  await h.clock.runFor(30000);
  await h.settle();
  assert.ok(await h.count('recent_meetings') > calls);  // the 30 s tick, and the reloads after the stop
  assert.deepEqual(await writes(h), []);
  await h.run(() => document.getElementById('recent').replaceChildren());
  await h.clock.runFor(30000);
  await h.settle();
  assert.equal(await h.run(() => document.querySelectorAll('#recent .mt').length), 3);
  await h.answer('recent_meetings', { value: rows(2) });
  await h.clock.runFor(30000);
  await h.settle();
  assert.equal(await h.run(() => document.querySelectorAll('#recent .mt').length), 2);
});

test('the recent list shows 6 of 8 meetings, opens one on click, and says so when there are none', async (t) => {
  const h = await signedIn(t, { recent_meetings: { value: rows(8) } });
  const titles = await h.run(() => [...document.querySelectorAll('#recent .mt')].map((b) => b.querySelector('b').textContent));
  assert.deepEqual(titles, rows(6).map((m) => m.title));
  await h.click('#recent .mt', 2);
  assert.deepEqual((await h.calls('meeting_detail')).map((c) => c.args), [{ id: 'm2' }]);
  assert.equal(await h.shownTab(), 'meetings');
  await h.openTab('rec');
  await h.answer('recent_meetings', { value: [] });
  await h.clock.runFor(30000);
  assert.equal(await h.text('#recent .empty'), 'Пока нет встреч — нажмите запись на ближайшем созвоне.');
  // a failed reload keeps what is shown
  await h.answer('recent_meetings', { error: 'сеть' });
  await h.clock.runFor(30000);
  assert.equal(await h.text('#recent .empty'), 'Пока нет встреч — нажмите запись на ближайшем созвоне.');
  await h.click('#all-meetings');
  assert.equal(await h.shownTab(), 'meetings');
});

test('without an account the recent list asks nothing', async (t) => {
  const h = await openPage(t, { clock: CLOCK });
  await h.clock.runFor(65000);
  assert.equal(await h.count('recent_meetings'), 0);
  assert.equal(await h.run(() => document.getElementById('recent').children.length), 0);
});

test('a hanging service gets one recent-meetings call at a time from the timer; the newest answer wins', async (t) => {
  const h = await signedIn(t, { recent_meetings: { hold: true } });
  const first = await h.count('recent_meetings');
  await h.clock.runFor(95000);
  // the 30 s ticks found a call still out and sent nothing
  assert.equal(await h.count('recent_meetings'), first);
  // a reload of the program's (a summary became ready) overlaps it: the older answer, arriving
  // last, is dropped
  await h.emit('summary-ready', null);
  const held = await h.held('recent_meetings');
  await h.release(held[held.length - 1].id, { value: rows(1) });
  await h.release(held[0].id, { value: rows(3) });
  assert.equal(await h.run(() => document.querySelectorAll('#recent .mt').length), 1);
});

test('the window row stays hidden unless the program offers a choice', async (t) => {
  const h = await signedIn(t);
  await nextPoll(h, status({ window_id: 7 }));
  assert.equal(await h.shown('#win-row'), false);
  await nextPoll(h, status({ can_pick_window: true, window_id: null }));
  assert.equal(await h.shown('#win-row'), true);
  assert.equal(await h.text('#win-name'), 'автоматически');
  await nextPoll(h, status({ can_pick_window: true, window_id: 7 }));
  assert.equal(await h.text('#win-name'), 'выбранное окно');
  // the window chosen in the picker names the row
  await h.answer('list_windows', { value: [{ id: 7, app: 'Zoom', title: 'Планёрка', on_screen: true, suggested: true }] });
  await h.click('#pick');
  await h.click('#grid .win', 1);
  await h.click('#pick-ok');
  await nextPoll(h, status({ can_pick_window: true, window_id: 7 }));
  assert.equal(await h.text('#win-name'), 'Zoom — Планёрка');
});

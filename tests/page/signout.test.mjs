// A sign-out is a boundary every answer respects: for each load of the account's data, its answer is
// held across a sign-out and the next account's sign-in, then comes in late; the screen shows only
// the next account.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, idleStatus } from './support/harness.mjs';
import { signedIn, openWith, openReady, seg, fixture } from './records.mjs';

after(closeBrowser);

const rows = fixture('meeting_row');
const details = fixture('meeting_detail');
const entry = fixture('task_entry');

const anna = { email: 'anna@example.test', name: 'Анна Петрова', telegram_linked: true, bot_username: 'corvanta_bot' };
const boris = { email: 'boris@example.test', name: 'Борис', telegram_linked: false, bot_username: 'corvanta_bot' };

const annaMeeting = { ...rows.full, id: 'm-a', title: 'Планёрка Анны', series_id: 's-a', series_name: 'Тема Анны' };
const borisMeeting = { ...rows.full, id: 'm-b', title: 'Встреча Бориса', series_id: null, series_name: null, summary: null, tasks: 0 };
const annaDetail = { ...details.full, id: 'm-a', title: 'Планёрка Анны', series_id: 's-a', series_name: 'Тема Анны' };
const borisDetail = { ...details.full, id: 'm-b', title: 'Встреча Бориса', series_id: null, series_name: null };
const annaTopics = [{ id: 's-a', name: 'Тема Анны', count: 1 }];
const annaTask = { ...entry.full, meeting_id: 'm-a', idx: 0, task: 'Задача Анны', due_date: '2026-12-01' };
const annaChat = { id: 1, title: 'Чат Анны', kind: 'group', auto_keywords: '*' };
const borisChat = { id: 2, title: 'Чат Бориса', kind: 'group', auto_keywords: '' };
const lines = (who, from, n) => Array.from({ length: n }, (_, i) =>
  ({ speaker: who, start: (from + i) * 10, end: (from + i) * 10 + 5, text: 'реплика ' + who + ' ' + (from + i) }));
const recording = { value: { ...idleStatus, state: 'recording', seconds: 10 } };
const annaPrevious = { title: 'Прошлая встреча Анны', started_at: '2026-12-10T09:00:00Z' };
const annaItems = [{ kind: 'task', text: 'Отчёт Анны', owner: 'Анна', due: null, discussed: false }];
const none = ['➕ Новая тема…', '— Без темы'];

// What the user sees of the account's data, wherever it stands.
const screen = (h) => h.run(() => {
  const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
  const shown = (id) => !document.getElementById(id).closest('.hidden');
  const picker = (id) => (shown(id)
    ? { label: document.getElementById(id + '-name').textContent, options: texts('#' + id + '-sel option') }
    : null);
  const search = document.querySelector('#m-view .tx-tools input');
  return {
    search: document.getElementById('m-search').value,
    meetings: texts('#m-items .mt b'),
    chips: texts('#m-topics button'),
    view: document.querySelector('#m-view .mv-title, #m-view .m-empty b, #m-view .empty')?.textContent ?? null,
    meetingTopic: document.getElementById('mv-topic') ? picker('mv-topic') : null,
    lines: texts('#m-view .line .tx'),
    txSearch: search ? search.value : null,
    tasks: texts('#t-list .tt'),
    tasksEmpty: texts('#t-list > .empty'),
    badge: shown('tasks-n') ? document.getElementById('tasks-n').textContent : null,
    recent: texts('#recent .mt b'),
    followups: shown('fu-box') ? document.getElementById('fu-box').textContent : null,
    recTopic: picker('rec-topic'),
    chats: texts('#chats .chat b'),
    toast: document.getElementById('err').textContent,
    opened: window.__standIn.calls.filter((c) => c.cmd === 'open_url').map((c) => c.args.url),
  };
});

// Each load: what Anna's page does to send it (its answer held), what Boris does after his sign-in,
// Anna's late answer, and what the screen then shows of the two.
const loads = [
  {
    name: 'the meetings list, with a search typed for it',
    anna: { meetings_list: { hold: true } },
    start: async (h) => {
      await h.openTab('meetings');
      await h.type('#m-search', 'Анн');
    },
    hold: 'meetings_list',
    boris: { meetings_list: { value: [borisMeeting] } },
    then: (h) => h.openTab('meetings'),
    late: { value: [annaMeeting] },
    want: { search: '', meetings: ['Встреча Бориса'], chips: [] },
  },
  {
    name: 'the topics of the meetings list',
    anna: { meetings_list: { value: [annaMeeting] }, topics: { hold: true } },
    start: (h) => h.openTab('meetings'),
    hold: 'topics',
    boris: { meetings_list: { value: [borisMeeting] } },
    then: (h) => h.openTab('meetings'),
    late: { value: annaTopics },
    want: { meetings: ['Встреча Бориса'], chips: [] },
  },
  {
    name: 'a meeting\'s detail',
    anna: { meeting_detail: { hold: true } },
    start: async (h) => {
      await h.openTab('meetings');
      await openReady(h, 'm-a');
    },
    hold: 'meeting_detail',
    boris: { meetings_list: { value: [borisMeeting] } },
    then: (h) => h.openTab('meetings'),
    late: { value: annaDetail },
    want: { meetings: ['Встреча Бориса'], view: 'Выберите встречу', lines: [] },
  },
  {
    name: 'the topics of the open meeting\'s picker',
    anna: { meeting_detail: { value: annaDetail } },
    start: async (h) => {
      await h.openTab('meetings');
      await h.answer('topics', { hold: true });
      await openReady(h, 'm-a');
    },
    hold: 'topics',
    boris: { meetings_list: { value: [borisMeeting] }, meeting_detail: { value: borisDetail } },
    then: async (h) => {
      await h.openTab('meetings');
      await openReady(h, 'm-b');
    },
    late: { value: annaTopics },
    want: { view: 'Встреча Бориса', chips: [], meetingTopic: { label: '📂 Без темы ▾', options: none } },
  },
  {
    name: 'a transcript page, with the search typed in the transcript',
    anna: {
      meeting_detail: { value: annaDetail },
      meeting_transcript: [{ value: { total: 300, segments: lines('Анна', 0, 150) } }, { hold: true }],
    },
    start: async (h) => {
      await h.openTab('meetings');
      await openReady(h, 'm-a');
      await seg(h, 2);
      // the search loads every page: the second one is held
      await h.type('#m-view .tx-tools input', 'анна');
      await h.clock.runFor(250);
    },
    hold: 'meeting_transcript',
    boris: {
      meeting_detail: { value: borisDetail },
      meeting_transcript: { value: { total: 1, segments: [{ speaker: 'Борис', start: 0, end: 5, text: 'Привет' }] } },
    },
    then: async (h) => {
      await h.openTab('meetings');
      await openWith(h, borisDetail);
      await seg(h, 2);
    },
    late: { value: { total: 300, segments: lines('Анна', 150, 150) } },
    want: { view: 'Встреча Бориса', lines: ['Привет'], txSearch: '', toast: '' },
  },
  {
    name: 'a transcript page asked for by "Показать дальше", refused late',
    anna: {
      meeting_detail: { value: annaDetail },
      meeting_transcript: [{ value: { total: 300, segments: lines('Анна', 0, 150) } }, { hold: true }],
    },
    start: async (h) => {
      await h.openTab('meetings');
      await openReady(h, 'm-a');
      await seg(h, 2);
      await h.click('#m-view .more');
    },
    hold: 'meeting_transcript',
    boris: {},
    then: (h) => h.openTab('meetings'),
    late: { error: 'HTTP 500' },
    want: { view: 'Выберите встречу', lines: [], toast: '' },
  },
  {
    name: 'the tasks, their badge, and the next account\'s failed first load',
    anna: { all_tasks: { hold: true } },
    start: (h) => h.openTab('tasks'),
    hold: 'all_tasks',
    // Boris's quiet load at sign-in fails on the open tasks tab: it is told
    boris: { all_tasks: { error: 'HTTP 502' } },
    then: async (h) => {
      assert.equal(await h.text('#err'), 'HTTP 502');
      await h.clock.runFor(6000);
    },
    late: { value: [annaTask] },
    // and still told at his next look, since nothing of his has come
    after: (h) => h.openTab('tasks'),
    want: { tasks: [], tasksEmpty: [], badge: null, toast: 'HTTP 502' },
  },
  {
    name: 'the recent meetings',
    anna: { recent_meetings: { hold: true } },
    start: async () => {},
    hold: 'recent_meetings',
    boris: { recent_meetings: { value: [borisMeeting] } },
    then: async () => {},
    late: { value: [annaMeeting] },
    want: { recent: ['Встреча Бориса'] },
  },
  {
    name: 'the follow-ups of the recording',
    anna: { recording_state: recording, followups: [{ value: { previous: annaPrevious, items: annaItems } }, { hold: true }] },
    start: async (h) => {
      await h.clock.runFor(3000);  // the first load after the recording began
      assert.match(await h.text('#fu-box'), /Прошлая встреча Анны/);
      await h.pickLang('ru');      // a reload at once
    },
    hold: 'followups',
    // signed out while the service is unreachable: the main view stays until a retry answers
    offline: { followups: null, recTopic: null },
    // Boris's own reload, at his sign-in, is slow: until it answers the side panel is his recent list
    boris: { followups: { hold: true }, recent_meetings: { value: [borisMeeting] } },
    then: async () => {},
    late: { value: { previous: annaPrevious, items: annaItems, series: { id: 's-a', name: 'Тема Анны' } } },
    // (the recording's own picker names no topic: nothing of Anna's, and Boris's reload is still out)
    want: { followups: null, recTopic: { label: '📂 Без темы ▾', options: none }, recent: ['Встреча Бориса'] },
  },
  {
    name: 'the topics of the recording\'s picker',
    anna: { recording_state: recording, followups: { value: { previous: null, items: [], series: { id: 's-a', name: 'Тема Анны' } } },
      topics: { hold: true } },
    start: async (h) => {
      await h.clock.runFor(3000);
      assert.equal(await h.text('#rec-topic-name'), '📂 Тема Анны ▾');
    },
    hold: 'topics',
    offline: { recTopic: null },
    boris: { followups: { hold: true }, topics: { value: [{ id: 's-b', name: 'Тема Бориса', count: 2 }] } },
    then: async () => {},
    late: { value: annaTopics },
    // no topic of Anna's while Boris's reload is on its way
    want: { followups: null, recTopic: { label: '📂 Без темы ▾', options: none } },
  },
  {
    name: 'the chats of the settings dialog',
    anna: { chats: { hold: true } },
    start: (h) => h.click('#open-settings'),
    hold: 'chats',
    boris: { chats: { value: [borisChat] } },
    then: (h) => h.click('#open-settings'),
    late: { value: [annaChat] },
    want: { chats: ['Чат Бориса'] },
  },
  {
    name: 'the Telegram link asked for in the settings dialog',
    anna: { telegram_link: { hold: true } },
    start: async (h) => {
      await h.click('#open-settings');
      await h.click('#tg-link');
    },
    hold: 'telegram_link',
    boris: {},
    then: (h) => h.click('#open-settings'),
    late: { value: 'https://t.me/corvanta_bot?start=anna-secret' },
    want: { opened: [], toast: '' },
  },
];

// Between the sign-out and the next sign-in the program refuses every call made under the account.
const refused = { error: 'Нужно войти в аккаунт' };
const fresh = {
  meetings_list: { value: [] }, topics: { value: [] }, meeting_detail: { value: null },
  meeting_transcript: { value: { total: 0, segments: [] } }, all_tasks: { value: [] }, recent_meetings: { value: [] },
  chats: { value: [] }, followups: { value: { previous: null, items: [] } },
};
const picked = (seen, want) => Object.fromEntries(Object.keys(want).map((k) => [k, seen[k]]));

test('an answer for the account before a sign-out never reaches the next account\'s screen', async (t) => {
  for (const load of loads) {
    await t.test(load.name, async (t) => {
      const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z', answers: { me: { value: anna }, ...load.anna } });
      await h.clock.runFor(400);  // the first poll
      await load.start(h);
      for (const cmd of Object.keys(fresh)) await h.answer(cmd, refused);
      await h.answer('me', load.offline ? { error: 'сеть недоступна' } : { value: null });
      await h.signOut();
      const held = await h.held(load.hold);
      assert.notEqual(held.length, 0, 'nothing of Anna\'s is on its way');
      if (load.offline) {
        // The account read after the sign-out failed: the main view stays, offline, until a retry answers.
        assert.deepEqual(picked(await screen(h), load.offline), load.offline, 'offline after the sign-out');
        await h.answer('me', { value: null });
        await h.clock.runFor(5000);
      }
      for (const [cmd, reply] of Object.entries({ ...fresh, ...load.boris })) await h.answer(cmd, reply);
      await h.answer('me', { value: boris });
      await h.signIn();
      await load.then(h);
      for (const c of held) await h.release(c.id, load.late);
      if (load.after) await load.after(h);
      assert.deepEqual(picked(await screen(h), load.want), load.want);
    });
  }
});

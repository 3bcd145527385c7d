// Shared pieces of the meetings, transcript and tasks tests: the record fixtures and a signed-in page.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, defaultSettings } from './support/harness.mjs';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');

// A record kind's fixture: { full, missing, null, empty }, or another file of the folder.
export function fixture(name) {
  return JSON.parse(readFileSync(path.join(dir, name + '.json'), 'utf8'));
}

export function fixtureText(name) {
  return readFileSync(path.join(dir, name), 'utf8');
}

export const account = { email: 'anna@example.test', name: 'Анна Петрова', telegram_linked: true, bot_username: 'corvanta_bot' };

// A signed-in page; `answers` and `settings` go over the defaults.
export async function signedIn(t, { answers = {}, settings = {}, ...opts } = {}) {
  const h = await openPage(t, {
    ...opts,
    answers: { get_settings: { value: { ...defaultSettings, ...settings } }, me: { value: account }, ...answers },
  });
  return h;
}

// The program hands the page a meeting whose summary is ready, as after a notification: the next
// look (the window gaining the focus) takes the id once and opens that meeting on the meetings tab.
// Opens any id, whether the list shows it or not.
export async function openReady(h, id) {
  await h.answer('take_ready', [{ value: id }, { value: null }]);
  await h.focusWindow();
}

// Opens a meeting with the given detail that way and waits for its view.
export async function openWith(h, detail) {
  await h.answer('meeting_detail', { value: detail });
  await openReady(h, detail.id);
}

// Answers every held transcript call with the page its offset asks for, until none is held.
export async function servePages(h, segs, { total = segs.length, emptyFrom = Infinity } = {}) {
  const offsets = [];
  for (;;) {
    const held = await h.held('meeting_transcript');
    if (!held.length) return offsets;
    for (const c of held) {
      offsets.push(c.args.offset);
      const from = c.args.offset;
      const page = from >= emptyFrom ? [] : segs.slice(from, from + 150);
      await h.release(c.id, { value: { total, segments: page } });
    }
  }
}

export function segments(n) {
  return Array.from({ length: n }, (_, i) => ({ speaker: 'Олег', start: i * 10, end: i * 10 + 5, text: 'реплика ' + i }));
}

// The meeting view's switch: 0 the summary, 1 the participants, 2 the transcript.
export const seg = (h, i) => h.click('#m-view .seg button', i);
// The meeting's actions: copy, save, share, web.
export const action = (h, i) => h.click('.mv-actions > .btn', i);

// Which view of the open meeting is on screen: 'sum', 'people' or 'tx', by its switch and its body.
export function meetingView(h) {
  return h.run(() => {
    const on = [...document.querySelectorAll('#m-view .seg button')].findIndex((b) => b.classList.contains('on'));
    const body = document.querySelector('#m-view .mv-body');
    const drawn = !body ? null : body.querySelector('.people') ? 'people' : body.querySelector('.tx-tools') ? 'tx' : 'sum';
    const name = ['sum', 'people', 'tx'][on] ?? null;
    return name === drawn ? name : { switch: name, body: drawn };
  });
}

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

// Opens a meeting through the page's own function with the given detail and waits for its view.
export async function openWith(h, detail) {
  await h.answer('meeting_detail', { value: detail });
  await h.run((id) => openMeeting(id), detail.id);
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

// Long unbroken text (10,000 letters without a blank) in every place a record's text is shown: it
// wraps or ends in an ellipsis inside its own box, and no pane grows wider than the window.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, idleStatus } from './support/harness.mjs';
import { signedIn, openWith, seg, action, fixture } from './records.mjs';

after(closeBrowser);

const long = (c) => c.repeat(10000);
const W = long('Ж');

// For each selector, every element it finds must lie inside the container's box and, when its own
// content is wider than it, end in an ellipsis; the container and the page must not scroll sideways.
// Answers the faults found, as readable lines.
function measure(h, container, selectors) {
  return h.run(([container, selectors]) => {
    const faults = [];
    const c = document.querySelector(container);
    if (!c) return [container + ': missing'];
    const box = c.getBoundingClientRect();
    if (c.scrollWidth > c.clientWidth + 1) faults.push(`${container}: ${c.scrollWidth}px of content in ${c.clientWidth}px`);
    const page = document.documentElement;
    if (page.scrollWidth > window.innerWidth + 1) faults.push(`page: ${page.scrollWidth}px wide`);
    for (const sel of selectors) {
      const found = [...c.querySelectorAll(sel)];
      if (!found.length) faults.push(sel + ': missing');
      for (const e of found) {
        const r = e.getBoundingClientRect();
        if (r.left < box.left - 1 || r.right > box.right + 1) {
          faults.push(`${sel}: ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(box.left)}..${Math.round(box.right)}`);
        }
        const s = getComputedStyle(e);
        if (s.display !== 'inline' && e.scrollWidth > e.clientWidth + 1 && s.textOverflow !== 'ellipsis') {
          faults.push(`${sel}: ${e.scrollWidth}px of text cut to ${e.clientWidth}px without an ellipsis`);
        }
      }
    }
    return faults;
  }, [container, selectors]);
}

// Scrolled into view, the element at the centre of the first match is that element (or inside it):
// nothing covers it.
function uncovered(h, selector) {
  return h.run((sel) => {
    const e = document.querySelector(sel);
    e.scrollIntoView({ block: 'center' });
    const r = e.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!top && (e === top || e.contains(top));
  }, selector);
}

test('the meetings list, the meeting view, its transcript and its share menu keep long text in their boxes', async (t) => {
  const rows = fixture('meeting_row');
  const details = fixture('meeting_detail');
  const row = { ...rows.full, title: W, series_name: W, summary: [W], status: W };
  const result = {
    ...details.full.result, title: W, summary: [W], decisions: [W], open_questions: [W],
    follow_up: [{ item: W, status: 'closed', note: W }, { item: 'x', status: W }],
    action_items: [{ owner: W, task: W, quote: W, timestamp: '0:05', due_date: null, due_text: W, verified: false }],
    participants: [{ name: W, role: W, speaker_labels: [], talk_share: 0.5, talk_seconds: 60, key_points: [W], silent: false }],
  };
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z', answers: {
    meetings_list: { value: [row] },
    topics: { value: [{ id: 's-1', name: W, count: 1 }] },
    meeting_transcript: { value: { total: 1, segments: [{ speaker: W, start: 0, end: 5, text: W }] } },
    chats: { value: [{ id: 1, title: W, kind: 'group', auto_keywords: '' }] },
  } });
  await h.openTab('meetings');
  assert.deepEqual(await measure(h, '.m-list', ['#m-topics button', '#m-items .mt', '.mt b', '.mt .st', '.mt .pv', '.mt .tag']), []);
  await openWith(h, { ...details.full, title: W, series_name: W, result });
  await h.settle();
  assert.deepEqual(await measure(h, '#m-view', ['.mv-title', '.mv-meta', '#mv-topic', '#mv-topic-name', '.mv-actions',
    '.bul li', '.fu-row > div', '.fu-row small', '.fst', '.task', '.task .tt', '.task .tq', '.task .due']), []);
  // The chip of a long topic stays in the list column, off the actions of the open meeting.
  assert.equal(await uncovered(h, '.mv-actions .btn'), true);
  assert.equal(await uncovered(h, '#m-topics button:last-child'), true);

  await seg(h, 1);
  assert.deepEqual(await measure(h, '#m-view', ['.person', '.p-top b', '.p-top small', '.person li']), []);

  await seg(h, 2);
  await h.settle();
  assert.deepEqual(await measure(h, '#m-view', ['.tx-tools', '.line', '.line .sp', '.line .tx']), []);
  // A search marks within the long word and keeps it in its box.
  await h.page.fill('.tx-tools input', 'жжж');
  await h.clock.runFor(300);
  await h.settle();
  assert.deepEqual(await measure(h, '#m-view', ['.line', '.line .tx']), []);

  await action(h, 2);
  await h.clock.runFor(10);
  assert.deepEqual(await measure(h, '#m-view', ['.menu', '.menu button']), []);
});

test('the tasks pane, the recent list, the follow-up panel, the settings and the toast keep long text in their boxes', async (t) => {
  const entry = fixture('task_entry').full;
  const h = await signedIn(t, { clock: '2026-12-17T12:00:00Z', answers: {
    all_tasks: { value: [{ ...entry, owner: W, task: W, meeting_title: W, due_date: null, due_text: W }] },
    recent_meetings: { value: [{ ...fixture('meeting_row').full, title: W, summary: [W], series_name: W }] },
    followups: { value: { previous: { title: W, started_at: entry.started_at }, items: [{ kind: 'task', text: W, owner: W, due: W }],
      series: { id: 's-1', name: W } } },
    chats: { value: [{ id: 1, title: W, kind: 'group', auto_keywords: '' }] },
    me: { value: { email: 'a@b.c', name: W, telegram_linked: true, bot_username: long('b') } },
  } });
  await h.openTab('tasks');
  assert.deepEqual(await measure(h, '.t-pane', ['.trow', '.trow .tt', '.src', '.trow .due']), []);

  await h.openTab('rec');
  await h.until('recent_meetings');  // the load after the sign-in
  assert.deepEqual(await measure(h, '.side', ['#recent .mt', '#recent .mt b', '#recent .mt .pv', '#recent .mt .tag']), []);
  await h.answer('recording_state', { value: { ...idleStatus, state: 'recording', seconds: 5 } });
  await h.clock.runFor(400);
  await h.clock.runFor(3000);  // the follow-ups load 3 s after the recording began
  assert.deepEqual(await measure(h, '.side', ['#fu-topic', '#fu-topic-name', '#fu-prev', '.fu', '.fu b', '.fu small']), []);

  await h.page.click('#open-settings');
  await h.settle();
  assert.deepEqual(await measure(h, '#settings .sheet', ['#acc-name', '#chats-help', '#chats > *']), []);
  await h.page.keyboard.press('Escape');

  // the program refuses the stop with a long error
  await h.answer('stop_recording_cmd', { error: long('e') });
  await h.click('#rec-btn');
  assert.equal(await h.text('#err'), long('e'));
  assert.deepEqual(await measure(h, 'body', ['#err']), []);
});

// Every element that a user can scroll sideways (and the document), as it stands: the ones whose
// content is wider than their box.
function sideways(h, where) {
  return h.run((where) => {
    const out = [];
    for (const e of document.querySelectorAll('*')) {
      if (e.closest('.hidden') || !e.getClientRects().length) continue;
      const x = getComputedStyle(e).overflowX;
      const scrolls = x === 'auto' || x === 'scroll' || e === document.documentElement || e === document.body;
      if (scrolls && e.scrollWidth > e.clientWidth) {
        out.push(`${where}: ${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${e.className} ${e.scrollWidth}px in ${e.clientWidth}px`);
      }
    }
    return out;
  }, where);
}

test('no view scrolls sideways with long unbroken words, at either window size', async (t) => {
  const details = fixture('meeting_detail');
  const entry = fixture('task_entry').full;
  const result = {
    ...details.full.result, title: W, summary: [W], decisions: [W], open_questions: [W],
    follow_up: [{ item: W, status: 'closed', note: W }, { item: 'x', status: W }],
    action_items: [{ owner: W, task: W, quote: W, timestamp: '0:05', due_date: null, due_text: W, verified: false }],
    participants: [{ name: W, role: W, speaker_labels: [], talk_share: 0.5, talk_seconds: 60, key_points: [W], silent: false }],
  };
  const row = { ...fixture('meeting_row').full, title: W, series_name: W, summary: [W], status: W };
  for (const viewport of [{ width: 980, height: 700 }, { width: 760, height: 560 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    const faults = [];
    const h = await signedIn(t, { scrollbars: true, viewport, clock: '2026-12-17T12:00:00Z', answers: {
      me: { value: { email: W, name: W, telegram_linked: true, bot_username: long('b') } },
      meetings_list: { value: [row] },
      recent_meetings: { value: [row] },
      topics: { value: [{ id: 's-1', name: W, count: 1 }] },
      meeting_transcript: { value: { total: 1, segments: [{ speaker: W, start: 0, end: 5, text: W }] } },
      chats: { value: [{ id: 1, title: W, kind: 'group', auto_keywords: W }] },
      all_tasks: { value: [{ ...entry, owner: W, task: W, meeting_title: W, due_date: null, due_text: W }] },
      followups: { value: { previous: { title: W, started_at: entry.started_at }, items: [{ kind: 'task', text: W, owner: W, due: W }],
        series: { id: 's-1', name: W } } },
    } });
    await h.until('recent_meetings');
    faults.push(...await sideways(h, size + ' recording pane'));
    await h.answer('recording_state', { value: { ...idleStatus, state: 'recording', seconds: 5 } });
    await h.clock.runFor(400);
    await h.clock.runFor(3000);  // the follow-ups load 3 s after the recording began
    faults.push(...await sideways(h, size + ' follow-ups'));

    await h.openTab('meetings');
    faults.push(...await sideways(h, size + ' meetings list'));
    // A short title keeps the actions in sight; every other text of the meeting is one long word.
    await openWith(h, { ...details.full, title: 'Планёрка', series_name: W, result: { ...result, title: 'Планёрка' } });
    await h.settle();
    for (const [i, view] of ['summary', 'participants', 'transcript'].entries()) {
      await seg(h, i);
      await h.settle();
      faults.push(...await sideways(h, `${size} ${view}`));
    }
    await action(h, 2);
    await h.clock.runFor(10);
    faults.push(...await sideways(h, size + ' share menu'));
    // The menu opens under its button, and inside the view.
    const menu = await h.run(() => {
      const m = document.querySelector('.menu').getBoundingClientRect();
      const b = document.querySelectorAll('.mv-actions > .btn')[2].getBoundingClientRect();
      const v = document.getElementById('m-view');
      return { below: m.top >= b.bottom - 1, inside: m.right <= v.getBoundingClientRect().left + v.clientWidth + 1 };
    });
    assert.deepEqual(menu, { below: true, inside: true }, size);

    await h.openTab('tasks');
    faults.push(...await sideways(h, size + ' tasks'));
    await h.click('#open-settings');
    faults.push(...await sideways(h, size + ' settings'));
    await h.close();
    assert.deepEqual(faults, []);
  }
});

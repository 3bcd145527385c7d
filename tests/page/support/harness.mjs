// The page in headless chromium with a stand-in of the host bridge.
//
//   const h = await openPage(t, { answers: { me: { value: null } }, clock: '2024-03-05T10:00:00Z',
//                                  timezone: 'Europe/Moscow' });
//
// The stand-in is injected before the page's script runs. It records every call (command and
// arguments), answers each command from `answers` (a value, an error text, or held until the test
// releases it, in any order), and lets the test emit the program's events. The page is loaded by
// URL from a route that serves the joined page and the font files, as the program serves them.

import { createRequire } from 'node:module';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../../..');
const modules = process.env.CORVANTA_PAGE_NODE || '/opt/corvanta-page-node/node_modules';
const { chromium } = createRequire(path.join(modules, 'noop.js'))('playwright-core');

export const pageFile = process.env.CORVANTA_PAGE_HTML || path.join(sourceDir, 'build/page/index.html');
const uiDir = process.env.CORVANTA_UI_DIR || path.join(sourceDir, 'ui');
export const origin = 'http://corvanta.test';

// What the program answers when a test says nothing else: a fresh install, signed out.
export const defaultSettings = {
  server_url: 'https://api.example.test',
  user_name: 'Я',
  model_path: '',
  keep_audio: false,
  ui_lang: 'ru',
};
export const idleStatus = {
  state: 'idle', seconds: 0, system_ok: true, mic_ok: true, window_id: null, note: '',
  can_pick_window: false, level_mic: 0, level_system: 0, write_error: '',
};
const defaultAnswers = {
  get_settings: { value: defaultSettings },
  me: { value: null },
  model_ready: { value: true },
  recording_state: { value: idleStatus },
  list_windows: { value: [] },
  recent_meetings: { value: [] },
  meetings_list: { value: [] },
  topics: { value: [] },
  all_tasks: { value: [] },
  chats: { value: [] },
  followups: { value: { items: [], previous: null } },
  take_ready: { value: null },
};

// Headless chromium hides scroll bars unless asked; `scrollbars` draws them, taking room as the
// program's window does, in a browser of its own.
const browsers = new Map();
function browser(scrollbars = false) {
  if (!browsers.has(scrollbars)) {
    browsers.set(scrollbars, chromium.launch({
      executablePath: process.env.CORVANTA_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
      ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
    }));
  }
  return browsers.get(scrollbars);
}

export async function closeBrowser() {
  const all = [...browsers.values()];
  browsers.clear();
  for (const b of all) await (await b).close();
}

// Runs in the page before its own script. `kept`: events the program sent before the page listened,
// each handed to the page's listener of that event right after it listens, as the program does.
function standIn({ answers, kept }) {
  const calls = [];
  const held = [];
  const listeners = [];
  let nextHeld = 1;
  const replies = answers;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  function settle(reply, resolve, reject) {
    if (reply && Object.prototype.hasOwnProperty.call(reply, 'error')) reject(reply.error);
    else resolve(clone(reply ? reply.value : null));
  }
  function answerFor(cmd) {
    let reply = replies[cmd];
    // A list is used in turn; its last answer stays.
    if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
    return reply;
  }
  function invoke(cmd, args) {
    // `at` is the page's clock, the fake one where a test installed it.
    calls.push({ cmd: String(cmd), args: clone(args), at: Date.now() });
    const reply = answerFor(cmd);
    return new Promise((resolve, reject) => {
      if (reply && reply.hold) held.push({ id: nextHeld++, cmd, args: clone(args), resolve, reject });
      else settle(reply, resolve, reject);
    });
  }
  function listen(event, handler) {
    calls.push({ cmd: 'plugin:event|listen', args: { event: String(event) }, at: Date.now() });
    listeners.push({ event: String(event), handler });
    if (kept && Object.prototype.hasOwnProperty.call(kept, event)) {
      const payload = clone(kept[event]);
      queueMicrotask(() => handler({ event: String(event), id: 0, payload }));
    }
    return Promise.resolve(() => {});
  }
  window.__standIn = {
    calls,
    held: (cmd) => held.filter((h) => !cmd || h.cmd === cmd).map((h) => ({ id: h.id, cmd: h.cmd, args: h.args })),
    release(id, reply) {
      const at = held.findIndex((h) => h.id === id);
      if (at < 0) throw new Error('no held call ' + id);
      const [h] = held.splice(at, 1);
      settle(reply, h.resolve, h.reject);
    },
    answer(cmd, reply) {
      replies[cmd] = reply;
    },
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) l.handler({ event, id: 0, payload: clone(payload) });
    },
    listened: () => listeners.map((l) => l.event),
  };
  window.__CORVANTA__ = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
}

async function serve(route) {
  const url = new URL(route.request().url());
  try {
    if (url.pathname === '/index.html') {
      return route.fulfill({ contentType: 'text/html; charset=utf-8', body: await readFile(pageFile) });
    }
    const font = /^\/fonts\/([A-Za-z0-9.-]+)$/.exec(url.pathname);
    if (font) {
      const type = font[1].endsWith('.css') ? 'text/css' : 'font/woff2';
      return route.fulfill({ contentType: type, body: await readFile(path.join(uiDir, 'fonts', font[1])) });
    }
  } catch {
    // fall through: a file that is not there
  }
  return route.fulfill({ status: 404, body: '' });
}

// Opens the page. Options: answers (per command, over the defaults), kept (event → payload, handed to
// the page when it listens), timezone (default UTC), clock (an instant: installs page.clock paused at
// it before the page loads), viewport, scale (device pixels per CSS pixel, 1 by default), storage
// (local storage entries set before load), scrollbars (drawn, taking room). The page is closed when
// the test ends.
export async function openPage(t, opts = {}) {
  const b = await browser(opts.scrollbars === true);
  const context = await b.newContext({
    timezoneId: opts.timezone || 'UTC',
    locale: 'ru-RU',
    viewport: opts.viewport || { width: 980, height: 700 },
    deviceScaleFactor: opts.scale || 1,
  });
  const stray = [];
  const errors = [];
  await context.route(origin + '/**', serve);
  await context.route((url) => !url.href.startsWith(origin + '/'), (route) => {
    stray.push(route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  // The fake clock stands still from the start: only runFor and friends move it.
  if (opts.clock !== undefined) {
    // Installed a second early: pausing at an instant the running fake clock has passed would fail.
    await page.clock.install({ time: new Date(new Date(opts.clock).getTime() - 1000) });
    await page.clock.pauseAt(opts.clock);
  }
  await page.addInitScript(standIn, { answers: { ...defaultAnswers, ...(opts.answers || {}) }, kept: opts.kept || null });
  if (opts.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  await page.goto(origin + '/index.html');
  const h = new Harness(page, context, stray, errors);
  if (t && typeof t.after === 'function') t.after(() => h.close());
  await h.settle();
  return h;
}

class Harness {
  constructor(page, context, stray, errors) {
    this.page = page;
    this.context = context;
    this.stray = stray;
    this.errors = errors;
  }

  get clock() {
    return this.page.clock;
  }

  // Lets every answered call's continuation run (the page's microtasks end with each task).
  async settle() {
    await this.page.evaluate(() => 0);
  }

  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__standIn.calls.slice());
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async count(cmd) {
    return (await this.calls(cmd)).length;
  }

  async answer(cmd, reply) {
    await this.page.evaluate(([c, s]) => window.__standIn.answer(c, s), [cmd, reply]);
  }

  async held(cmd) {
    return this.page.evaluate((c) => window.__standIn.held(c), cmd || null);
  }

  async release(id, reply) {
    await this.page.evaluate(([i, s]) => window.__standIn.release(i, s), [id, reply]);
    await this.settle();
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload === undefined ? null : payload]);
    await this.settle();
  }

  // Runs a function in the page (with one argument) and returns its result.
  async run(fn, arg) {
    const out = await this.page.evaluate(fn, arg);
    await this.settle();
    return out;
  }

  // What a user does. Clicks go to the element itself (as the program's window tests do), so a control
  // is reached by what it is on screen, never by the page's own functions.
  async click(selector, index = 0) {
    await this.page.evaluate(([s, i]) => {
      const e = document.querySelectorAll(s)[i];
      if (!e) throw new Error('nothing to click: ' + s + ' #' + i);
      e.click();
    }, [selector, index]);
    await this.settle();
  }

  // Types into a field as a user does: the value, then the field's input event.
  async type(selector, value) {
    await this.page.evaluate(([s, v]) => {
      const e = document.querySelector(s);
      if (!e) throw new Error('nothing to type into: ' + s);
      e.value = v;
      e.dispatchEvent(new Event('input', { bubbles: true }));
    }, [selector, value]);
    await this.settle();
  }

  // A tab by its button: 'rec', 'meetings' or 'tasks'.
  async openTab(name) {
    await this.click(`#tabs .tab[data-tab="${name}"]`);
  }

  // The tab that is on, by its button and its pane.
  async shownTab() {
    return this.page.evaluate(() => {
      const on = [...document.querySelectorAll('#tabs .tab.on')].map((b) => b.dataset.tab);
      const panes = ['rec', 'meetings', 'tasks'].filter((p) => !document.getElementById('pane-' + p).classList.contains('hidden'));
      return on.length === 1 && panes.length === 1 && on[0] === panes[0] ? on[0] : { on, panes };
    });
  }

  // The meetings list's row at `index`, as shown.
  async openRow(index) {
    await this.click('#m-items .mt', index);
  }

  // A topic chip above the meetings list: 0 is "all topics", then the topics in their order.
  async pickTopic(index) {
    await this.click('#m-topics button', index);
  }

  // A language flag: 'ru' or 'en'.
  async pickLang(code) {
    await this.click(`.flag[data-lang="${code}"]`);
  }

  // The sign-in through Telegram, which ends in the page asking for the account again.
  async signIn() {
    await this.click('#tg-login');
  }

  // The sign-out of the settings dialog.
  async signOut() {
    await this.click('#open-settings');
    await this.click('#logout');
  }

  // The program's window gains the focus (the page then asks for a summary that became ready).
  async focusWindow() {
    await this.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await this.settle();
  }

  // Waits until `cmd` has been called `n` times in all.
  async until(cmd, n = 1) {
    await this.page.waitForFunction(([c, k]) => window.__standIn.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
    await this.settle();
  }

  async text(selector) {
    return this.page.locator(selector).first().evaluate((e) => e.textContent);
  }

  async shown(selector) {
    return this.page.locator(selector).first().evaluate((e) => !e.closest('.hidden') && getComputedStyle(e).display !== 'none');
  }

  async hasClass(selector, cls) {
    return this.page.locator(selector).first().evaluate((e, c) => e.classList.contains(c), cls);
  }

  async close() {
    await this.context.close().catch(() => {});
  }
}

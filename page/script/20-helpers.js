// The shared helpers: elements, writes that skip what is already there, "only the newest call
// applies", the toast, and the formatters.

const $ = (id) => document.getElementById(id);

// A detached element; its text is always set as text, never as markup.
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== null && text !== undefined) e.textContent = String(text);
  return e;
}

function show(e, on) {
  if (e) e.classList.toggle('hidden', !on);
}

// Panes on a timer are drawn again and again with the same answer: a write that would change nothing
// is skipped, so such a tick costs no style or layout work.
function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function setClass(e, cls) {
  if (e.className !== cls) e.className = cls;
}

const helpers = {
  drawnFrom: new WeakMap(),  // per box: the key it was last drawn for and the first row it drew
  errTimer: null,            // clears the toast
};

// Runs `draw` to fill `box` unless the box still shows what it drew for an equal `key` (nobody has
// replaced its rows since).
function drawUnlessSame(box, key, draw) {
  const last = helpers.drawnFrom.get(box);
  if (last && last.key === key && box.firstChild && box.firstChild === last.first) return;
  draw();
  helpers.drawnFrom.set(box, { key, first: box.firstChild });
}

// Calls that can overlap, where only the newest one's answer applies: each call takes a token, which
// stays `current()` until a newer one is taken for the same key (one key when none is given) or
// `drop(key)` forgets the newest for that key.
function latest() {
  const newest = new WeakMap();
  const whole = {};
  return {
    take(key = whole) {
      const token = { current: () => newest.get(key) === token };
      newest.set(key, token);
      return token;
    },
    drop(key = whole) {
      newest.delete(key);
    },
  };
}

function toast(msg, bad) {
  const box = $('err');
  box.textContent = msg ? String(msg) : '';
  box.className = bad ? 'toast bad' : 'toast';
  clearTimeout(helpers.errTimer);
  helpers.errTimer = null;
  if (box.textContent) helpers.errTimer = setTimeout(() => toast(), 6000);
}

// The error of a failed user action, shown as the program wrote it; no value clears the toast.
function err(e) {
  if (e === undefined || e === null || e === '') {
    toast();
    return;
  }
  toast(String(e), true);
}

// Formatters.
const COLORS = ['#8fb3ff', '#f2a0c4', '#7fd6a8', '#c7a6ff', '#ff9d7a', '#7fd0e0'];

function colorOf(name) {
  if (!name) return '#8c887c';
  const s = settingsPane.settings;
  if (s && name === s.user_name) return '#f5c46b';
  let h = 0;
  for (const ch of String(name)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return COLORS[h % 6];
}

function initials(name) {
  const parts = String(name || '?').split(/\s+/).filter((p) => p);
  return parts.slice(0, 2).map((p) => p[0]).join('').toUpperCase();
}

// Instants come as text; no text is no date (the Date of null, 0 or false is 1 January 1970).
function fmtDate(iso, opts) {
  if (typeof iso !== 'string' || iso === '') return '';
  const d = new Date(iso);
  if (isNaN(d.getTime())) return iso;
  return d.toLocaleDateString(loc(), opts || { day: 'numeric', month: 'short' });
}

function fmtDue(v) {
  const m = typeof v === 'string' && /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
  if (!m) return v;
  const d = new Date(+m[1], +m[2] - 1, +m[3], 12);
  // A value of the right shape that names no day (2024-02-31) is shown as it came.
  if (d.getFullYear() !== +m[1] || d.getMonth() !== +m[2] - 1 || d.getDate() !== +m[3]) return v;
  return d.toLocaleDateString(loc(), { day: 'numeric', month: 'short' });
}

const two = (n) => String(n).padStart(2, '0');

function hms(s) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
}

function mmss(s) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  const h = Math.floor(s / 3600);
  const rest = two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  return h ? h + ':' + rest : rest;
}

function tsSec(ts) {
  const p = String(ts ?? '').split(':');
  if (p.length === 3) return Number(p[0]) * 3600 + Number(p[1]) * 60 + Number(p[2]);
  if (p.length === 2) return Number(p[0]) * 60 + Number(p[1]);
  return null;
}

// The local date, as due dates are written.
function today() {
  const d = new Date();
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}


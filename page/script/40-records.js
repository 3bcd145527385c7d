// Service records: read by field name, never written back. A fallback applies alike to a missing
// field, null, "" and 0; an empty list counts as absent wherever its length is tested.

function present(v) {
  return v !== undefined && v !== null && v !== '' && v !== 0 && !(Array.isArray(v) && v.length === 0);
}

function listOf(v) {
  return Array.isArray(v) ? v : [];
}

// Whole minutes, a half rounding up (89 s → 1, 29 s → 0, 90 s → 2).
function minutesOf(sec) {
  const n = Math.round(Number(sec) / 60);
  return Number.isFinite(n) ? n : 0;
}

// A share 0..1 as a whole percentage for text and bar width.
function percentOf(share) {
  const n = Math.round(Number(share) * 100);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
}

// The only status values that become classes; anything else keeps the bare class, which looks the
// same as an unknown status, so a value such as "hidden" cannot restyle the chip.
const MEETING_STATUSES = ['done', 'live', 'failed', 'queued', 'processing', 'created', 'media', 'transcribing'];
const FU_STATUSES = ['not_mentioned', 'discussed', 'changed', 'closed'];

function statusClass(base, known, status) {
  return known.includes(status) ? base + ' ' + status : base;
}

// A code that the table lacks is shown as the code itself; a missing one as nothing.
function stText(status) {
  return status === undefined || status === null ? '' : String(codeText('st', status));
}

function fuStText(status) {
  return status === undefined || status === null ? '' : String(codeText('fu_st', status));
}

function titleOf(m) {
  return present(m && m.title) ? String(m.title) : t('untitled');
}

// The detail's heading: its title, then the result's, then the untitled text.
function detailTitle(d) {
  if (present(d && d.title)) return String(d.title);
  const r = d && d.result;
  if (r && present(r.title)) return String(r.title);
  return t('untitled');
}

function resultOf(d) {
  const r = d && d.result;
  return r && typeof r === 'object' ? r : null;
}

// The topic a picker shows for a meeting: only when the meeting names a topic id.
function topicOfMeeting(d) {
  return present(d && d.series_id) ? { id: d.series_id, name: d.series_name } : null;
}

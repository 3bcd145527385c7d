// The meetings list and the meeting view.

let meetings = [];
let topics = [];
let topicFilter = null;
let cur = null;
let view = 'sum';

// Not built yet: each hook below does nothing (or answers the empty value) until its view lands.
function meetingRow(m, onclick) {
  const b = el('button', 'mt');
  b.append(el('b', '', (m && m.title) || t('untitled')));
  b.addEventListener('click', onclick);
  return b;
}
function loadMeetings() {}
function renderList() {}
async function openMeeting(id) {}
function renderMeeting() {}
function blk(title) {
  const b = el('div', 'blk');
  b.append(el('h4', 'eyebrow', title));
  return b;
}
function renderSummary(body, r) {}
function doneKey(mid, i) {
  return 'done:' + mid + ':' + i;
}
function isDone(mid, i) {
  return false;
}
function setDone(mid, i, v) {}
function dueEl(it) {
  return el('span', 'due');
}
function taskRow(mid, i, it, withSrc) {
  return el('div', withSrc ? 'trow' : 'task');
}
function renderPeople(body, r) {}
async function renameSpeaker(label, name) {}
async function openReady() {}

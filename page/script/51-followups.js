// ==== Follow-up panel ====
// While a recording runs and the service links it to an earlier meeting, the side panel lists that
// meeting's open items in place of the recent meetings.

const followups = {
  fuHidden: false,  // the user dismissed the panel for this recording
  loads: latest(),  // only the newest reload applies
  fuRun: 0,         // followups calls in flight
};
const FU_KIND_ORDER = { task: 0, question: 1, decision: 2 };

function fuOrder(kind) {
  return Object.prototype.hasOwnProperty.call(FU_KIND_ORDER, kind) ? FU_KIND_ORDER[kind] : 3;
}

function fuRow(item) {
  const q = item.kind === 'question';
  const row = el('div', 'fu' + (q ? ' q' : '') + (item.discussed ? ' done' : ''));
  row.appendChild(el('span', 'mark', item.discussed ? '✓' : q ? '?' : ''));
  const body = el('div');
  body.appendChild(el('b', null, item.owner ? item.owner + ' — ' + (item.text || '') : item.text || ''));
  const kinds = t('fu_kind') || {};
  const bits = [];
  if (typeof item.kind === 'string' && Object.prototype.hasOwnProperty.call(kinds, item.kind)) bits.push(kinds[item.kind]);
  if (item.due) bits.push(t('fu_due') + ' ' + fmtDue(item.due));
  if (item.discussed) bits.push(t('fu_said'));
  body.appendChild(el('small', null, bits.join(' · ')));
  row.appendChild(body);
  return row;
}

// Only the newest reload applies, and only while the recording it was made for still runs, so an
// answer that comes in after the stop cannot bring the panel back over an idle card.
async function loadFollowups() {
  const my = followups.loads.take();
  const live = recording.rec.state === 'recording';
  let data = { previous: null, items: [] };
  if (live) {
    followups.fuRun++;
    try {
      const answer = await invoke('followups');
      if (answer && typeof answer === 'object') data = answer;
    } catch (e) {
      // shown as a recording without an earlier meeting
    } finally {
      followups.fuRun--;
    }
    if (!my.current() || recording.rec.state !== 'recording') return;
  }
  const items = Array.isArray(data.items) ? data.items : [];
  const prev = data.previous && typeof data.previous === 'object' ? data.previous : null;
  const show = live && !followups.fuHidden && !!prev && items.length > 0;
  if (live && !show) fillTopic(data.series, 'rec-topic-name', 'rec-topic-sel', null, loadFollowups);
  if (show) fillTopic(data.series, 'fu-topic-name', 'fu-topic-sel', null, loadFollowups);
  $('rec-topic').classList.toggle('hidden', !live || show);
  $('fu-box').classList.toggle('hidden', !show);
  $('recent-box').classList.toggle('hidden', show);
  if (!show) return;

  setText($('fu-prev'), t('fu_prev', prev.title || t('untitled'), prev.started_at ? fmtDate(prev.started_at) : ''));
  const sorted = items
    .map((item, i) => ({ item: item && typeof item === 'object' ? item : {}, i }))
    .sort((a, b) => (!!a.item.discussed - !!b.item.discussed) ||
                    (fuOrder(a.item.kind) - fuOrder(b.item.kind)) || (a.i - b.i))
    .map((x) => x.item);
  const left = sorted.filter((x) => !x.discussed && x.kind !== 'decision').length;
  const count = $('fu-left');
  setClass(count, left ? 'fu-left' : 'fu-left done');
  setText(count, t('fu_left', left));
  // The 20 s reload mostly brings the same items: those are not drawn again.
  const list = $('fu-list');
  drawUnlessSame(list, JSON.stringify([texts.lang, sorted]), () => list.replaceChildren(...sorted.map(fuRow)));
}

// A recording starts or ends: a panel dismissed for the one before shows again.
function resetFollowups() {
  followups.fuHidden = false;
}

// At sign-out the earlier meeting, its items and the recording's topic go with the account, and a
// reload still on its way is dropped; the recent meetings take the side panel until the next reload.
function clearFollowups() {
  followups.loads.drop();
  followups.fuHidden = false;
  clearTopic('rec-topic-name', 'rec-topic-sel');
  clearTopic('fu-topic-name', 'fu-topic-sel');
  show($('rec-topic'), false);
  show($('fu-box'), false);
  show($('recent-box'), true);
  setText($('fu-prev'), '');
  setClass($('fu-left'), 'fu-left');
  setText($('fu-left'), '');
  $('fu-list').replaceChildren();
}

onSignOut(clearFollowups);

onLangChange(() => {
  if (recording.rec.state === 'recording') loadFollowups();
});

// A hanging service must not collect one followups call per tick.
setInterval(() => { if (recording.rec.state === 'recording' && !followups.fuRun) loadFollowups(); }, 20000);

$('fu-unlink').addEventListener('click', (e) => {
  e.preventDefault();
  followups.fuHidden = true;
  loadFollowups();
  invoke('unlink_previous').catch(() => {});
});

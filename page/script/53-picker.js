// ==== Window picker ====
// Offered only while the recording status says can_pick_window; this program never does, but the
// sheet works as soon as a command surface fills list_windows.

const picker = {
  winList: [],
  pickFilter: 'main',
  pickSel: undefined,   // a window id; null for automatic; undefined for nothing picked
  pickSending: false,   // a choose_window call is out
};

function winLabel(w) {
  const app = w.app || '';
  return w.title && w.title !== app ? app + ' — ' + w.title : app;
}

// Only inline images become sources: an address from outside could make the page fetch it.
function imageSrc(v) {
  return typeof v === 'string' && v.startsWith('data:image/') ? v : null;
}

function pickImg(cls, src) {
  const img = el('img', cls);
  img.alt = '';
  img.src = src;
  return img;
}

function winCard(value, cls, build) {
  const card = el('button', cls + (picker.pickSel === value ? ' sel' : ''));
  card.type = 'button';
  build(card);
  card.addEventListener('click', () => { picker.pickSel = value; renderWindows(); });
  card.addEventListener('dblclick', () => { picker.pickSel = value; confirmPick(); });
  return card;
}

function renderWindows() {
  const grid = $('grid');
  grid.replaceChildren();
  grid.appendChild(winCard(null, 'win auto', (card) => {
    const shot = el('div', 'shot');
    shot.appendChild(el('span', 'ph', '✨'));
    const cap = el('div', 'cap');
    cap.appendChild(el('span', 't', t('pick_auto')));
    card.append(shot, cap, el('div', 'sub', t('pick_auto_s')));
  }));
  for (const w of picker.winList) {
    if (picker.pickFilter === 'main' && !w.on_screen && !w.suggested) continue;
    grid.appendChild(winCard(w.id, 'win', (card) => {
      const shot = el('div', 'shot');
      const thumb = imageSrc(w.thumb);
      const icon = imageSrc(w.icon);
      if (thumb) shot.appendChild(pickImg('th', thumb));
      else if (icon) shot.appendChild(pickImg('ic-big', icon));
      else shot.appendChild(el('span', 'ph', '▭'));
      if (w.suggested) shot.appendChild(el('span', 'badge', t('looks_like')));
      if (!w.on_screen) shot.appendChild(el('span', 'hid', t('pick_hidden')));
      const cap = el('div', 'cap');
      if (icon) cap.appendChild(pickImg('', icon));
      cap.appendChild(el('span', 't', w.app || ''));
      card.append(shot, cap);
      if (w.title && w.title !== w.app) card.appendChild(el('div', 'sub', w.title));
    }));
  }
  if (!picker.winList.length) grid.appendChild(el('div', 'pick-empty', t('pick_none')));
  const picked = picker.pickSel === null ? null : picker.winList.find((w) => w.id === picker.pickSel);
  $('pick-sel').textContent = picker.pickSel === null ? t('pick_auto') : picked ? winLabel(picked) : '';
  $('pick-ok').disabled = picker.pickSel === undefined;
}

async function loadWindows() {
  const grid = $('grid');
  grid.replaceChildren(el('div', 'pick-empty', t('pick_loading')));
  let list;
  try {
    list = await invoke('list_windows');
  } catch (e) {
    picker.winList = [];
    const box = el('div', 'pick-empty', t('pick_noaccess'));
    const btn = el('button', 'btn sm', t('pick_perm_btn'));
    btn.addEventListener('click', () => { invoke('screen_access', { openSettings: true }).catch(() => {}); });
    box.append(el('br'), btn);
    grid.replaceChildren(box);
    return;
  }
  picker.winList = Array.isArray(list) ? list.filter((w) => w && typeof w === 'object') : [];
  if (picker.pickSel !== null && picker.pickSel !== undefined && !picker.winList.some((w) => w.id === picker.pickSel)) picker.pickSel = undefined;
  renderWindows();
}

async function confirmPick() {
  if (picker.pickSel === undefined || picker.pickSending) return;
  const sel = picker.pickSel;
  const w = sel === null ? null : picker.winList.find((x) => x.id === sel);
  picker.pickSending = true;
  try {
    await invoke('choose_window', { windowId: sel });
  } catch (e) {
    return;  // the sheet stays open and the old label stays
  } finally {
    picker.pickSending = false;
  }
  windowChosen(w ? winLabel(w) : null);
  closeDialog('picker');
  poll();
}

function pickTab(filter) {
  picker.pickFilter = filter;
  for (const b of document.querySelectorAll('#picker [data-pf]')) b.classList.toggle('on', b.dataset.pf === filter);
}

$('pick').addEventListener('click', () => {
  picker.pickSel = recording.rec.window_id !== null && recording.rec.window_id !== undefined ? recording.rec.window_id : null;
  pickTab('main');
  openDialog('picker');
  loadWindows();
});
for (const b of document.querySelectorAll('#picker [data-pf]')) {
  b.addEventListener('click', () => { pickTab(b.dataset.pf); renderWindows(); });
}
$('refresh-win').addEventListener('click', () => loadWindows());
$('pick-ok').addEventListener('click', () => confirmPick());
for (const id of ['pick-cancel', 'pick-close']) {
  $(id).addEventListener('click', () => closeDialog('picker'));
}

document.addEventListener('keydown', (e) => {
  if (!dialogOpen('picker')) return;
  if (e.key === 'Escape') {
    closeDialog('picker');
  } else if (e.key === 'Enter') {
    const f = e.target;
    // Enter typed into a field belongs to the field.
    if (f && f.closest && f.closest('input, textarea, select, [contenteditable]')) return;
    e.preventDefault();  // a focused button must not act on the same key as well
    confirmPick();
  }
});

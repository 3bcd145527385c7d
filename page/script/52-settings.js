// ==== Settings dialog ====

let savedTimer = null;     // clears the "saved" label; restarted by each save
let chatsSeq = 0;
let settingsEdited = false;  // the four fields hold edits that were not saved yet

function fillAccount() {
  if (!me) return;
  $('acc-name').textContent = me.name || me.email || 'Telegram';
  $('tg-link').textContent = t(me.telegram_linked === true ? 'tg_linked' : 'tg_link');
  $('chats-help').textContent = t('chats_help', me.bot_username ? '@' + me.bot_username : 'bot');
}

for (const id of ['name', 'server', 'model', 'keep']) {
  $(id).addEventListener(id === 'keep' ? 'change' : 'input', () => { settingsEdited = true; });
}

function chatCard(c) {
  const card = el('div', 'chat');
  const head = el('div', 'row spread');
  head.appendChild(el('b', null, c.title));
  const off = el('button', 'btn sm', t('chat_off'));
  off.addEventListener('click', async () => {
    try {
      await invoke('remove_chat', { id: c.id });
      loadChats();
    } catch (e) {
      err(e);
    }
  });
  head.appendChild(off);
  card.appendChild(head);
  card.appendChild(el('label', null, t('chat_rule')));
  const line = el('div', 'row');
  const rule = el('input');
  rule.type = 'text';
  rule.value = typeof c.auto_keywords === 'string' ? c.auto_keywords : '';
  const save = el('button', 'btn sm', t('save'));
  save.addEventListener('click', async () => {
    try {
      await invoke('update_chat', { id: c.id, autoKeywords: rule.value });
      save.textContent = t('saved');
    } catch (e) {
      err(e);
    }
  });
  line.append(rule, save);
  card.appendChild(line);
  return card;
}

// Only the newest answer is drawn, and none once the account it was asked for is gone.
async function loadChats() {
  if (!me) return;
  const my = ++chatsSeq;
  let list;
  try {
    list = await invoke('chats');
  } catch (e) {
    return;
  }
  if (my !== chatsSeq || !me) return;
  const box = $('chats');
  if (!Array.isArray(list) || !list.length) {
    box.replaceChildren(el('div', 'muted', t('chats_none')));
    return;
  }
  box.replaceChildren(...list.map(chatCard));
}

// What the page shows of one account goes with it at sign-out, so the next account never sees it:
// the dialog with its unsaved edits (the fields show the stored settings again), the chats, the recent
// meetings, and what the meetings and tasks views hold.
function clearAccount() {
  $('settings').classList.add('hidden');
  settingsEdited = false;
  if (settings) fillSettingsFields(settings);
  chatsSeq++;
  recentSeq++;
  for (const id of ['chats', 'recent']) $(id).replaceChildren();
  for (const id of ['acc-name', 'tg-link', 'chats-help']) $(id).textContent = '';
  clearMeetings();
  clearTasks();
}

$('open-settings').addEventListener('click', () => {
  $('settings').classList.remove('hidden');
  loadChats();
});
$('settings-close').addEventListener('click', () => $('settings').classList.add('hidden'));

$('logout').addEventListener('click', async () => {
  try {
    await invoke('logout');
  } catch (e) {
    // the program ignores its own failures here
  }
  $('settings').classList.add('hidden');
  me = null;
  clearAccount();
  refresh();
});

$('tg-link').addEventListener('click', async () => {
  try {
    const url = await invoke('telegram_link');
    await invoke('open_url', { url });
  } catch (e) {
    err(e);
  }
});

$('send-log').addEventListener('click', async () => {
  const btn = $('send-log');
  btn.disabled = true;
  try {
    if (await sendLog($('log-note').value.trim(), $('log-sent'))) $('log-note').value = '';
  } finally {
    btn.disabled = false;
  }
});

$('save').addEventListener('click', async () => {
  err();
  const edited = {
    user_name: $('name').value,
    server_url: $('server').value,
    model_path: $('model').value,
    keep_audio: $('keep').checked,
  };
  const label = $('saved');
  let answer;
  try {
    // The same queue as the flags' writes, so the file ends with the language on screen.
    answer = await writeSettings('save', () => invoke('save_settings', { settings: { ...edited, ui_lang: lang } }));
  } catch (e) {
    err(e);
    return;
  }
  if (answer === undefined) return;  // replaced by a newer save before it was sent
  if (fieldsMatch(edited)) settingsEdited = false;
  label.textContent = t('saved');
  clearTimeout(savedTimer);
  savedTimer = setTimeout(() => { label.textContent = ''; }, 1500);
  try {
    settings = await invoke('get_settings');
  } catch (e) {
    err(e);
  }
});

// True when nothing was typed into the fields since these values were read from them.
function fieldsMatch(v) {
  return $('name').value === v.user_name && $('server').value === v.server_url &&
         $('model').value === v.model_path && $('keep').checked === v.keep_audio;
}

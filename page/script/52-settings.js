// ==== Settings dialog ====

const settingsPane = {
  settings: null,          // the settings as last read
  settingsEdited: false,   // the four fields hold edits that were not saved yet
  savedTimer: null,        // clears the "saved" label; restarted by each save
  chats: latest(),         // only the newest chats answer is drawn
  tgLinks: latest(),       // a link asked for before a sign-out is not opened after it
};

// The settings as read: kept, and put into the fields unless the user is at them.
function settingsArrived(s) {
  settingsPane.settings = s;
  fillSettingsFields(s);
}

function fillSettingsFields(s) {
  // Never over what the user is typing in the open dialog, nor over edits not saved yet.
  if (dialogOpen('settings') || settingsPane.settingsEdited) return;
  $('name').value = s.user_name ?? '';
  $('server').value = s.server_url ?? '';
  $('model').value = s.model_path ?? '';
  $('keep').checked = s.keep_audio === true;
}

function fillAccount() {
  const me = shell.me;
  if (!me) return;
  $('acc-name').textContent = me.name || me.email || 'Telegram';
  $('tg-link').textContent = t(me.telegram_linked === true ? 'tg_linked' : 'tg_link');
  $('chats-help').textContent = t('chats_help', me.bot_username ? '@' + me.bot_username : 'bot');
}

for (const id of ['name', 'server', 'model', 'keep']) {
  $(id).addEventListener(id === 'keep' ? 'change' : 'input', () => { settingsPane.settingsEdited = true; });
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
  if (!shell.me) return;
  const my = settingsPane.chats.take();
  let list;
  try {
    list = await invoke('chats');
  } catch (e) {
    return;
  }
  if (!my.current() || !shell.me) return;
  const box = $('chats');
  if (!Array.isArray(list) || !list.length) {
    box.replaceChildren(el('div', 'muted', t('chats_none')));
    return;
  }
  box.replaceChildren(...list.map(chatCard));
}

// At sign-out the dialog goes with its unsaved edits (the fields show the stored settings again), and
// the account's chats and names with it.
onSignOut(() => {
  closeDialog('settings');
  settingsPane.settingsEdited = false;
  if (settingsPane.settings) fillSettingsFields(settingsPane.settings);
  settingsPane.chats.drop();
  settingsPane.tgLinks.drop();
  $('chats').replaceChildren();
  for (const id of ['acc-name', 'tg-link', 'chats-help']) $(id).textContent = '';
});
onLangChange(() => {
  if (shell.me) fillAccount();
});

$('open-settings').addEventListener('click', () => {
  openDialog('settings');
  loadChats();
});
$('settings-close').addEventListener('click', () => closeDialog('settings'));

$('logout').addEventListener('click', async () => {
  try {
    await invoke('logout');
  } catch (e) {
    // the program ignores its own failures here
  }
  closeDialog('settings');
  signedOut();
});

$('tg-link').addEventListener('click', async () => {
  const my = settingsPane.tgLinks.take();
  try {
    const url = await invoke('telegram_link');
    if (!my.current()) return;
    await invoke('open_url', { url });
  } catch (e) {
    if (my.current()) err(e);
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
    answer = await writeSettings('save', () => invoke('save_settings', { settings: { ...edited, ui_lang: texts.lang } }));
  } catch (e) {
    err(e);
    return;
  }
  if (answer === undefined) return;  // replaced by a newer save before it was sent
  if (fieldsMatch(edited)) settingsPane.settingsEdited = false;
  label.textContent = t('saved');
  clearTimeout(settingsPane.savedTimer);
  settingsPane.savedTimer = setTimeout(() => { label.textContent = ''; }, 1500);
  try {
    settingsPane.settings = await invoke('get_settings');
  } catch (e) {
    err(e);
  }
});

// True when nothing was typed into the fields since these values were read from them.
function fieldsMatch(v) {
  return $('name').value === v.user_name && $('server').value === v.server_url &&
         $('model').value === v.model_path && $('keep').checked === v.keep_audio;
}

// The settings dialog.

// Not built yet: the gear opens the dialog; the account row and the chats come with the dialog.
function fillAccount() {}
async function loadChats() {}
$('open-settings').addEventListener('click', () => {
  show($('settings'), true);
  loadChats();
});
$('settings-close').addEventListener('click', () => show($('settings'), false));

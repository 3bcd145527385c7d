// Dialogs and the page-wide keys. A dialog is opened and closed only through here, so whether it is
// open is known without looking at the page: a click on the backdrop closes its dialog; Escape closes
// them all.

const dialogs = { open: new Set() };

// A dialog opens at its top: the web view keeps a hidden sheet's scroll, and a click meant for the
// head would land on whatever stood there when it closed.
function openDialog(id) {
  dialogs.open.add(id);
  show($(id), true);
  const sheet = $(id).querySelector('.sheet');
  if (sheet) sheet.scrollTop = 0;
}

function closeDialog(id) {
  dialogs.open.delete(id);
  show($(id), false);
}

const dialogOpen = (id) => dialogs.open.has(id);

for (const m of document.querySelectorAll('.modal')) {
  m.addEventListener('click', (e) => {
    if (e.target === m) closeDialog(m.id);
  });
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    for (const m of document.querySelectorAll('.modal')) closeDialog(m.id);
    return;
  }
  if ((e.ctrlKey || e.metaKey) && e.key === 'f' && shell.tab === 'meetings') {
    e.preventDefault();
    const field = transcriptField() || $('m-search');
    if (field) field.focus();
  }
});

// The window picker.

// Not built yet: the sheet's close buttons only.
for (const id of ['pick-close', 'pick-cancel']) $(id).addEventListener('click', () => show($('picker'), false));

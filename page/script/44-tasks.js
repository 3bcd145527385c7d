// The tasks pane.

// Not built yet: no-ops until the tasks pane lands.
async function loadTasks(quiet) {}
function renderTasks() {}

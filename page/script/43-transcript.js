// The transcript view and the summary export.

let tx = null;

// Not built yet: no-ops until the transcript view lands.
function renderTranscript(body) {}
async function copySummary() {}
async function saveMd() {}
function shareMenu(anchor) {}

// The recording pane: the 400 ms status poll, the card, the meters and the recent meetings.

// Not built yet: no-ops (and no timers) until the recording pane lands.
async function poll() {}
function paint() {}
async function loadRecent() {}

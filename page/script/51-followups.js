// The follow-up panel of the earlier meeting.

let fuHidden = false;

// Not built yet: a no-op until the follow-up panel lands.
async function loadFollowups() {}

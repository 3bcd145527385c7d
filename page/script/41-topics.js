// The topic picker.

// Not built yet: leaves the picker as it is.
function fillTopic(current, nameId, selId, meetingId, after) {}

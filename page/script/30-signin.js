// The sign-in screen and log sending.

// Filled in with the sign-in screen; `sendLog` resolves true when the log was sent.
async function sendLog(note, out) {
  return false;
}

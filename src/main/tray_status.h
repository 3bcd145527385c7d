#pragma once
// The tray's status line, toggle text, tooltip and picture for the recording state, and the note
// that stands in the status line in its place.
// Threading: any thread; the tray changes are only posted to the main thread. The state's locks are
// taken by the state itself, in its order (app_state.h).

#include "main/app_state.h"
#include "platform/app.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::shell {

// "● Запись HH:MM:SS" with the warning of the first track that is not written; a track that stopped
// because writing failed is named by that failure (`write_error`), never by the device.
std::string recording_status_text(std::uint64_t seconds, bool system_ok, bool mic_ok,
                                  std::string_view write_error = {});

// Tray status text, toggle text and picture for the state, then the state stored.
void set_rec_state(platform::App& app, AppState& state, RecState next);
// The same, only while the state is still of kind `from`, checked and set in one hold of rec_state;
// false when it was not. Roads that look at the state and change it later (a finishing that ends,
// a sign-in that sends waiting recordings) use it, so a recording started in between is never
// overwritten with Idle or Processing.
bool set_rec_state_if(platform::App& app, AppState& state, RecKind from, RecState next);
// Stores the note and shows it as the status line and the tooltip.
void set_note(platform::App& app, AppState& state, std::string text);

}  // namespace corvanta::shell

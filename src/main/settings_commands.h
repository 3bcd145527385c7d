#pragma once
// Bodies of get_settings, save_settings and set_ui_lang.
// Threading: any thread. save_settings and set_ui_lang run their whole write-and-replace (server
// call included) inside AppState::write_settings, so neither loses the other's change.

#include "main/commands.h"
#include "main/app_state.h"

#include <string>

namespace corvanta::shell {

// settings_to_json text of the record in force.
std::string get_settings(const AppState& state);
// Writes settings.json first; only then the client's address, the name on the server (signed in)
// and the record in memory change. The file system's description on failure.
Answer<void> save_settings(AppState& state, const settings::Settings& s);
// "en" for exactly "en", else "ru"; memory first, then settings.json, then the server (signed in).
Answer<void> set_ui_lang(AppState& state, const std::string& requested);

}  // namespace corvanta::shell

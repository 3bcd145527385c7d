/*
 * Reads and changes the settings, keeping the file, the record in memory and the server's copy in
 * step.
 */
#include "main/settings_commands.h"

namespace corvanta::shell {

std::string get_settings(const AppState& state) { return settings::settings_to_json(state.settings()); }

Answer<void> save_settings(AppState& state, const settings::Settings& s) {
    return state.write_settings([&]() -> Answer<void> {
        // A failed write returns before anything else has changed.
        if (auto w = settings::save_settings_file(s); !w) return std::unexpected(w.error().chain());
        state.api->set_base_url(s.server_url);
        if (state.api->has_refresh_token()) (void)state.api->patch_user_name(s.user_name);  // waited for, then ignored
        state.replace_settings(s);
        return {};
    });
}

Answer<void> set_ui_lang(AppState& state, const std::string& requested) {
    return state.write_settings([&]() -> Answer<void> {
        // The copy carries the whole record with the new language, so the file keeps the other
        // settings.
        const settings::Settings copy = state.set_ui_lang(requested == "en" ? "en" : "ru");
        if (auto w = settings::save_settings_file(copy); !w) return std::unexpected(w.error().chain());
        // The server's answer is dropped: its failure does not fail the command.
        if (state.api->has_refresh_token()) (void)state.api->patch_ui_lang(copy.ui_lang);
        return {};
    });
}

}  // namespace corvanta::shell

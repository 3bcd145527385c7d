#include "main/shell.h"

#include "core/log.h"
#include "core/thread.h"
#include "diag/diagnostics.h"
#include "main/app_state.h"
#include "main/recording.h"
#include "main/recording_status.h"
#include "main/tray_status.h"
#include "main/workers.h"
#include "models/model_store.h"
#include "platform/bridge.h"
#include "records/folder_records.h"

#include <algorithm>
#include <thread>

namespace corvanta::shell {

bool started_by_autostart(std::span<const std::string> args) {
    return std::ranges::any_of(args, [](const std::string& a) { return a == "--autostart"; });
}

bool window_opens_at_start(bool by_autostart, const std::function<bool()>& has_refresh_token) {
    if (!by_autostart) return true;
    return !(has_refresh_token && has_refresh_token());
}

void show_settings_window(platform::App& app) {
    if (app.window_exists()) {
        app.show_window();
        return;
    }
    app.build_window();  // a failure is ignored, as is showing or focusing
}

void tell_refused_settings(platform::App& app) {
    auto refused = settings::refused_file();
    if (!refused) return;
    app.emit(std::string(platform::kSettingsRefusedEvent),
             nlohmann::json{{"path", refused->path.string()},
                            {"reason", refused->reason},
                            {"kept_as", refused->kept_as.string()}});
}

void on_tray_menu_event(platform::App& app, std::string_view id) {
    if (id == "quit") {
        request_quit(app);
    } else if (id == "toggle") {
        platform::App* a = &app;
        spawn_thread("переключении записи", [a, state = find_state(app)] { toggle_recording_thread(*a, state); });
    } else if (id == "discard") {
        platform::App* a = &app;
        spawn_thread("отмене записи", [a, state = find_state(app)] { discard_recording(*a, state); });
    } else if (id == "settings") {
        show_settings_window(app);
    }
}

void on_run_event(platform::App& app, platform::RunEvent& event) {
    if (event.kind != platform::RunEvent::Kind::ExitRequested) return;
    if (event.exit_code) return;  // an exit with a code goes through
    event.cancel_exit = true;
    if (app.window_exists()) request_quit(app);
}

void request_quit(platform::App& app, std::atomic<bool>& started,
                  const std::function<void(std::function<void()>)>& spawn) {
    if (started.exchange(true)) return;
    spawn([&app] { graceful_quit(app); });
}

void request_quit(platform::App& app) {
    request_quit(app, quit_started(), [](std::function<void()> fn) { spawn_thread("выход", std::move(fn)); });
}

void graceful_quit(platform::App& app, const QuitClock& clock) {
    auto state = find_state(app);
    // A start or stop under way (page or tray) is let end first: leaving in the middle of one would
    // cut the tracks off before the recorder closed them and leave meta.json at "recording".
    auto under_way = [&] { return state->recording_start_guard.load() || state->recording_stop_guard.load(); };
    if (state) {
        const auto settle = clock.now() + kQuitWait;
        while (under_way() && clock.now() < settle) clock.sleep(kQuitPoll);
    }
    if (state && state->rec_state().is_recording()) {
        (void)stop_recording(app, *state, /*discard=*/false);  // its failure already set the state and the note
    }
    const auto deadline = clock.now() + kQuitWait;
    while (state && (state->processing_count->load() != 0 || state->recording_stop_guard.load()) &&
           clock.now() < deadline)
        clock.sleep(kQuitPoll);
    diag::mark_clean_exit();
    app.exit(0);
}

Result<void> setup_app(platform::App& app, SetupInputs in) {
    // The state is registered before the tray exists, so that every menu choice finds it.
    AppState::Config config;
    config.api = in.api;
    config.settings = std::move(in.settings);
    config.recorder = in.make_recorder ? in.make_recorder() : audio::new_recorder();
    auto state = std::make_shared<AppState>(std::move(config));
    app.manage(state);
    // The window shows the defaults in place of the user's file: the user is told before a save
    // writes them over it. The event waits for the first page that listens.
    tell_refused_settings(app);

    if (in.build_tray) {
        if (auto r = in.build_tray(); !r) return r;
    }

    // Recordings that an earlier run left unfinished (a crash, a quit, a failed send) are sent again.
    auto pending = records::pending_recordings();
    if (!pending.empty()) {
        log::get(log::kApp)->info("Необработанных записей: {}", pending.size());
        state->workers.spawn_process_pending(app, *state, std::move(pending));
    }

    // Start at sign-in is switched on whenever it is found off; a query that fails counts as off.
    if (in.autostart) {
        auto enabled = in.autostart->is_enabled();
        if (!enabled || !*enabled) {
            if (auto r = in.autostart->enable(); !r)
                log::get(log::kApp)->warn("Автозапуск не включился: {}", r.error().chain());
        }
    }

    // Started at sign-in with a stored sign-in, the program stays in the tray.
    const bool by_autostart = started_by_autostart(in.args);
    if (window_opens_at_start(by_autostart, [&] { return in.api && in.api->has_refresh_token(); }))
        show_settings_window(app);

    // The model threads and the ticker start last: what they report goes to the state and the tray.
    if (in.start_model_threads) {
        in.start_model_threads(app, *state);
    } else {
        if (!models::model_present()) start_initial_model_download(app, *state);
        start_maintenance_loop(app, *state);
    }
    platform::App* a = &app;
    spawn_thread("тикере записи", [a, state] { recording_ticker(*a, state); });
    return {};
}

}  // namespace corvanta::shell

#pragma once
// Start-up decisions, the run-event rule, the tray menu handler, the window and the orderly quit.
// Threading: setup_app, on_run_event, on_tray_menu_event and show_settings_window run on the main
// thread; request_quit may be called from any thread; graceful_quit is the quit thread's body.

#include "core/error.h"
#include "api/client.h"
#include "audio/recorder.h"
#include "settings/settings.h"
#include "main/app_state.h"
#include "main/quit_flag.h"
#include "platform/app.h"
#include "platform/autostart.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanta::shell {

// True when any argument, the program's own path included, is exactly "--autostart".
bool started_by_autostart(std::span<const std::string> args);
// Whether the setup step opens the window: always unless started at sign-in with a stored sign-in.
// `has_refresh_token` is asked only when started at sign-in.
bool window_opens_at_start(bool by_autostart, const std::function<bool()>& has_refresh_token);

// Shows and focuses the window `settings`, or builds it; failures are ignored.
void show_settings_window(platform::App& app);
// Tells the page, once, that the settings file found at start was refused (settings-refused with its
// path, the reason and where the first save keeps it); nothing when the file was used or absent.
void tell_refused_settings(platform::App& app);
// The tray's menu choice by item id.
void on_tray_menu_event(platform::App& app, std::string_view id);
// The run-loop rule: an exit request without a code is cancelled (and starts the quit when a window
// is still open); one with a code goes through.
void on_run_event(platform::App& app, platform::RunEvent& event);

// Starts graceful_quit on its own thread once; returns at once.
void request_quit(platform::App& app);
// The same with an explicit flag and thread starter (tests).
void request_quit(platform::App& app, std::atomic<bool>& started,
                  const std::function<void(std::function<void()>)>& spawn);

// How the quit waits; real clock and sleep by default.
struct QuitClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};
inline constexpr std::chrono::seconds kQuitWait{30};
inline constexpr std::chrono::milliseconds kQuitPoll{200};

// Lets a start or stop under way end (at most 30 s), stops a running recording (kept), waits at
// most 30 s for recordings being finished (the count is tested before each 200 ms sleep), removes
// the crash marker and asks to exit with code 0.
void graceful_quit(platform::App& app, const QuitClock& clock = {});

struct SetupInputs {
    settings::Settings settings;
    std::shared_ptr<api::ApiClient> api;
    std::function<std::unique_ptr<audio::Recorder>()> make_recorder;  // empty: audio::new_recorder()
    std::vector<std::string> args;       // the process's command line, its own path first
    platform::Autostart* autostart = nullptr;
    std::function<Result<void>()> build_tray;  // builds the tray menu and the icon "main"
    // Starts the first model download (when the model is missing) and the maintenance loop; empty:
    // the real ones. Tests that must not reach the model's sources put their own here.
    std::function<void(platform::App&, AppState&)> start_model_threads;
};
// The framework's setup step, in its order; an error makes start-up fail.
Result<void> setup_app(platform::App& app, SetupInputs inputs);

}  // namespace corvanta::shell

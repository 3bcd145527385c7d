#pragma once
// STAND-INS for what start-up calls and other parts of the program provide (settings, service client,
// diagnostics, recorder, application state, recordings, model, background loops, command dispatcher).
// Kept together here so each can be swapped for the real one. None of them does anything silently
// wrong: no sign-in is stored, the model counts as absent but nothing is downloaded, no recordings wait.
// Threading: as the real ones; everything here may be called from any thread.

#include "core/error.h"
#include "platform/app.h"
#include "platform/bridge.h"

#include <spdlog/common.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanta::shell::standin {

// Stand-in of settings::Settings with its defaults.
struct Settings {
    std::string server_url = "https://api.corvanta.ai";
    std::string user_name = "Я";
    std::string model_path;
    bool keep_audio = false;
    std::string ui_lang = "ru";
};
// Loading settings.json: the defaults (the server from CORVANTA_SERVER when set); nothing is written.
Settings load_settings();

// Stand-in of api::ApiClient: holds the server address only.
struct ApiClient {
    std::string base_url;
};
std::shared_ptr<ApiClient> make_api_client(const Settings& settings);
// Whether a sign-in is stored: never, until the credential store is wired in.
bool has_refresh_token(const ApiClient& api);

// Diagnostics: the log sinks' wrap (the DiagLogger hook: returns the sinks unchanged), crash marker,
// sender thread and clean-exit marker; all do nothing yet.
std::vector<spdlog::sink_ptr> wrap_diag_sinks(std::vector<spdlog::sink_ptr> sinks);
void start_diagnostics();
void start_events_sender(std::shared_ptr<ApiClient> api);
void mark_clean_exit();

// The recording state, as far as the shell reads it.
enum class RecState { Idle, Recording, Processing };

// Stand-in of the AppState: the parts the shell uses (state read, recordings being finished).
struct AppState {
    std::shared_ptr<ApiClient> api;
    Settings settings;
    mutable std::mutex rec_state_mutex;
    RecState rec_state = RecState::Idle;
    std::atomic<int> processing_count{0};

    RecState rec_state_now() const {
        std::lock_guard lock(rec_state_mutex);
        return rec_state;
    }
};

// Stopping a recording (keep): nothing records in the stand-in, so it only reports that.
Result<void> stop_recording(platform::App& app, bool keep);

// Unfinished recording folders: none.
std::vector<std::filesystem::path> pending_recordings();
void spawn_process_pending(platform::App& app, std::vector<std::filesystem::path> folders);
// The standard model file is not checked yet: absent.
bool model_present();
// No download is started by the stand-in; one warn line says so.
void start_initial_model_download(platform::App& app);
void start_maintenance_loop(platform::App& app);
void start_recording_ticker(platform::App& app);

// Stand-in dispatcher of the 35 commands: get_settings answers the held settings; every other
// command answers "команда ещё не подключена: {name}".
bool invoke_handler(platform::App& app, platform::CommandCall call);

}  // namespace corvanta::shell::standin

#include "main/standins.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <format>

namespace corvanta::shell::standin {

Settings load_settings() {
    Settings s;
    if (const char* server = std::getenv("CORVANTA_SERVER")) s.server_url = server;
    return s;
}

std::shared_ptr<ApiClient> make_api_client(const Settings& settings) {
    auto api = std::make_shared<ApiClient>();
    api->base_url = settings.server_url;
    return api;
}

bool has_refresh_token(const ApiClient&) { return false; }

std::vector<spdlog::sink_ptr> wrap_diag_sinks(std::vector<spdlog::sink_ptr> sinks) { return sinks; }
void start_diagnostics() {}
void start_events_sender(std::shared_ptr<ApiClient>) {}
void mark_clean_exit() {}

Result<void> stop_recording(platform::App& app, bool) {
    auto state = app.state<AppState>();
    if (!state || state->rec_state_now() != RecState::Recording) return fail(std::string("запись не идёт"));
    std::lock_guard lock(state->rec_state_mutex);
    state->rec_state = RecState::Idle;
    return {};
}

std::vector<std::filesystem::path> pending_recordings() { return {}; }
void spawn_process_pending(platform::App&, std::vector<std::filesystem::path>) {}
bool model_present() { return false; }
void start_initial_model_download(platform::App&) {
    log::get(log::kModels)->warn("Загрузка модели распознавания ещё не подключена");
}
void start_maintenance_loop(platform::App&) {}
void start_recording_ticker(platform::App&) {}

bool invoke_handler(platform::App& app, platform::CommandCall call) {
    if (call.name == "get_settings") {
        auto state = app.state<AppState>();
        Settings s = state ? state->settings : Settings{};
        nlohmann::ordered_json j;
        j["server_url"] = s.server_url;
        j["user_name"] = s.user_name;
        j["model_path"] = s.model_path;
        j["keep_audio"] = s.keep_audio;
        j["ui_lang"] = s.ui_lang;
        call.reply.ok(j);
        return true;
    }
    call.reply.error(std::format("команда ещё не подключена: {}", call.name));
    return true;
}

}  // namespace corvanta::shell::standin

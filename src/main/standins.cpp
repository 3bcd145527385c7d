#include "main/standins.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <format>

namespace corvanta::shell::standin {

std::vector<spdlog::sink_ptr> wrap_diag_sinks(std::vector<spdlog::sink_ptr> sinks) { return sinks; }
void start_diagnostics() {}
void start_events_sender(std::shared_ptr<api::ApiClient>) {}
void mark_clean_exit() {}

bool model_present() { return false; }
void start_initial_model_download(platform::App&) {
    log::get(log::kModels)->warn("Загрузка модели распознавания ещё не подключена");
}
void start_maintenance_loop(platform::App&) {}
}  // namespace corvanta::shell::standin

/*
 * Gives the two model start-up calls bodies without work: one logs a warning, the other returns at
 * once.
 */
#include "main/standins.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <format>

namespace corvanta::shell::standin {

void start_initial_model_download(platform::App&) {
    log::get(log::kModels)->warn("Загрузка модели распознавания ещё не подключена");
}
void start_maintenance_loop(platform::App&) {}
}  // namespace corvanta::shell::standin

#pragma once
// STAND-INS for what start-up calls and other parts of the program provide (diagnostics, model,
// background loops).
// Kept together here so each can be swapped for the real one. None of them does anything silently
// wrong: the model counts as absent but nothing is downloaded.
// Threading: as the real ones; everything here may be called from any thread.

#include "api/client.h"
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

// Diagnostics: the log sinks' wrap (the DiagLogger hook: returns the sinks unchanged), crash marker,
// sender thread and clean-exit marker; all do nothing yet.
std::vector<spdlog::sink_ptr> wrap_diag_sinks(std::vector<spdlog::sink_ptr> sinks);
void start_diagnostics();
void start_events_sender(std::shared_ptr<api::ApiClient> api);
void mark_clean_exit();

// The standard model file is not checked yet: absent.
bool model_present();
// No download is started by the stand-in; one warn line says so.
void start_initial_model_download(platform::App& app);
void start_maintenance_loop(platform::App& app);

}  // namespace corvanta::shell::standin

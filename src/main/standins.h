#pragma once
// STAND-INS for what start-up calls and other parts of the program provide (the model download and
// the maintenance loop).
// Kept together here so each can be swapped for the real one. None of them does anything silently
// wrong: a missing model is reported in the log, nothing is downloaded.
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

// No download is started by the stand-in; one warn line says so.
void start_initial_model_download(platform::App& app);
void start_maintenance_loop(platform::App& app);

}  // namespace corvanta::shell::standin

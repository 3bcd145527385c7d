#pragma once
// The shell's side of the worker threads: the host they run in (tray note, page events, the
// notification, the recording state, the settings, a sleep that a quit cuts short) and the model
// threads that start-up begins.
// Threading: any thread; everything here returns at once and works on threads of its own.

#include "main/app_state.h"
#include "main/quit_flag.h"
#include "pipeline/pipeline_config.h"
#include "pipeline/workers/host.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace corvanta::shell {

// Sleeps `d` in pieces of at most 200 ms; false as soon as `quitting` is set (the quit routine's
// flag by default), so a finishing thread between two attempts never holds a quit up.
bool sleep_unless_quitting(std::chrono::milliseconds d, const std::atomic<bool>& quitting = quit_started());

// The settings' model path when it is not empty and something exists there, else the standard
// model file; the user's name and keep_audio.
pipeline::PipelineConfig pipeline_config(const AppState& state);

// The workers' host over the application and its state.
pipeline::workers::WorkerHost worker_host(platform::App& app, AppState& state);

// The workers of a recording with the given sleep between their attempts and polls (tests shorten
// it); default_workers() uses one that a quit cuts short.
Workers make_workers(std::function<bool(std::chrono::milliseconds)> sleep);

// The first model download at start (progress, then "model-ready" or "model-error").
void start_initial_model_download(platform::App& app, AppState& state);
// The maintenance loop every 600 s for the life of the program.
void start_maintenance_loop(platform::App& app, AppState& state);

}  // namespace corvanta::shell

#pragma once
// What the worker threads around recordings (finishing, summary poller, resending, maintenance and
// model threads) ask of the program they run in: the status note, page events, the desktop
// notification, the recording state, the settings, a clock and a sleep, and a thread starter.
// The program's shell fills it in; tests fill it with fakes and a clock of their own.
// Threading: every member may be called from any thread at any time; none of them may block for
// long except `sleep`.

#include "api/client.h"
#include "core/error.h"
#include "pipeline/pipeline_config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace corvanta::pipeline::workers {

enum class RunKind { Idle, Recording, Processing };

// The recording state as the workers need it: its kind and, while recording, the folder.
struct RecordingNow {
    RunKind kind = RunKind::Idle;
    std::filesystem::path folder;
};

struct WorkerHost {
    std::shared_ptr<api::ApiClient> api;
    // Recordings being finished: raised by a kept stop, lowered once by its finishing thread.
    std::shared_ptr<std::atomic<std::uint32_t>> processing_count = std::make_shared<std::atomic<std::uint32_t>>(0);

    // Stores the status note and shows it in the tray.
    std::function<void(std::string)> set_note = [](std::string) {};
    // The status note stored now.
    std::function<std::string()> note = [] { return std::string(); };
    // Sends an event to the page; a failure is ignored.
    std::function<void(std::string event, nlohmann::json payload)> emit = [](std::string, nlohmann::json) {};
    // Shows a desktop notification; a failure is ignored.
    std::function<void(std::string title, std::string body)> notify = [](std::string, std::string) {};
    // Keeps the id of the meeting whose summary just became ready, for the page to take.
    std::function<void(std::string meeting_id)> set_ready_meeting = [](std::string) {};

    std::function<RecordingNow()> recording = [] { return RecordingNow{}; };
    // Processing becomes Idle, checked and set in one step; false when the state was another one
    // (a recording started meanwhile is never overwritten).
    std::function<bool()> idle_if_processing = [] { return false; };
    // What the pipeline takes from the settings, built anew at each call.
    std::function<pipeline::PipelineConfig()> config = [] { return pipeline::PipelineConfig{}; };
    // The settings' ui_lang is exactly "en".
    std::function<bool()> english = [] { return false; };

    // The recognition roads (the real ones unless a test swaps them), the model fetch among them.
    pipeline::Speech speech = pipeline::Speech::standard();

    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Sleeps `d`; false when the program began to quit, which ends the sleep early.
    std::function<bool(std::chrono::milliseconds d)> sleep;
    // Starts `fn` on a new guarded thread; throws std::system_error when the system refuses one.
    std::function<void(std::string name, std::function<void()> fn)> spawn;
};

// A host with the real clock, a sleep that never ends early and spawn_thread.
WorkerHost default_host();

}  // namespace corvanta::pipeline::workers

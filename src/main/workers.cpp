/*
 * Connects the pipeline's worker code to the application, its state and the tray. worker_host
 * fills a table of callbacks through which a worker reads settings, shows notes and changes the
 * recording state; the other functions hand such a host to the threads and to the finishing of a
 * recording. A recording first gets a live transcription handle, which finalize later stops and
 * joins. The hosts built here share one model keeper.
 */
#include "main/workers.h"

#include "core/thread.h"
#include "main/tray_status.h"
#include "models/model_store.h"
#include "pipeline/workers/finishing.h"
#include "pipeline/workers/maintenance.h"
#include "pipeline/workers/pending.h"
#include "platform/heap.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace corvanta::shell {
namespace fs = std::filesystem;
namespace workers = pipeline::workers;
namespace {

// One keeper of the model's download waits for the whole run: the first download and the
// maintenance loop's retries share it.
std::shared_ptr<workers::ModelKeeper> model_keeper() {
    static auto keeper = std::make_shared<workers::ModelKeeper>();
    return keeper;
}

LiveHandle start_live_transcription(AppState& state, const fs::path& folder) {
    // Settings and client are copied here, before the thread starts, so the live loop keeps the
    // configuration the recording began with and never touches `state` itself.
    pipeline::PipelineConfig config = pipeline_config(state);
    std::shared_ptr<api::ApiClient> api = state.api;
    return LiveHandle::spawn([folder, config, api](audio::StopSignal& stop) -> LiveHandle::Model {
        return workers::live_transcription_loop(folder, config, api,
                                                [&stop] { return stop.wait_for(workers::kLiveStepEvery); });
    });
}

void finalize(workers::WorkerHost host, std::optional<LiveHandle> live, const fs::path& folder,
              std::shared_ptr<std::atomic<std::uint32_t>> count) {
    // Both stay empty when the recording had no live transcription; finalize_recording is then
    // given an empty join and no slot.
    std::function<LiveHandle::Model()> join;
    std::optional<pipeline::finish::ProcessingSlot> slot;
    if (live) {
        slot = live->take_slot();  // the recording's own hold of its folder, kept since its start
        join = [&live] {
            // The stop goes out before the join, which would otherwise wait for a loop that nobody
            // has told to end. The lambda refers to the local `live`, so it must not be called
            // after finalize returns.
            live->send_stop();
            return live->join();
        };
    }
    workers::finalize_recording(host, join, folder, std::move(slot), std::move(count));
    // The recording's threads and its model are gone; what they freed goes back to the system.
    platform::release_free_heap();
}

}  // namespace

bool sleep_unless_quitting(std::chrono::milliseconds d, const std::atomic<bool>& quitting) {
    constexpr std::chrono::milliseconds kQuitCheck{200};
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        // The flag is tested before the deadline, so a quit wins even when the time is already up.
        // A sleep of 500 ms runs as 200, 200 and 100, with a test before each piece.
        if (quitting.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kQuitCheck, end - now));
    }
}

pipeline::PipelineConfig pipeline_config(const AppState& state) {
    // One copy serves all the fields, so a settings change in the middle cannot mix old and new
    // values.
    const settings::Settings s = state.settings();
    pipeline::PipelineConfig c;
    std::error_code ec;
    // The error_code form keeps an unreachable path from throwing. The fallback to the standard
    // path is taken without checking that a file is there.
    const bool own_model = !s.model_path.empty() && fs::exists(fs::status(s.model_path, ec));
    c.model_path = own_model ? fs::path(s.model_path) : models::default_model_path();
    c.user_name = s.user_name;
    c.keep_audio = s.keep_audio;
    return c;
}

workers::WorkerHost worker_host(platform::App& app, AppState& state) {
    workers::WorkerHost h = workers::default_host();
    // Threads started from here may outlive the caller; they keep the registered state alive (none in
    // tests that hold the state themselves).
    std::shared_ptr<AppState> keep = find_state(app);
    // The callbacks outlive this call, so they capture pointers by value. `keep` is captured only
    // to own the state; nothing here extends the life of `app`, which must outlast the threads.
    platform::App* a = &app;
    AppState* s = &state;
    h.api = state.api;
    h.processing_count = state.processing_count;
    h.set_note = [a, s, keep](std::string text) { set_note(*a, *s, std::move(text)); };
    h.note = [s, keep] { return s->note(); };
    h.emit = [a](std::string event, nlohmann::json payload) { a->emit(std::move(event), std::move(payload)); };
    h.notify = [a](std::string title, std::string body) { a->notify(std::move(title), std::move(body)); };
    h.set_ready_meeting = [s, keep](std::string id) { s->set_ready_meeting(std::move(id)); };
    h.recording = [s, keep] {
        // Kind and folder are read from one copy, so the folder belongs to the state being
        // reported.
        RecState r = s->rec_state();
        switch (r.kind) {
            case RecKind::Recording: return workers::RecordingNow{workers::RunKind::Recording, r.folder};
            case RecKind::Processing: return workers::RecordingNow{workers::RunKind::Processing, {}};
            case RecKind::Idle: break;
        }
        return workers::RecordingNow{};
    };
    // If a new recording began while an older one was finishing, the state is Recording, and this
    // changes nothing and returns false.
    h.idle_if_processing = [a, s, keep] { return set_rec_state_if(*a, *s, RecKind::Processing, RecState::idle()); };
    // Read anew at each call, so a long-running worker sees settings changed since its host was
    // built.
    h.config = [s, keep] { return pipeline_config(*s); };
    h.english = [s, keep] { return s->settings().ui_lang == "en"; };
    h.sleep = [](std::chrono::milliseconds d) { return sleep_unless_quitting(d); };
    // Wraps the fetch function that default_host supplied, so it has to come after that call.
    h.speech.fetch_model = workers::fetch_within_wait(model_keeper(), h.speech.fetch_model,
                                                      [] { return std::chrono::steady_clock::now(); });
    return h;
}

void start_initial_model_download(platform::App& app, AppState& state) {
    // The thread's function owns the host and the keeper, so both survive the return of this call.
    auto host = std::make_shared<workers::WorkerHost>(worker_host(app, state));
    auto keeper = model_keeper();
    spawn_thread("скачивании модели", [host, keeper] { workers::initial_model_download(*host, *keeper); });
}

void start_maintenance_loop(platform::App& app, AppState& state) {
    auto host = std::make_shared<workers::WorkerHost>(worker_host(app, state));
    auto keeper = model_keeper();
    spawn_thread("обслуживании", [host, keeper] { workers::maintenance_loop(*host, keeper); });
}

Workers make_workers(std::function<bool(std::chrono::milliseconds)> sleep) {
    auto host_of = [sleep](platform::App& app, AppState& state) {
        // Each call builds a fresh host and replaces only its sleep, which is how a shorter wait
        // reaches the finishing and the pending recordings.
        workers::WorkerHost h = worker_host(app, state);
        h.sleep = sleep;
        return h;
    };
    Workers w;
    w.start_live_transcription = [](platform::App&, AppState& s, const fs::path& f) { return start_live_transcription(s, f); };
    w.finalize = [host_of](platform::App& app, AppState& state, std::optional<LiveHandle> live, fs::path folder,
                           std::shared_ptr<std::atomic<std::uint32_t>> count) {
        finalize(host_of(app, state), std::move(live), folder, std::move(count));
    };
    w.spawn_process_pending = [host_of](platform::App& app, AppState& state, std::vector<fs::path> folders) {
        workers::spawn_process_pending(host_of(app, state), std::move(folders));
    };
    return w;
}

Workers default_workers() {
    return make_workers([](std::chrono::milliseconds d) { return sleep_unless_quitting(d); });
}

}  // namespace corvanta::shell

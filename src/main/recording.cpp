#include "main/recording.h"

#include "core/log.h"
#include "core/thread.h"
#include "core/uuid.h"
#include "diag/diagnostics.h"
#include "platform/data_folders.h"
#include "main/tray_status.h"
#include "platform/heap.h"
#include "records/folder_records.h"
#include "records/recording_folder.h"

#include <system_error>

namespace corvanta::shell {
namespace fs = std::filesystem;
namespace {

// Clears a guard on every road out of the scope that took it.
class GuardRelease {
public:
    explicit GuardRelease(std::atomic<bool>& flag) : flag_(flag) {}
    ~GuardRelease() { flag_.store(false); }
    GuardRelease(const GuardRelease&) = delete;
    GuardRelease& operator=(const GuardRelease&) = delete;

private:
    std::atomic<bool>& flag_;
};

void open_window_on_main(platform::App& app) {
    platform::App* a = &app;
    app.post([a] {
        if (a->window_exists()) a->show_window();
        else a->build_window();  // a failure is ignored
    });
}

// A discarded folder loses its meta.json before anything else, and durably, so that neither the
// resending of unfinished recordings nor the live step (which creates meetings from it) can pick the
// recording up again, even after a crash or a quit before the clean-up ends.
void mark_discarded(const fs::path& folder) {
    if (auto m = records::RecordingFolder(folder).mark_discarded(); !m)
        log::get(log::kApp)->error("Не удалось пометить запись {} как отменённую: {}", folder.string(),
                                   m.error().chain());
}

std::shared_ptr<AppState> keep_alive(platform::App& app) { return find_state(app); }

// Idle after a failed start, checked and set in one hold of rec_state; false when a recording runs.
bool idle_unless_recording(platform::App& app, AppState& state) {
    return set_rec_state_if(app, state, RecKind::Idle, RecState::idle()) ||
           set_rec_state_if(app, state, RecKind::Processing, RecState::idle());
}

}  // namespace

std::string stop_meta_failed_note(const Error& e) {
    return diag::first_chars("⚠ Запись остановлена, но meta.json не записан: " + e.chain(), 150);
}

std::string start_failed_note(const Error& e) {
    return diag::first_chars("⚠ Запись не началась: " + e.innermost(), 150);
}

Result<void> start_recording(platform::App& app, AppState& state) {
    if (state.recording_start_guard.exchange(true)) return {};  // another start is under way
    GuardRelease release(state.recording_start_guard);

    if (state.rec_state().is_recording()) return {};

    if (!state.api || !state.api->has_refresh_token()) {
        open_window_on_main(app);
        return fail(std::string(kNotSignedIn));
    }

    const std::string client_id = new_uuid_hex();
    auto created = records::RecordingFolder::create(platform::recordings_dir(), client_id);
    if (!created) return fail(created.error());
    const fs::path folder = created->path();
    std::error_code ec;
    // Held from here to the end of the finishing, so no other run takes the folder while it records:
    // the folder is in the list of folders being finished from now on, and locked where the file
    // system can lock it.
    auto slot = pipeline::finish::ProcessingSlot::take(folder);
    if (!slot) {
        const bool busy = slot.error().message() == pipeline::finish::kAlreadyProcessing;
        fs::remove_all(folder, ec);
        return fail(busy ? Error("папка записи " + folder.string() + " занята") : slot.error());
    }
    pipeline::finish::ProcessingSlot folder_slot = std::move(*slot);

    state.write_window_choice(folder);
    // The last recording's note goes; the tray shows this one's status from its start.
    state.store_note({});
    if (auto w = records::write_meta(folder, records::Meta::fresh(client_id, records::Timestamp::now())); !w)
        return fail(w.error());  // the folder with window.txt stays; without meta.json it is never resent

    bool system_ok = false;
    bool mic_ok = false;
    Result<void> started;
    try {
        state.with_recorder([&](audio::Recorder* recorder) {
            started = recorder->start_capture(folder);
            if (!started) return;
            system_ok = recorder->system_audio_active();
            mic_ok = recorder->microphone_active();
        });
    } catch (...) {
        // Not even a crash of the recorder may leave a folder at "recording" to be resent.
        fs::remove_all(folder, ec);
        throw;
    }
    if (!started) {
        fs::remove_all(folder, ec);
        return fail(started.error());
    }
    if (!system_ok)
        log::get(log::kApp)->warn("Пишется только микрофон: нет доступа к записи экрана и системного звука");

    // The live handle is in place before anyone can see Recording, so a stop always finds it.
    std::optional<LiveHandle> started_live;
    try {
        started_live.emplace(state.workers.start_live_transcription(app, state, folder));
    } catch (...) {
        // No live thread (the system refused one): the capture is not left running unseen, where no
        // stop could reach it.
        state.with_recorder([](audio::Recorder* recorder) { (void)recorder->stop_capture(); });
        fs::remove_all(folder, ec);
        throw;
    }
    LiveHandle live = std::move(*started_live);
    live.hold(std::move(folder_slot));
    (void)state.swap_live(std::move(live));  // an older handle let go here is told to stop
    set_rec_state(app, state, RecState::recording(folder, std::chrono::steady_clock::now(), system_ok, mic_ok));
    return {};
}

Result<void> stop_recording(platform::App& app, AppState& state, bool discard) {
    if (state.recording_stop_guard.exchange(true)) return {};  // another stop is under way
    GuardRelease release(state.recording_stop_guard);
    // A stop that lost the race to another one finds nothing to stop and leaves the state alone.
    if (!state.rec_state().is_recording()) return {};

    std::optional<LiveHandle> live = state.swap_live(std::nullopt);

    Result<audio::RecordedTracks> stopped = state.with_recorder([&](audio::Recorder* recorder) {
        auto r = recorder->stop_capture();
        if (r) return r;
        // meta.json keeps stage "recording", so the recording is resent later.
        if (live) live->send_stop();
        live.reset();
        set_rec_state(app, state, RecState::idle());
        set_note(app, state, std::string(kStopFailedNote));
        return r;
    });
    if (!stopped) return fail(stopped.error());
    audio::RecordedTracks tracks = std::move(*stopped);

    if (discard) {
        mark_discarded(tracks.folder);
        set_rec_state(app, state, RecState::idle());
        auto held = std::make_shared<std::optional<LiveHandle>>(std::move(live));
        spawn_thread("удалении записи", [held, folder = tracks.folder, api = state.api] {
            delete_discarded_recording(std::move(*held), folder, api);
        });
        return {};
    }

    std::optional<Error> meta_failed;
    if (auto meta = records::read_meta(tracks.folder); !meta) {
        meta_failed = meta.error();
    } else {
        meta->started_at = records::Timestamp::from(tracks.started_at);
        meta->stopped_at = records::Timestamp::from(tracks.stopped_at);
        meta->has_system = tracks.system.has_value();
        meta->stage = records::Stage::Recorded;
        if (auto w = records::write_meta(tracks.folder, *meta); !w) meta_failed = w.error();
    }
    set_rec_state(app, state, RecState::processing());
    if (meta_failed) {
        // A full disk must not pass for a saved recording: the tracks stay, meta.json keeps its stage
        // "recording", and the recording is found again as unfinished.
        log::get(log::kApp)->error("meta.json: {}", meta_failed->chain());
        set_note(app, state, stop_meta_failed_note(*meta_failed));
    }
    state.processing_count->fetch_add(1);
    auto keep = keep_alive(app);
    auto count = state.processing_count;
    auto held = std::make_shared<std::optional<LiveHandle>>(std::move(live));
    try {
        spawn_thread("завершении записи", [&app, &state, keep, held, folder = tracks.folder, count] {
            state.workers.finalize(app, state, std::move(*held), folder, count);
        });
    } catch (...) {
        // No finishing thread: the count it would have lowered goes down here, or every later resend
        // would wait for it and each quit its full 30 s. The recording stays pending.
        count->fetch_sub(1);
        set_rec_state_if(app, state, RecKind::Processing, RecState::idle());
        throw;
    }
    return {};
}

void delete_discarded_recording(std::optional<LiveHandle> live, fs::path folder, std::shared_ptr<api::ApiClient> api) {
    if (live) {
        live->send_stop();
        (void)live->join();
        platform::release_free_heap();  // the live thread's model and buffers
    }
    if (auto st = records::read_live_state(folder); st && st->meeting_id && api) {
        if (auto d = api->delete_meeting(*st->meeting_id); !d)
            log::get(log::kApp)->warn("Не удалось удалить встречу {} на сервере: {}", *st->meeting_id, d.error().chain());
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void toggle_recording(platform::App& app, AppState& state) {
    const bool was_recording = state.rec_state().is_recording();
    Result<void> r = was_recording ? stop_recording(app, state, false) : start_recording(app, state);
    if (r) return;
    log::get(log::kApp)->error("{}", r.error().chain());
    if (!was_recording) {
        // A start from the page that succeeded meanwhile is not overwritten.
        if (idle_unless_recording(app, state)) set_note(app, state, start_failed_note(r.error()));
    } else if (set_rec_state_if(app, state, RecKind::Recording, RecState::idle())) {
        set_note(app, state, std::string(kStopFailedNote));
    }
}

void toggle_recording_thread(platform::App& app, std::shared_ptr<AppState> state) {
    if (state) toggle_recording(app, *state);
}

void discard_recording(platform::App& app, std::shared_ptr<AppState> state) {
    if (!state || !state->rec_state().is_recording()) return;
    if (auto r = stop_recording(app, *state, true); !r) log::get(log::kApp)->error("{}", r.error().chain());
}

Answer<void> start_recording_cmd(platform::App& app, AppState& state) {
    if (state.rec_state().is_recording()) return {};
    auto r = start_recording(app, state);
    if (r) return {};
    idle_unless_recording(app, state);
    return std::unexpected("Запись не началась: " + r.error().innermost());
}

Answer<void> stop_recording_cmd(platform::App& app, AppState& state) {
    if (!state.rec_state().is_recording()) return {};
    auto r = stop_recording(app, state, false);
    if (r) return {};
    return std::unexpected(r.error().chain());
}

}  // namespace corvanta::shell

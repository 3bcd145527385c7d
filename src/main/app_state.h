#pragma once
// The single application state and the recording state.
// Threading: each value has a lock of its own, private to AppState and taken only by its members;
// nothing holds the whole state. Where locks nest, the order is
//   recorder, then rec_state, then window_choice, then note
// (a body given to with_recorder may store the recording state and the note; read_status takes
// window_choice and note inside its rec_state hold, after its body), and
//   settings writer, then settings
// (a body given to write_settings reads and replaces the record). The live handle, the ready meeting
// and the launcher are each taken alone. No code takes them in another order, and no body given to a
// member takes a lock that comes before the member's own.

#include "api/client.h"
#include "audio/wav/clock.h"
#include "audio/recorder.h"
#include "pipeline/asr/recognizer.h"
#include "pipeline/finish/finish.h"
#include "platform/app.h"
#include "platform/launcher.h"
#include "records/recording_folder.h"
#include "settings/settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::shell {

using MonoTime = std::chrono::steady_clock::time_point;

enum class RecKind { Idle, Recording, Processing };

struct RecState {
    RecKind kind = RecKind::Idle;
    // Only meaningful while Recording.
    std::filesystem::path folder;
    MonoTime started{};
    bool system_ok = false;
    bool mic_ok = false;
    // Why a track stopped being written: its file refused the samples (a full disk); empty otherwise.
    std::string write_error;

    static RecState idle() { return {}; }
    static RecState processing() { return {RecKind::Processing, {}, {}, false, false, {}}; }
    static RecState recording(std::filesystem::path folder, MonoTime started, bool system_ok, bool mic_ok) {
        return {RecKind::Recording, std::move(folder), started, system_ok, mic_ok, {}};
    }
    bool is_recording() const { return kind == RecKind::Recording; }
};

// The stop signal and the join of one recording's live transcription thread, and the recording
// folder's processing slot that the start took: it travels with the handle to the finishing (or the
// discard) and keeps every other run off the folder meanwhile. Move-only; letting the handle go sends
// the stop (as closing the channel would), leaves the thread to end alone and frees the folder.
class LiveHandle {
public:
    using Model = std::optional<pipeline::asr::SpeechModel>;
    LiveHandle(std::shared_ptr<audio::StopSignal> stop, std::future<Model> done)
        : stop_(std::move(stop)), done_(std::move(done)) {}
    LiveHandle(LiveHandle&&) noexcept = default;
    LiveHandle& operator=(LiveHandle&& other) noexcept;
    LiveHandle(const LiveHandle&) = delete;
    LiveHandle& operator=(const LiveHandle&) = delete;
    ~LiveHandle();

    void send_stop() const;
    // Waits for the thread to end; its model, or none when it gave none or ended by a crash.
    Model join();

    // The folder's slot, kept until take_slot() or the end of the handle.
    void hold(pipeline::finish::ProcessingSlot slot) { slot_ = std::move(slot); }
    std::optional<pipeline::finish::ProcessingSlot> take_slot() { return std::exchange(slot_, std::nullopt); }

    // A handle whose thread is `body`, run on a new guarded thread with the stop signal.
    static LiveHandle spawn(std::function<Model(audio::StopSignal&)> body);

private:
    std::shared_ptr<audio::StopSignal> stop_;
    std::future<Model> done_;
    std::optional<pipeline::finish::ProcessingSlot> slot_;
};

class AppState;

// The workers around one recording and the resending of unfinished ones. Held by the state so that
// tests can put stand-ins in; default_workers() gives the real ones.
struct Workers {
    // Starts the live transcription of a recording folder and hands back its handle.
    std::function<LiveHandle(platform::App&, AppState&, const std::filesystem::path& folder)> start_live_transcription;
    // Finishing thread body of a kept recording; it lowers processing_count once when it ends.
    std::function<void(platform::App&, AppState&, std::optional<LiveHandle>, std::filesystem::path,
                       std::shared_ptr<std::atomic<std::uint32_t>>)>
        finalize;
    // Starts the resending of unfinished recordings on a thread of its own and returns at once.
    std::function<void(platform::App&, AppState&, std::vector<std::filesystem::path>)> spawn_process_pending;
};

class AppState {
public:
    struct Config {
        std::shared_ptr<api::ApiClient> api;
        settings::Settings settings;
        std::unique_ptr<audio::Recorder> recorder;
        std::shared_ptr<platform::Launcher> launcher;  // null: the desktop's launcher when first needed
        Workers workers;                               // empty members: default_workers()
    };
    explicit AppState(Config config);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The one service client; it locks inside.
    const std::shared_ptr<api::ApiClient> api;
    // Recordings being finished (added by a kept stop, taken away by its finishing thread).
    const std::shared_ptr<std::atomic<std::uint32_t>> processing_count;
    const Workers workers;

    platform::Launcher& launcher();

    settings::Settings settings() const;
    void replace_settings(settings::Settings s);
    // Sets ui_lang and returns a copy of the whole record, in one hold of the lock.
    settings::Settings set_ui_lang(std::string lang);
    // Runs `body` holding the settings writer and gives back what it returns: save_settings and
    // set_ui_lang run their whole write-and-replace (server call included) in it, so that neither
    // loses the other's change.
    template <class Body>
    decltype(auto) write_settings(Body&& body) {
        std::lock_guard lock(settings_writer_);
        return std::forward<Body>(body)();
    }

    // Runs `body(recorder)` holding the recorder's lock and gives back what it returns; the recorder
    // is null only when the state was made without one. Blocks while a start or stop of the capture runs.
    template <class Body>
    decltype(auto) with_recorder(Body&& body) {
        std::lock_guard lock(recorder_mutex_);
        return std::forward<Body>(body)(recorder_.get());
    }

    RecState rec_state() const;
    // Stores `next`; `show` (when given) runs first in the same hold, so that of two changes made at
    // once whatever `show` draws ends with the one stored last.
    void store_rec_state(RecState next, const std::function<void(const RecState&)>& show = {});
    // The same only while the state is of kind `from`, checked and stored in one hold; false when not.
    bool store_rec_state_if(RecKind from, RecState next, const std::function<void(const RecState&)>& show = {});
    // The track flags of the recording in `folder` lowered to what is still written, and its first
    // write error kept; the state after, or none when that recording is no longer the running one.
    std::optional<RecState> lower_track_flags(const std::filesystem::path& folder, bool system_ok, bool mic_ok,
                                              const std::optional<std::string>& write_error);
    // Runs `body(rec_state)` holding rec_state alone (it may read files), then copies the window choice
    // and the note still inside that hold, so the three agree with each other.
    struct StatusRest {
        std::optional<std::uint32_t> window_choice;
        std::string note;
    };
    StatusRest read_status(const std::function<void(const RecState&)>& body) const;
    // The server id in the running recording's live.json, read while the recording cannot change;
    // none while not recording, or while live.json is missing, unreadable or holds no id yet.
    std::optional<std::string> live_meeting_id() const;

    // The window the page chose to record (none: chosen automatically). While a recording runs, its
    // window.txt is rewritten with the choice too.
    void choose_window(std::optional<std::uint32_t> window);
    std::optional<std::uint32_t> window_choice() const;
    // Writes the choice in force into `folder`'s window.txt.
    void write_window_choice(const std::filesystem::path& folder) const;

    std::string note() const;
    void store_note(std::string text);

    // Puts `next` in place of the live handle and hands back the one it replaces.
    std::optional<LiveHandle> swap_live(std::optional<LiveHandle> next);

    // The meeting whose summary is ready for the page: set by a finishing, taken once by the page.
    void set_ready_meeting(std::string id);
    std::optional<std::string> take_ready_meeting();
    // The same, left in place.
    std::optional<std::string> ready_meeting() const;

    // True while one start runs; a start that finds it taken returns at once.
    std::atomic<bool> recording_start_guard{false};
    // True while one stop runs; a second stop returns at once without touching the state.
    std::atomic<bool> recording_stop_guard{false};
    // The current Telegram sign-in attempt; only ever increased (a sign-out moves it on too).
    std::atomic<std::uint64_t> telegram_login_generation{0};
    // Moved on by every sign-out: a Telegram poll that signs in after one forgets its tokens again.
    std::atomic<std::uint64_t> signout_generation{0};

private:
    std::mutex recorder_mutex_;
    const std::unique_ptr<audio::Recorder> recorder_;

    mutable std::mutex rec_state_mutex_;
    RecState rec_state_;

    mutable std::mutex window_choice_mutex_;
    std::optional<std::uint32_t> window_choice_;

    mutable std::mutex note_mutex_;
    std::string note_;

    std::mutex live_mutex_;
    std::optional<LiveHandle> live_;

    mutable std::mutex ready_mutex_;
    std::optional<std::string> ready_meeting_;

    mutable std::mutex settings_mutex_;
    settings::Settings settings_;
    std::mutex settings_writer_;

    std::mutex launcher_mutex_;
    std::shared_ptr<platform::Launcher> launcher_;
};

// The state registered with the application, or null before setup registered it.
std::shared_ptr<AppState> find_state(platform::App& app);

// The real workers of a recording and of the resending (workers.cpp).
Workers default_workers();

}  // namespace corvanta::shell

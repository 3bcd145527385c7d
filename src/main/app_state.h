#pragma once
// The single application state and the recording state.
// Threading: every mutable part has a lock of its own and nothing holds the whole state. Where parts
// are locked together the order is recorder, then rec_state, then window_choice, then note; no code
// takes them in another order. set_rec_state and set_note may be called from any thread; they take
// rec_state and note themselves, so callers may hold recorder (and only recorder) around them.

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
    using Model = std::optional<asr::SpeechModel>;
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
    void hold(pipeline::ProcessingSlot slot) { slot_ = std::move(slot); }
    std::optional<pipeline::ProcessingSlot> take_slot() { return std::exchange(slot_, std::nullopt); }

    // A handle whose thread is `body`, run on a new guarded thread with the stop signal.
    static LiveHandle spawn(std::function<Model(audio::StopSignal&)> body);

private:
    std::shared_ptr<audio::StopSignal> stop_;
    std::future<Model> done_;
    std::optional<pipeline::ProcessingSlot> slot_;
};

class AppState;

// The workers around one recording and the resending of unfinished ones. Held by the state so that
// tests and later parts can put the real ones in; default_workers() gives the ones of this build.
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
    // Held by save_settings and set_ui_lang around their whole write-and-replace, so that neither
    // loses the other's change.
    std::mutex& settings_writer() { return settings_writer_; }

    RecState rec_state() const;

    // Parts with their locks; see the lock order at the top.
    std::mutex recorder_mutex;
    std::unique_ptr<audio::Recorder> recorder;

    mutable std::mutex rec_state_mutex;
    RecState rec_state_value;  // written only by set_rec_state

    std::mutex live_mutex;
    std::optional<LiveHandle> live;

    mutable std::mutex note_mutex;
    std::string note;

    std::mutex ready_mutex;
    std::optional<std::string> ready_meeting;

    mutable std::mutex window_choice_mutex;
    std::optional<std::uint32_t> window_choice;

    // True while one start runs; a start that finds it taken returns at once.
    std::atomic<bool> recording_start_guard{false};
    // True while one stop runs; a second stop returns at once without touching the state.
    std::atomic<bool> recording_stop_guard{false};
    // The current Telegram sign-in attempt; only ever increased (a sign-out moves it on too).
    std::atomic<std::uint64_t> telegram_login_generation{0};
    // Moved on by every sign-out: a Telegram poll that signs in after one forgets its tokens again.
    std::atomic<std::uint64_t> signout_generation{0};

private:
    mutable std::mutex settings_mutex_;
    settings::Settings settings_;
    std::mutex settings_writer_;
    std::mutex launcher_mutex_;
    std::shared_ptr<platform::Launcher> launcher_;
};

// The state registered with the application, or null before setup registered it.
std::shared_ptr<AppState> find_state(platform::App& app);

// Tray status text, toggle text and picture for the state, then the state stored.
void set_rec_state(platform::App& app, AppState& state, RecState next);
// The same, only while the state is still of kind `from`, checked and set in one hold of rec_state;
// false when it was not. Roads that look at the state and change it later (a finishing that ends,
// a sign-in that sends waiting recordings) use it, so a recording started in between is never
// overwritten with Idle or Processing.
bool set_rec_state_if(platform::App& app, AppState& state, RecKind from, RecState next);
// Stores the note and shows it as the status line and the tooltip.
void set_note(platform::App& app, AppState& state, std::string text);
std::string note_of(const AppState& state);

// The workers of this build; see workers.cpp for which of them are still stand-ins.
Workers default_workers();

}  // namespace corvanta::shell

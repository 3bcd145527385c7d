/*
 * Implements the shared application state and the handle of a live transcription thread.
 * LiveHandle pairs a stop signal with a future: spawn starts the thread, join collects its model,
 * and dropping the handle sends the stop without waiting. AppState guards its recorder, recording
 * state, settings, note and other changing values with separate mutexes, and its getters return
 * copies, so callers work on them without a lock. The mutexes are not recursive, so a callback run
 * inside a member must not call back into one that takes the same lock.
 */
#include "main/app_state.h"

#include "core/thread.h"
#include "platform/wx/desktop_launcher.h"
#include "records/folder_records.h"

#include <exception>
#include <fstream>
#include <utility>

namespace corvanta::shell {

// The thread this handle had is told to stop before its signal is overwritten, since afterwards
// nothing here could reach it. Dropping its future does not block, because the future comes from a
// promise and not from std::async. The self check keeps an assignment to itself from stopping its
// own thread.
LiveHandle& LiveHandle::operator=(LiveHandle&& other) noexcept {
    if (this != &other) {
        send_stop();
        stop_ = std::move(other.stop_);
        done_ = std::move(other.done_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

LiveHandle::~LiveHandle() { send_stop(); }

// A moved-from handle has a null stop_, so its destructor stops nothing and the thread belongs to
// the new owner alone.
void LiveHandle::send_stop() const {
    if (stop_) stop_->send();
}

// get() uses the future up, so a second call finds it invalid and returns none at once. It does
// not send the stop: without an earlier send_stop() it waits until the body ends by itself.
LiveHandle::Model LiveHandle::join() {
    if (!done_.valid()) return std::nullopt;
    try {
        return done_.get();
    } catch (...) {
        return std::nullopt;  // the thread crashed; its crash was logged by the thread guard
    }
}

LiveHandle LiveHandle::spawn(std::function<Model(audio::StopSignal&)> body) {
    auto stop = std::make_shared<audio::StopSignal>();
    // A promise cannot be copied; holding it by shared pointer keeps the closure copyable.
    auto promise = std::make_shared<std::promise<Model>>();
    std::future<Model> done = promise->get_future();
    spawn_thread("живой расшифровке", [stop, promise, body = std::move(body)] {
        try {
            promise->set_value(body(*stop));
        } catch (...) {
            // The exception goes into the future first, so that a waiting join() wakes up, and is
            // then passed on.
            promise->set_exception(std::current_exception());
            throw;  // logged by the thread guard
        }
    });
    return LiveHandle(std::move(stop), std::move(done));
}

// Workers are merged member by member: a function given in the config replaces the default one, an
// empty one leaves it. This happens in the initializer because workers is const.
AppState::AppState(Config config)
    : api(std::move(config.api)),
      processing_count(std::make_shared<std::atomic<std::uint32_t>>(0)),
      workers([&] {
          Workers w = default_workers();
          if (config.workers.start_live_transcription) w.start_live_transcription = std::move(config.workers.start_live_transcription);
          if (config.workers.finalize) w.finalize = std::move(config.workers.finalize);
          if (config.workers.spawn_process_pending)
              w.spawn_process_pending = std::move(config.workers.spawn_process_pending);
          return w;
      }()),
      recorder_(std::move(config.recorder)),
      settings_(std::move(config.settings)),
      launcher_(std::move(config.launcher)) {}

// Once set, launcher_ is never replaced, so the reference stays good after the lock is released.
platform::Launcher& AppState::launcher() {
    std::lock_guard lock(launcher_mutex_);
    if (!launcher_) launcher_ = platform::make_desktop_launcher();
    return *launcher_;
}

settings::Settings AppState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// Takes only the record's own lock. A caller that reads, changes and puts back the record must do
// so inside write_settings, or a change made in between is lost.
void AppState::replace_settings(settings::Settings s) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(s);
}

settings::Settings AppState::set_ui_lang(std::string lang) {
    std::lock_guard lock(settings_mutex_);
    settings_.ui_lang = std::move(lang);
    return settings_;
}

// The body runs before the other two locks are taken, so a slow one holds up only users of the
// recording state.
AppState::StatusRest AppState::read_status(const std::function<void(const RecState&)>& body) const {
    std::lock_guard rec(rec_state_mutex_);
    body(rec_state_);
    std::lock_guard window(window_choice_mutex_);
    std::lock_guard note(note_mutex_);
    return {window_choice_, note_};
}

RecState AppState::rec_state() const {
    std::lock_guard lock(rec_state_mutex_);
    return rec_state_;
}

// If `show` throws, the old state stays, since the store comes after it.
void AppState::store_rec_state(RecState next, const std::function<void(const RecState&)>& show) {
    std::lock_guard lock(rec_state_mutex_);
    if (show) show(next);
    rec_state_ = std::move(next);
}

// Keeps a late change from overwriting a newer state: with `from` Processing and a state already
// Recording, nothing is shown or stored.
bool AppState::store_rec_state_if(RecKind from, RecState next, const std::function<void(const RecState&)>& show) {
    std::lock_guard lock(rec_state_mutex_);
    if (rec_state_.kind != from) return false;
    if (show) show(next);
    rec_state_ = std::move(next);
    return true;
}

// The flags are stored as given, not combined with the old ones. The folder must be spelled as it
// was at the start, since paths are compared by their text.
std::optional<RecState> AppState::lower_track_flags(const std::filesystem::path& folder, bool system_ok, bool mic_ok,
                                                    const std::optional<std::string>& write_error) {
    std::lock_guard lock(rec_state_mutex_);
    if (!rec_state_.is_recording() || rec_state_.folder != folder) return std::nullopt;  // stopped meanwhile
    rec_state_.system_ok = system_ok;
    rec_state_.mic_ok = mic_ok;
    if (write_error && rec_state_.write_error.empty()) rec_state_.write_error = *write_error;
    return rec_state_;
}

std::optional<std::string> AppState::live_meeting_id() const {
    std::lock_guard lock(rec_state_mutex_);
    if (!rec_state_.is_recording()) return std::nullopt;
    // live.json is replaced by a rename, so this sees the old record or the new one, never half.
    auto live = records::read_live_state(rec_state_.folder);
    if (!live) return std::nullopt;
    return live->meeting_id;
}

namespace {

// window.txt: the id in decimal, or "auto"; no line end; failures ignored.
void write_window_txt(const std::filesystem::path& folder, std::optional<std::uint32_t> window) {
    std::ofstream out(records::RecordingFolder(folder).window_txt(), std::ios::binary | std::ios::trunc);
    if (!out) return;
    // Tests whether there is a choice, not its value: window 0 is written as "0".
    out << (window ? std::to_string(*window) : std::string("auto"));
}

}  // namespace

void AppState::choose_window(std::optional<std::uint32_t> window) {
    {
        // This lock is let go before rec_state is taken. Holding both here would reverse the order
        // used by read_status, and the two could deadlock.
        std::lock_guard lock(window_choice_mutex_);
        window_choice_ = window;
    }
    // Written while rec_state is held, so the file is the running recording's own.
    std::lock_guard lock(rec_state_mutex_);
    if (rec_state_.is_recording()) write_window_txt(rec_state_.folder, window);
}

std::optional<std::uint32_t> AppState::window_choice() const {
    std::lock_guard lock(window_choice_mutex_);
    return window_choice_;
}

// The lock is held through the write, so the choice cannot change between reading it and writing
// it.
void AppState::write_window_choice(const std::filesystem::path& folder) const {
    std::lock_guard lock(window_choice_mutex_);
    write_window_txt(folder, window_choice_);
}

std::string AppState::note() const {
    std::lock_guard lock(note_mutex_);
    return note_;
}

void AppState::store_note(std::string text) {
    std::lock_guard lock(note_mutex_);
    note_ = std::move(text);
}

// The old handle leaves the lock with the caller; dropping the result sends its thread the stop.
// The swap itself stops neither thread, because the handles it assigns over have already been
// moved from.
std::optional<LiveHandle> AppState::swap_live(std::optional<LiveHandle> next) {
    std::lock_guard lock(live_mutex_);
    live_.swap(next);
    return next;
}

void AppState::set_ready_meeting(std::string id) {
    std::lock_guard lock(ready_mutex_);
    ready_meeting_ = std::move(id);
}

// Reads and clears in one hold, so two callers cannot both get the same id.
std::optional<std::string> AppState::take_ready_meeting() {
    std::lock_guard lock(ready_mutex_);
    return std::exchange(ready_meeting_, std::nullopt);
}

std::optional<std::string> AppState::ready_meeting() const {
    std::lock_guard lock(ready_mutex_);
    return ready_meeting_;
}

std::shared_ptr<AppState> find_state(platform::App& app) { return app.state<AppState>(); }

}  // namespace corvanta::shell

#include "main/app_state.h"

#include "core/thread.h"
#include "main/recording_status.h"
#include "platform/wx/desktop_launcher.h"

#include <exception>
#include <utility>

namespace corvanta::shell {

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

void LiveHandle::send_stop() const {
    if (stop_) stop_->send();
}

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
    auto promise = std::make_shared<std::promise<Model>>();
    std::future<Model> done = promise->get_future();
    spawn_thread("живой расшифровке", [stop, promise, body = std::move(body)] {
        try {
            promise->set_value(body(*stop));
        } catch (...) {
            promise->set_exception(std::current_exception());
            throw;  // logged by the thread guard
        }
    });
    return LiveHandle(std::move(stop), std::move(done));
}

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
      recorder(std::move(config.recorder)),
      settings_(std::move(config.settings)),
      launcher_(std::move(config.launcher)) {}

platform::Launcher& AppState::launcher() {
    std::lock_guard lock(launcher_mutex_);
    if (!launcher_) launcher_ = platform::make_desktop_launcher();
    return *launcher_;
}

settings::Settings AppState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void AppState::replace_settings(settings::Settings s) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(s);
}

settings::Settings AppState::set_ui_lang(std::string lang) {
    std::lock_guard lock(settings_mutex_);
    settings_.ui_lang = std::move(lang);
    return settings_;
}

RecState AppState::rec_state() const {
    std::lock_guard lock(rec_state_mutex);
    return rec_state_value;
}

std::shared_ptr<AppState> find_state(platform::App& app) { return app.state<AppState>(); }

namespace {

// The tray's texts and picture for a state; the caller holds rec_state, so that of two changes
// made at once the tray ends with the one that is stored last.
void show_rec_state(platform::App& app, const RecState& next) {
    std::string status;
    std::string toggle = "Записать сейчас";
    platform::TrayPicture picture = platform::TrayPicture::Idle;
    switch (next.kind) {
        case RecKind::Idle:
            status = "Ожидание";
            break;
        case RecKind::Processing:
            status = "Обработка…";
            break;
        case RecKind::Recording:
            status = recording_status_text(0, next.system_ok, next.mic_ok);
            toggle = "Остановить запись";
            picture = platform::TrayPicture::Recording;
            break;
    }
    app.set_tray_text(platform::TrayItem::Status, status);
    app.set_tray_text(platform::TrayItem::Toggle, toggle);
    app.set_tray_tooltip(status);
    app.set_tray_picture(picture);
}

}  // namespace

void set_rec_state(platform::App& app, AppState& state, RecState next) {
    // The tray first, then the state. The tray changes are only posted to the main thread, so
    // holding rec_state around them blocks nobody for long.
    std::lock_guard lock(state.rec_state_mutex);
    show_rec_state(app, next);
    state.rec_state_value = std::move(next);
}

bool set_rec_state_if(platform::App& app, AppState& state, RecKind from, RecState next) {
    std::lock_guard lock(state.rec_state_mutex);
    if (state.rec_state_value.kind != from) return false;
    show_rec_state(app, next);
    state.rec_state_value = std::move(next);
    return true;
}

void set_note(platform::App& app, AppState& state, std::string text) {
    {
        std::lock_guard lock(state.note_mutex);
        state.note = text;
    }
    app.set_tray_text(platform::TrayItem::Status, text);
    app.set_tray_tooltip(std::move(text));
}

std::string note_of(const AppState& state) {
    std::lock_guard lock(state.note_mutex);
    return state.note;
}

}  // namespace corvanta::shell

#include "main/tray_status.h"

#include <format>
#include <utility>

namespace corvanta::shell {
namespace {

// The tray's texts and picture for a state. The state runs it while it holds rec_state, so that of
// two changes made at once the tray ends with the one that is stored last; the tray changes are only
// posted to the main thread, so that hold blocks nobody for long.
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

std::string recording_status_text(std::uint64_t seconds, bool system_ok, bool mic_ok, std::string_view write_error) {
    std::string base = std::format("● Запись {:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    if (!write_error.empty()) return base + " — ⚠ звук не записывается на диск: " + std::string(write_error);
    if (!system_ok) return base + " — ⚠ звук собеседников не пишется, проверьте устройство вывода звука";
    if (!mic_ok) return base + " — ⚠ ваш микрофон не пишется, дайте доступ к микрофону";
    return base;
}

void set_rec_state(platform::App& app, AppState& state, RecState next) {
    state.store_rec_state(std::move(next), [&app](const RecState& r) { show_rec_state(app, r); });
}

bool set_rec_state_if(platform::App& app, AppState& state, RecKind from, RecState next) {
    return state.store_rec_state_if(from, std::move(next), [&app](const RecState& r) { show_rec_state(app, r); });
}

void set_note(platform::App& app, AppState& state, std::string text) {
    state.store_note(text);
    app.set_tray_text(platform::TrayItem::Status, text);
    app.set_tray_tooltip(std::move(text));
}

}  // namespace corvanta::shell

#pragma once
// The recording state machine: start, stop (keep or discard), the tray's toggle and discard roads,
// and the bodies of start_recording_cmd and stop_recording_cmd.
// Threading: any thread but the main one (starts and stops block on the recorder). Starts are
// exclusive through the start guard, stops through the stop guard; locks follow the state's order.

#include "core/error.h"
#include "main/app_state.h"
#include "main/commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::shell {

inline constexpr std::string_view kNotSignedIn =
    "сначала войдите через Telegram в окне приложения — иначе итог некуда отправить";
inline constexpr std::string_view kStopFailedNote = "⚠ Ошибка при остановке — запись сохранена и будет отправлена";

// Success also when another start is under way or a recording already runs (nothing is done then).
Result<void> start_recording(platform::App& app, AppState& state);
// Success also when another stop is under way or nothing records by the time this one runs.
Result<void> stop_recording(platform::App& app, AppState& state, bool discard);

void toggle_recording(platform::App& app, AppState& state);
// Thread bodies of the tray's toggle and discard items.
void toggle_recording_thread(platform::App& app, std::shared_ptr<AppState> state);
void discard_recording(platform::App& app, std::shared_ptr<AppState> state);
// Clean-up thread of a discarded recording: ends the live thread, deletes the meeting the live step
// created, removes the folder.
void delete_discarded_recording(std::optional<LiveHandle> live, std::filesystem::path folder,
                                std::shared_ptr<api::ApiClient> api);

// Command bodies; the error is the page's text.
Answer<void> start_recording_cmd(platform::App& app, AppState& state);
Answer<void> stop_recording_cmd(platform::App& app, AppState& state);

// The note of a kept stop whose meta.json could not be written (the cause whole), cut to 150 characters.
std::string stop_meta_failed_note(const Error& e);
// "⚠ Запись не началась: {}" with the innermost cause, cut to 150 characters.
std::string start_failed_note(const Error& e);

}  // namespace corvanta::shell

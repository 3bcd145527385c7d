#pragma once
// The recording status the page polls (with the levels of the growing track files), and
// the once-a-second ticker of the tray's status line with its digital-silence watch.
// Threading: recording_state reads both tails holding only rec_state (AppState::read_status);
// the ticker holds rec_state only to copy the state.

#include "main/app_state.h"
#include "main/tray_status.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::shell {

struct RecordingStatus {
    std::string state = "idle";  // "idle", "recording", "processing"
    std::uint64_t seconds = 0;
    bool system_ok = true;
    bool mic_ok = true;
    std::optional<std::uint32_t> window_id;
    std::string note;
    bool can_pick_window = false;
    float level_mic = 0.0f;
    float level_system = 0.0f;
    // While recording: why a track stopped being written (the file's write error); "" otherwise.
    std::string write_error;
};

// The status now; `now` is the monotonic instant the elapsed seconds are counted to.
RecordingStatus recording_state(const AppState& state, MonoTime now = std::chrono::steady_clock::now());
// Compact JSON, keys in the order of the struct.
std::string write_recording_status(const RecordingStatus& status);


inline constexpr std::uint32_t kMicSilenceTicks = 300;     // 5 minutes
inline constexpr std::uint32_t kSystemSilenceTicks = 600;  // 10 minutes

// What the ticker keeps across ticks and recordings.
struct TickerMemory {
    std::optional<std::filesystem::path> last_folder;
    std::uint32_t mic_silent = 0;
    std::uint32_t system_silent = 0;
    bool mic_warned = false;
    bool system_warned = false;
};

// One tick after the second's sleep: status line, a track that stopped being written (shown as not
// written and named in the note) and the silence watch. Nothing while not recording. Takes recorder,
// then rec_state, each alone.
void ticker_tick(platform::App& app, AppState& state, TickerMemory& memory,
                 MonoTime now = std::chrono::steady_clock::now());
// Forever: sleep a second, then tick. Thread body.
[[noreturn]] void recording_ticker(platform::App& app, std::shared_ptr<AppState> state);

}  // namespace corvanta::shell

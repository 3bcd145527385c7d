#pragma once
// A start while a copy of the program runs with the same settings folder: the running copy's answer to
// it, and the starting copy's wait for that answer. Threading: on_second_start runs on the main thread
// (the hand-over's main context); wait_for_running_copy blocks the starting thread.

#include "platform/app.h"
#include "platform/copy_handover.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace corvanta::shell {

// The running copy takes a start over: it shows its window, posted to the main thread, unless the
// start came at sign-in. Once the quit has begun it refuses (false): the start then waits for this
// copy to end and runs itself.
bool on_second_start(platform::App& app, bool by_autostart);
bool on_second_start(platform::App& app, bool by_autostart, const std::atomic<bool>& quitting);

inline constexpr std::chrono::milliseconds kHandOverAnswer{25'000};  // one ask of the running copy
inline constexpr std::chrono::milliseconds kHandOverPoll{200};
// How long a start waits for a copy that holds the marker but has not yet taken its bus name (it is
// starting), and for one that is quitting.
inline constexpr std::chrono::seconds kNoCopyWait{10};
inline constexpr std::chrono::seconds kQuittingWait{60};

struct SecondStartSteps {
    std::function<platform::HandOver()> hand_over;  // one ask of the running copy
    std::function<bool()> marker_free;              // the marker could be claimed now: nobody runs
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct SecondStart {
    enum class Kind {
        HandedOver,  // the running copy took it: end with status 0
        RunHere,     // the other copy is gone: this start goes on as the running copy
        GaveUp,      // the running copy could not be reached: end, never run beside it
    };
    Kind kind = Kind::GaveUp;
    std::string why;  // GaveUp
};

// Asks the running copy until it answers; between asks, looks whether the marker came free.
SecondStart wait_for_running_copy(const SecondStartSteps& steps);

}  // namespace corvanta::shell

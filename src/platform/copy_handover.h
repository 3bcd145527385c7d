#pragma once
// The hand-over from a second start to the copy of the program that already runs with the same
// settings folder, over the session bus. The bus admits only the session's own user and checks each
// call's argument types; the name dies with its connection, so a killed copy leaves nothing behind.
// Which copy runs is decided by the crash marker's lock, not here: the bus only carries the request.
// Threading: hand_over blocks its caller; a CopyService answers on the main context of the thread
// that created it (the main thread in the program).

#include "core/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvanta::platform {

// The bus name of the copy that runs with `settings_dir`, the same for every spelling of the folder
// (made absolute, links resolved): "ai.corvanta.desktop.copy_" and 32 hex digits of its SHA-256.
std::string copy_bus_name(const std::filesystem::path& settings_dir);

struct HandOver {
    enum class Kind {
        Accepted,  // the running copy took the start over
        NoCopy,    // nobody owns the name (yet)
        Quitting,  // the running copy is quitting and takes nothing over
        Failed,    // no bus, no answer in time, or any other fault (see `error`)
    };
    Kind kind = Kind::Failed;
    std::string error;
};

// Asks the copy that owns `bus_name` to take over a start (`by_autostart`: the start came at sign-in).
// Waits at most `timeout` for the answer.
HandOver hand_over(const std::string& bus_name, bool by_autostart, std::chrono::milliseconds timeout);

// The running copy's end of the hand-over: owns the name (taking it from a copy that is on its way
// out) and answers each hand-over with the handler's verdict.
class CopyService {
public:
    // Called on the creating thread's main context for each hand-over; false refuses it (quitting).
    using Handler = std::function<bool(bool by_autostart)>;

    // Fails when there is no session bus or the name cannot be had.
    static Result<std::unique_ptr<CopyService>> create(const std::string& bus_name, Handler handler);
    ~CopyService();
    CopyService(const CopyService&) = delete;
    CopyService& operator=(const CopyService&) = delete;

    struct Impl;

private:
    explicit CopyService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::platform

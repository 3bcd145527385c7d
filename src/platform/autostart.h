#pragma once
// Start at sign-in: an XDG autostart entry. Not thread-safe; called from the setup step.

#include "core/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Whether the registration is in place and starts this program; an error when it cannot be read.
    virtual Result<bool> is_enabled() = 0;
    // Puts the registration in place; an error with the file system's reason.
    virtual Result<void> enable() = 0;
};

// $XDG_CONFIG_HOME/autostart/ai.corvanta.desktop.desktop; none without a roaming data folder.
std::optional<std::filesystem::path> default_autostart_entry();
// The running program's absolute path (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// Set by the script that starts the program inside its build root (./dev): the command line that
// starts it the same way from outside, where the program's own path does not run.
inline constexpr const char* kStartCommandEnv = "CORVANTA_START_COMMAND";

// What the start-at-sign-in entry runs, before the "--autostart" argument.
struct StartCommand {
    std::filesystem::path executable;
    std::vector<std::string> args;
};
// The words of `command_line` when it is given (not null): separated by blanks or tabs, a word in
// double quotes may hold blanks, and inside quotes \" and \\ stand for " and \. The first word must be
// an absolute path. Without a command line, `executable` alone. Fails for an empty or blank line, an
// open quote or a relative first word.
Result<StartCommand> start_command(const char* command_line, const std::filesystem::path& executable);

// One argument of a desktop entry's Exec key, quoted when it needs it; `always` quotes regardless.
// Fails for an argument that no Exec key can carry (a line end or another control character).
Result<std::string> exec_argument(std::string_view arg, bool always = false);
// The whole entry: Exec holds the quoted executable and the arguments.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args, std::string_view name);

class XdgAutostart final : public Autostart {
public:
    struct Config {
        std::filesystem::path entry;       // the .desktop file
        std::filesystem::path executable;  // absolute
        std::vector<std::string> args{"--autostart"};
        std::string name = "Corvanta AI";
    };
    explicit XdgAutostart(Config config) : config_(std::move(config)) {}

    Result<bool> is_enabled() override;
    Result<void> enable() override;

private:
    Config config_;
};

}  // namespace corvanta::platform

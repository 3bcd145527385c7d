/*
 * Finds the user's folders from the environment, the password database and the XDG user-dirs file.
 * The public functions share two helpers: absolute_env filters variables and home_dir supplies the
 * base for the defaults. Nothing is cached, so each call sees the current environment and file.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace corvanta::platform {
namespace fs = std::filesystem;
namespace {

// The XDG base-directory rules ignore relative values.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    // Used when HOME is unset, empty or relative. The result points to storage that a later
    // getpwuid call may overwrite, so the folder is copied into a path at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs: lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> user_dir(const std::string& key, const char* fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
    // A file that cannot be opened yields no lines, which leads to the fallback.
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    // The key DOWNLOAD gives XDG_DOWNLOAD_DIR=, which must stand at the very start of a line, so
    // commented lines do not match.
    const std::string prefix = "XDG_" + key + "_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string v = line.substr(prefix.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        std::string out;
        if (v.rfind("$HOME", 0) == 0) {
            // 5 is the length of $HOME: with the home /home/u, $HOME/Downloads becomes
            // /home/u/Downloads.
            out = home->string() + v.substr(5);
        } else if (!v.empty() && v.front() == '/') {
            out = v;
        } else {
            continue;
        }
        fs::path p(out);
        // A user dir equal to $HOME means "not set" in the XDG rules.
        if (p.lexically_normal() == home->lexically_normal()) break;
        return p;
    }
    return *home / fallback;
}

}  // namespace

std::optional<fs::path> roaming_data_dir() {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> local_data_dir() {
    if (auto p = absolute_env("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> downloads_dir() { return user_dir("DOWNLOAD", "Downloads"); }
std::optional<fs::path> desktop_dir() { return user_dir("DESKTOP", "Desktop"); }

std::optional<fs::path> save_dir() {
    // The order sets the preference. With the error code, a folder that is missing or cannot be
    // examined counts as no directory and the next one is tried.
    for (auto dir : {downloads_dir(), desktop_dir()}) {
        std::error_code ec;
        if (dir && fs::is_directory(*dir, ec)) return dir;
    }
    return std::nullopt;
}

fs::path temp_dir() {
    std::error_code ec;
    // Fails when the folder named by the environment is not an existing directory; /tmp is used
    // then.
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

}  // namespace corvanta::platform

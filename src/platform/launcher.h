#pragma once
// Handing things to the desktop: web links to the system's handler, files to the file manager.
// Thread-safe; nothing here waits for the started program.

#include "core/error.h"

#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::platform {

// Starts a program with these arguments (argv[0] looked up in PATH), without a shell and without
// waiting; the child is reaped in the background. An error with the system's reason when it cannot start.
Result<void> spawn_detached(const std::vector<std::string>& argv);

class Launcher {
public:
    virtual ~Launcher() = default;
    // Opens an http(s) link with the system's web-link handler (xdg-open, the link one argument).
    // Anything not starting with "http://" or "https://" is refused with "разрешены только http(s)-ссылки".
    virtual Result<void> open_url(const std::string& url) = 0;
    // Shows a file selected in the file manager (FileManager1.ShowItems), else opens its folder.
    virtual Result<void> show_in_folder(const std::filesystem::path& file) = 0;
};

// Whether the link may be handed to the web-link handler.
bool is_web_link(std::string_view url);

}  // namespace corvanta::platform

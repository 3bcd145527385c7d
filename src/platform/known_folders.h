#pragma once
// The per-user folders that the program keeps its files in, as this desktop names them.

#include <filesystem>
#include <optional>

namespace corvanta::platform {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_data_dir();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_data_dir();
// The user's Downloads and Desktop folders from the XDG user dirs, else ~/Downloads and ~/Desktop.
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();
// Where a text the user saves goes: Downloads when it is an existing folder, else Desktop when it
// is one, else none. Neither is created.
std::optional<std::filesystem::path> save_dir();
// The system's temporary folder.
std::filesystem::path temp_dir();

}  // namespace corvanta::platform

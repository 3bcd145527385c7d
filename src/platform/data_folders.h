#pragma once
// The program's per-user folders and files. Paths are computed on every call and never created.
// Roaming (settings, device id, crash marker) falls back to "corvanta-ai" under the working folder;
// local (logs, recordings, models) as each function says.

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvanta::platform {

// The one name of the program's own folder inside each of the system's per-user folders.
inline constexpr std::string_view kAppFolderName = "corvanta-ai";

// <roaming>/corvanta-ai, or the relative "corvanta-ai" when there is no roaming folder.
std::filesystem::path roaming_app_dir();
// <roaming>/corvanta-ai/settings.json (relative "corvanta-ai/settings.json" without roaming).
std::filesystem::path settings_path();
// <roaming>/corvanta-ai/device_id
std::filesystem::path device_id_path();
// <roaming>/corvanta-ai/running: the crash marker.
std::filesystem::path crash_marker_path();

// <local>/corvanta-ai, none without a local folder.
std::optional<std::filesystem::path> local_app_dir();
// <local>/corvanta-ai/logs, none without a local folder.
std::optional<std::filesystem::path> logs_dir();
// <local>/corvanta-ai/models, or the relative "corvanta-ai/models" without a local folder.
std::filesystem::path models_dir();
// <local>/corvanta-ai/recordings, or the same under the temporary folder without a local folder.
std::filesystem::path recordings_dir();

}  // namespace corvanta::platform

#pragma once
// The program's per-user folders and files. Paths are computed on every call and never created.
// Roaming (settings, device id, crash marker) falls back to "corvanta-ai" under the working folder;
// local (logs, recordings, models) as each function says.

#include <filesystem>
#include <optional>

namespace corvanta::settings {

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

}  // namespace corvanta::settings

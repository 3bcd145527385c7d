/*
 * Joins the system's per-user folders with the program's folder name; the file and subfolder paths
 * build on roaming_app_dir or local_app_dir, so a change there moves them all.
 */
#include "platform/data_folders.h"

#include "platform/known_folders.h"

namespace corvanta::platform {
namespace fs = std::filesystem;

fs::path roaming_app_dir() {
    if (auto roaming = roaming_data_dir()) return *roaming / fs::path(kAppFolderName);
    return fs::path(kAppFolderName);
}

fs::path settings_path() { return roaming_app_dir() / "settings.json"; }
fs::path device_id_path() { return roaming_app_dir() / "device_id"; }
fs::path crash_marker_path() { return roaming_app_dir() / "running"; }

std::optional<fs::path> local_app_dir() {
    if (auto local = local_data_dir()) return *local / fs::path(kAppFolderName);
    return std::nullopt;
}

// A missing local folder is passed on as none, so the caller must cope without logs, whereas
// models_dir and recordings_dir substitute another base.
std::optional<fs::path> logs_dir() {
    if (auto app = local_app_dir()) return *app / "logs";
    return std::nullopt;
}

fs::path models_dir() {
    // Without a local folder the base is empty, so the path is relative to the working folder.
    return local_app_dir().value_or(fs::path(kAppFolderName)) / "models";
}

fs::path recordings_dir() {
    return local_app_dir().value_or(temp_dir() / kAppFolderName) / "recordings";
}

}  // namespace corvanta::platform

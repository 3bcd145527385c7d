#include "settings/data_folders.h"

#include "platform/known_folders.h"

namespace corvanta::settings {
namespace fs = std::filesystem;

namespace {
constexpr const char* kAppFolder = "corvanta-ai";
}

fs::path roaming_app_dir() {
    if (auto roaming = platform::roaming_data_dir()) return *roaming / kAppFolder;
    return fs::path(kAppFolder);
}

fs::path settings_path() { return roaming_app_dir() / "settings.json"; }
fs::path device_id_path() { return roaming_app_dir() / "device_id"; }
fs::path crash_marker_path() { return roaming_app_dir() / "running"; }

std::optional<fs::path> local_app_dir() {
    if (auto local = platform::local_data_dir()) return *local / kAppFolder;
    return std::nullopt;
}

std::optional<fs::path> logs_dir() {
    if (auto app = local_app_dir()) return *app / "logs";
    return std::nullopt;
}

fs::path models_dir() {
    // Without a local folder the base is empty, so the path is relative to the working folder.
    return local_app_dir().value_or(fs::path(kAppFolder)) / "models";
}

}  // namespace corvanta::settings

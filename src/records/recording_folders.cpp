/*
 * Loads and saves the two record files of a recording folder and lists the recordings not yet
 * uploaded. Each function joins a path from RecordingFolder, a file operation and a JSON
 * conversion, and keeps no state between calls.
 */
#include "records/recording_folders.h"

#include <system_error>

#include "records/file_io.h"
#include "records/recording_folder.h"
#include "settings/data_folders.h"

namespace corvanta::records {
namespace fs = std::filesystem;

fs::path recordings_dir() { return settings::recordings_dir(); }

Result<Meta> read_meta(const fs::path& folder) {
    auto text = read_file(RecordingFolder(folder).meta_json());
    if (!text) return std::unexpected(std::move(text.error()));
    return meta_from_json(*text);
}

Result<void> write_meta(const fs::path& folder, const Meta& meta) {
    auto text = meta_to_pretty_json(meta);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_file_atomic(RecordingFolder(folder).meta_json(), *text);
}

// Missing and broken files look the same to the caller, who gets no reason.
std::optional<State> read_live_state(const fs::path& folder) {
    auto text = read_file(RecordingFolder(folder).live_json());
    if (!text) return std::nullopt;
    auto state = state_from_json(*text);
    if (!state) return std::nullopt;
    return *state;
}

Result<void> write_live_state(const fs::path& folder, const State& state) {
    return write_file_atomic(RecordingFolder(folder).live_json(), state_to_pretty_json(state));
}

std::vector<fs::path> pending_recordings_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened gives an empty list, not an error.
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        fs::path entry = it->path();
        auto meta = read_meta(entry);
        // Reading meta.json is the only filter: stray files and folders without it, such as
        // discarded ones, drop out here.
        if (meta && meta->stage != Stage::Uploaded) out.push_back(std::move(entry));
    }
    return out;
}

std::vector<fs::path> pending_recordings() { return pending_recordings_in(recordings_dir()); }

}  // namespace corvanta::records

#include "records/folder_records.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "core/log.h"
#include "platform/data_folders.h"
#include "records/file_io.h"
#include "records/recording_folder.h"

namespace corvanta::records {
namespace fs = std::filesystem;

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

Result<std::optional<State>> load_live_state(const fs::path& folder) {
    auto text = read_file(RecordingFolder(folder).live_json());
    if (!text) {
        if (text.error().message() == io_error(ENOENT).message()) return std::optional<State>();
        return std::unexpected(std::move(text.error()));
    }
    auto state = state_from_json(*text);
    if (!state) return std::optional<State>();
    return std::optional<State>(std::move(*state));
}

std::optional<State> read_live_state(const fs::path& folder) {
    auto state = load_live_state(folder);
    return state ? std::move(*state) : std::nullopt;
}

Result<void> write_live_state(const fs::path& folder, const State& state) {
    return write_file_atomic(RecordingFolder(folder).live_json(), state_to_pretty_json(state));
}

namespace {

// A recording that exists but cannot be sent must show in the log (and so in the diagnostics), once
// per folder and run: the list is built at start, after each sign-in and every ten minutes.
void report_unreadable(const fs::path& folder, const Error& why) {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may list during exit
    static std::set<fs::path>* seen = new std::set<fs::path>;
    {
        std::lock_guard hold(*lock);
        if (!seen->insert(folder).second) return;
    }
    log::get(log::kApp)->warn("Запись {} не будет отправлена: meta.json не читается: {}", folder.string(), why.chain());
}

}  // namespace

std::vector<fs::path> pending_recordings_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        fs::path entry = it->path();
        auto meta = read_meta(entry);
        if (meta) {
            if (meta->stage != Stage::Uploaded) out.push_back(std::move(entry));
            continue;
        }
        // A stray file is no recording, and a folder without meta.json is a discarded one or a start
        // that never wrote it: neither holds a recording to send.
        std::error_code kind_ec;
        if (!fs::is_directory(entry, kind_ec)) continue;
        if (fs::symlink_status(entry / "meta.json", kind_ec).type() == fs::file_type::not_found) continue;
        report_unreadable(entry, meta.error());
    }
    return out;
}

std::vector<fs::path> pending_recordings() { return pending_recordings_in(platform::recordings_dir()); }

}  // namespace corvanta::records

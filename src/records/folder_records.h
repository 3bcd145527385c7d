#pragma once
// The record files of a recording folder, meta.json (Meta) and live.json (State), and the list of
// the folders whose recording is still to be sent.
// The operations take no lock: each write goes to "<name>.tmp", is flushed to disk and renamed over
// the record file, so a reader sees the old or the new record, never a partial one. Callers keep
// writers of one folder apart. Only the pending list logs (a meta.json that does not read).

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"
#include "records/recording.h"

namespace corvanta::records {

// The folder's meta.json. Errors: the file system's (kind Io) or the reader's (kind Json), unchanged.
Result<Meta> read_meta(const std::filesystem::path& folder);
// Replaces the folder's meta.json. Fails without touching the old file when the folder is missing,
// the write or the rename fails, or an instant cannot be written (see meta_to_pretty_json).
Result<void> write_meta(const std::filesystem::path& folder, const Meta& meta);

// The folder's live.json: none when there is none or what it holds is no live state (not JSON, not a
// State); the file system's error (kind Io) when it is there but cannot be read now (EIO, EMFILE, a
// folder or a pipe in its place). Whoever goes on from live.json must not take such a file for a
// missing one: a fresh state would start a second meeting and send the whole transcript again.
Result<std::optional<State>> load_live_state(const std::filesystem::path& folder);
// The same with every failure read as none, for lookups that only want a meeting id if there is one.
std::optional<State> read_live_state(const std::filesystem::path& folder);
Result<void> write_live_state(const std::filesystem::path& folder, const State& state);

// Full paths of the folders in platform::recordings_dir() whose meta.json reads with a stage other
// than "uploaded", in listing order. Empty when the recordings folder is missing or cannot be listed.
// A folder whose meta.json is there but does not read is left out with a warn line (target
// corvanta_desktop) that names it and the reader's message, once per folder and process.
std::vector<std::filesystem::path> pending_recordings();
// The same for a given recordings folder (tests, tools).
std::vector<std::filesystem::path> pending_recordings_in(const std::filesystem::path& dir);

}  // namespace corvanta::records

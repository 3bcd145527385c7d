#pragma once
// The resending of recordings that were not finished when they stopped: one run finishes a list of
// folders one after another. A folder that another run (of this or another copy of the program), or a
// recording still running, holds is skipped for this run.
// Threading: process_pending_recordings is a thread body; spawn_process_pending returns at once.

#include "pipeline/workers/host.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace corvanta::pipeline::workers {

inline constexpr std::size_t kNoteLimit = 120;  // characters of a failure note

// Fetches the model first when no model file is there; then each folder through the offline road.
// At the end a Processing state becomes Idle with the run's note (the last failure, else the success
// text); any other state and the note are left alone. The end runs on every way out of the run.
void process_pending_recordings(WorkerHost& host, const std::vector<std::filesystem::path>& folders);
// Starts process_pending_recordings on a thread of its own with a copy of the host.
void spawn_process_pending(const WorkerHost& host, std::vector<std::filesystem::path> folders);

}  // namespace corvanta::pipeline::workers

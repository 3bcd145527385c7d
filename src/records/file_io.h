#pragma once
// Whole-file reads and crash-safe whole-file replacement. Errors are kind Io with the system's
// description, e.g. "No such file or directory (os error 2)". Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvanta::records {

// Only regular files: a pipe or a device in a record file's place fails with EINVAL, never hangs.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `text` to "<path>.tmp" (created or truncated), flushes it to disk, renames it over `path`
// and flushes the folder. On any failure the old file at `path` is left as it was; a leftover
// ".tmp" is truncated by the next write. The folder is not created.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Something exists at the path; a check that fails counts as nothing there.
bool path_exists(const std::filesystem::path& path);

// The description of an errno value in the form the program's file errors use.
Error io_error(int err);

}  // namespace corvanta::records

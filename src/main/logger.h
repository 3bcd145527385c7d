#pragma once
// The program's logger set-up at start: filter and style from the environment, app.log in the logs
// folder with its start-up rotation, else the standard error stream. Called once on the main thread.

#include <spdlog/common.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanta::shell {

// app.log larger than this is moved to app.old.log at start (the size itself is not rotated).
inline constexpr std::uintmax_t kLogRotateBytes = 20'000'000;

// A plain level name ("trace", "debug", "info", "warn"/"warning", "error", "off"), any letter case;
// none or anything else is "info".
spdlog::level::level_enum parse_log_filter(std::optional<std::string_view> filter);

// Moves app.log to app.old.log (replacing it) when app.log is over kLogRotateBytes. Failures ignored.
void rotate_log(const std::filesystem::path& logs_dir);

// The sinks: app.log opened for appending in `logs_dir` (made with its parents, rotated first unless
// `rotate` is false), or the standard error stream when there is no folder or it cannot be used.
// `style` is the colour style of the stream output: "always", "never", else automatic.
std::vector<spdlog::sink_ptr> open_log_sinks(const std::optional<std::filesystem::path>& logs_dir,
                                             std::optional<std::string_view> style, bool rotate = true);

// local data / "corvanta-ai/logs", or none.
std::optional<std::filesystem::path> default_logs_dir();

// Everything above from CORVANTA_LOG and CORVANTA_LOG_STYLE, then log::configure. `wrap` lets the
// diagnostics logger wrap the sinks (it also queues warnings and errors for the service). A start that
// hands over to the running copy only appends (`rotate` false): moving app.log away would leave the
// running copy writing into app.old.log.
void setup_logger(const std::function<std::vector<spdlog::sink_ptr>(std::vector<spdlog::sink_ptr>)>& wrap,
                  bool rotate = true);

}  // namespace corvanta::shell

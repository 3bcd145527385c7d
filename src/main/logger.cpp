/*
 * Chooses where the log goes and how much of it is kept, from the logs folder and two environment
 * variables. setup_logger gets the sinks from open_log_sinks, lets wrap replace them and passes
 * them to log::configure with the parsed level. A folder that cannot be made or a file that cannot
 * be opened leads to the standard error stream, not to a failed start.
 */
#include "main/logger.h"

#include "core/log.h"
#include "platform/data_folders.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace corvanta::shell {
namespace fs = std::filesystem;

spdlog::level::level_enum parse_log_filter(std::optional<std::string_view> filter) {
    if (!filter) return spdlog::level::info;
    std::string f(*filter);
    // The unsigned char parameter matters: std::tolower is undefined for a negative char other
    // than EOF.
    std::ranges::transform(f, f.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (f == "trace") return spdlog::level::trace;
    if (f == "debug") return spdlog::level::debug;
    if (f == "info") return spdlog::level::info;
    if (f == "warn" || f == "warning") return spdlog::level::warn;
    if (f == "error") return spdlog::level::err;
    if (f == "off") return spdlog::level::off;
    return spdlog::level::info;
}

void rotate_log(const fs::path& logs_dir) {
    std::error_code ec;
    const fs::path log = logs_dir / "app.log";
    const auto size = fs::file_size(log, ec);
    // ec is also set when there is no app.log yet, as on a first start. A file of exactly
    // 20,000,000 bytes stays.
    if (ec || size <= kLogRotateBytes) return;
    fs::rename(log, logs_dir / "app.old.log", ec);
}

namespace {

spdlog::sink_ptr stderr_sink(std::optional<std::string_view> style) {
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    // An empty optional equals neither word, so an unset style stays automatic.
    if (style == "always") mode = spdlog::color_mode::always;
    else if (style == "never") mode = spdlog::color_mode::never;
    return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
}

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // A variable set to nothing gives an empty view, not none. The view points into the
    // environment and holds only while the variable is unchanged.
    return std::string_view(v);
}

}  // namespace

std::vector<spdlog::sink_ptr> open_log_sinks(const std::optional<fs::path>& logs_dir,
                                             std::optional<std::string_view> style, bool rotate) {
    if (!logs_dir) return {stderr_sink(style)};
    std::error_code ec;
    fs::create_directories(*logs_dir, ec);
    if (ec) return {stderr_sink(style)};
    // Has to come before app.log is opened below, so that the new sink starts on the fresh file.
    if (rotate) rotate_log(*logs_dir);
    try {
        // false means do not truncate, so lines of earlier runs stay.
        return {std::make_shared<spdlog::sinks::basic_file_sink_mt>((*logs_dir / "app.log").string(), false)};
    } catch (const spdlog::spdlog_ex&) {
        return {stderr_sink(style)};
    }
}

std::optional<fs::path> default_logs_dir() {
    return platform::logs_dir();
}

void setup_logger(const std::function<std::vector<spdlog::sink_ptr>(std::vector<spdlog::sink_ptr>)>& wrap,
                  bool rotate) {
    auto sinks = open_log_sinks(default_logs_dir(), env("CORVANTA_LOG_STYLE"), rotate);
    if (wrap) sinks = wrap(std::move(sinks));
    log::configure(std::move(sinks), parse_log_filter(env("CORVANTA_LOG")));
}

}  // namespace corvanta::shell

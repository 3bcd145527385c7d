#pragma once
// One logging facade: a spdlog logger per target (the module path), all sharing one set of sinks.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>
#include <vector>

namespace corvanta::log {

inline constexpr std::string_view kApp = "corvanta_desktop";
inline constexpr std::string_view kApi = "corvanta_desktop::api";
inline constexpr std::string_view kAudio = "corvanta_desktop::audio";
inline constexpr std::string_view kWav = "corvanta_desktop::audio::wav";
inline constexpr std::string_view kDiag = "corvanta_desktop::diag";
inline constexpr std::string_view kModels = "corvanta_desktop::models";
inline constexpr std::string_view kPipeline = "corvanta_desktop::pipeline";
inline constexpr std::string_view kLive = "corvanta_desktop::pipeline::live";
// The diagnostics sender's own debug line goes under this short target, which is never queued.
inline constexpr std::string_view kDiagSender = "diag";

// The logger of a target, made on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sinks and the level of every logger, present and future. Until this is called the
// output is the standard error stream at info level. Call it at start-up, before other threads log.
void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

spdlog::level::level_enum level();

}  // namespace corvanta::log

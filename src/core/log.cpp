/*
 * Keeps one registry of loggers behind a mutex, so that they share the same sinks and level. get()
 * builds a logger from the registry's current settings; configure() changes those settings and
 * then rewrites the loggers already handed out, so pointers held by callers stay usable.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>

namespace corvanta::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    spdlog::level::level_enum level = spdlog::level::info;
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may log during exit
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The lock covers both search and insertion, so two threads asking for one new target get the
    // same logger.
    for (auto& l : r.loggers)
        if (l->name() == target) return l;
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    l->set_level(r.level);
    l->flush_on(spdlog::level::trace);
    r.loggers.push_back(l);
    return l;
}

void configure(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    r.level = level;
    for (auto& l : r.loggers) {
        l->sinks() = r.sinks;
        l->set_level(level);
    }
}

spdlog::level::level_enum level() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.level;
}

}  // namespace corvanta::log

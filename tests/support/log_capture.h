#pragma once
// Captures every log line of the program for the length of a test, then puts the standard error
// sink back. Extra sinks (e.g. the diagnostics sink) can be installed beside the capture.

#include "core/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace,
                        std::vector<spdlog::sink_ptr> extra = {})
        : sink_(std::make_shared<CaptureSink>()) {
        extra.insert(extra.begin(), sink_);
        log::configure(std::move(extra), level);
    }
    ~LogCapture() { log::configure({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::info); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }
    // The texts logged under `target` at `level`, in order.
    std::vector<std::string> texts(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (auto& l : sink_->lines())
            if (l.target == target && l.level == level) out.push_back(l.text);
        return out;
    }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace corvanta::test

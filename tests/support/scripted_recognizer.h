#pragma once
// A recogniser that answers from a script, for logic that needs known words (the live step, the
// final pass). Each call takes the next answer; with the script used up it answers no words.
// Records every call. Thread-safe.

#include "pipeline/asr/recognizer.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace corvanta::test {

class ScriptedRecognizer final : public pipeline::asr::Recognizer {
public:
    struct Call {
        std::size_t samples = 0;
        std::vector<pipeline::asr::SpeechRange> ranges;
        double base = 0;
    };

    // Words are given relative to the start of the samples handed in; `base` is added on the way out,
    // as the real recogniser does.
    void push(std::vector<pipeline::asr::Word> words) {
        std::lock_guard lock(mutex_);
        script_.emplace_back(std::move(words));
    }
    void push_error(Error e) {
        std::lock_guard lock(mutex_);
        script_.emplace_back(std::unexpected(std::move(e)));
    }

    Result<std::vector<pipeline::asr::Word>> transcribe(std::span<const float> samples,
                                                        std::span<const pipeline::asr::SpeechRange> ranges,
                                                        double base) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({samples.size(), {ranges.begin(), ranges.end()}, base});
        if (ranges.empty() || script_.empty()) return std::vector<pipeline::asr::Word>{};
        auto next = std::move(script_.front());
        script_.pop_front();
        if (next)
            for (auto& w : *next) {
                w.start += base;
                w.end += base;
            }
        return next;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result<std::vector<pipeline::asr::Word>>> script_;
    std::vector<Call> calls_;
};

}  // namespace corvanta::test

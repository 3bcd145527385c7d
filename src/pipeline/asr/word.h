#pragma once
// One recognised word of a track. Plain value; no threading concerns.

#include <string>

namespace corvanta::pipeline::asr {

inline constexpr unsigned kSampleRateHz = 16000;

struct Word {
    std::string text;  // as the recogniser returned it, untrimmed (usually starts with a blank)
    double start = 0;  // seconds from the start of the track
    double end = 0;
};

}  // namespace corvanta::pipeline::asr

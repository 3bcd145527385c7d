#pragma once
// Energy-based speech splitter. Pure functions, safe from any thread.

#include <cstddef>
#include <span>
#include <vector>

namespace corvanta::pipeline::asr {

inline constexpr std::size_t kFrameLen = 480;  // 30 ms at 16 kHz

// Sample indices into one buffer: start inclusive, end exclusive.
struct SpeechRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const SpeechRange&, const SpeechRange&) = default;
};

// Root-mean-square energy of each frame; the last frame may be shorter and counts with its own length.
std::vector<float> frame_rms(std::span<const float> samples, std::size_t frame_len);

// Speech ranges in ascending order; empty for no samples or no speech.
std::vector<SpeechRange> split_speech(std::span<const float> samples);

}  // namespace corvanta::pipeline::asr

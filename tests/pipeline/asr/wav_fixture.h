#pragma once
// Writes small WAV files whose header may say something other than what the file holds.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace corvanta::pipeline::asr::test {

struct WavSpec {
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::vector<std::int16_t> samples;
    std::int64_t header_samples = -1;  // what the data chunk claims; -1: the real count
};

inline void put32(std::ofstream& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>(v >> (8 * i)));
}
inline void put16(std::ofstream& o, std::uint16_t v) {
    o.put(static_cast<char>(v));
    o.put(static_cast<char>(v >> 8));
}

inline void write_wav(const std::filesystem::path& path, const WavSpec& w) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    const auto claimed = static_cast<std::uint32_t>(
        (w.header_samples < 0 ? static_cast<std::int64_t>(w.samples.size()) : w.header_samples) * 2);
    o.write("RIFF", 4);
    put32(o, 36 + claimed);
    o.write("WAVE", 4);
    o.write("fmt ", 4);
    put32(o, 16);
    put16(o, 1);
    put16(o, w.channels);
    put32(o, w.rate);
    put32(o, w.rate * w.channels * 2);
    put16(o, static_cast<std::uint16_t>(w.channels * 2));
    put16(o, 16);
    o.write("data", 4);
    put32(o, claimed);
    for (std::int16_t s : w.samples) put16(o, static_cast<std::uint16_t>(s));
}

// Speech-like noise bursts the splitter finds, between stretches of silence.
inline std::vector<std::int16_t> bursts(double seconds, std::uint32_t seed = 7) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000), 0);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool on = (i / 8000) % 3 == 1;  // 0.5 s on, 1 s off
        x = x * 1664525U + 1013904223U;
        if (on) out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) % 12000 - 6000);
    }
    return out;
}

}  // namespace corvanta::pipeline::asr::test

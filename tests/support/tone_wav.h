#pragma once
// WAV files for tests: a 440 Hz tone at the track rate (for paplay into the test session's null sink),
// and bare samples behind a zeroed header, as the tail readers see a track that is still growing.

#include "audio/wav/wav_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace corvanta::test {

inline void write_tone(const std::filesystem::path& path, double seconds) {
    auto w = audio::WavWriter::create(path);
    ASSERT_TRUE(w);
    const auto n = static_cast<int>(seconds * audio::kTrackRate);
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(w->write(static_cast<std::int16_t>(
            16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / static_cast<double>(audio::kTrackRate)))));
    ASSERT_TRUE(w->finish());
}

// 16-bit mono samples after a zeroed 44-byte header: only the tail is looked at.
inline void write_bare_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string header(44, '\0');
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (std::int16_t v : samples) {
        const auto u = static_cast<std::uint16_t>(v);
        const char b[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        out.write(b, 2);
    }
    ASSERT_TRUE(out.good()) << path;
}

}  // namespace corvanta::test

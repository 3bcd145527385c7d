#pragma once
// A 440 Hz tone as a track-rate WAV file, for paplay into the test session's null sink.

#include "audio/wav/wav_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>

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

}  // namespace corvanta::test

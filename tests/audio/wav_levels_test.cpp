// The level and the digital silence read from the tail of a growing track file.

#include "audio/wav/wav_levels.h"

#include "audio_test_util.h"
#include "support/tone_wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace corvanta::audio::testing {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

class WavLevels : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so the two tests do not share a dir_
    // object.
    TempDir dir_;
    fs::path wav(const std::string& name, const Samples& s) {
        fs::path p = dir_ / name;
        test::write_bare_wav(p, s);
        return p;
    }
    // Raw bytes, no header: for the exact-size cases.
    fs::path raw(const std::string& name, std::size_t bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << std::string(bytes, '\0');
        return p;
    }
};

TEST_F(WavLevels, TailLevels) {
    // The sample value for -30 dBFS: 10^(-1.5) * 32768 is about 1036.2, stored as 1036. For
    // comparison, the 103 used further down is about -50.05 dBFS, just under the level that must
    // read as zero.
    const double minus30 = std::pow(10.0, -30.0 / 20.0) * 32768.0;
    Samples square(4800);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? 32767 : -32767;
    struct Case {
        const char* name;
        Samples samples;
        float want;
    } cases[] = {
        {"zeros", Samples(4800, 0), 0.0f},
        {"full-scale square", square, 1.0f},
        {"-30 dBFS", Samples(4800, static_cast<std::int16_t>(std::lround(minus30))), 0.5f},
        {"-50 dBFS and below", Samples(4800, 103), 0.0f},
        // Only the last 4,800 samples count: loud sound before them is not heard.
        {"loud then silent tail", [] { Samples s(20000, 30000); std::fill(s.end() - 4800, s.end(), 0); return s; }(), 0.0f},
    };
    // The tolerance covers the rounding to whole samples and the square's peak of 32767 rather
    // than 32768.
    for (const Case& c : cases) EXPECT_NEAR(wav_tail_level(wav("t.wav", c.samples)), c.want, 0.002f) << c.name;

    // One byte less than a full tail: 4,800 samples of two bytes are 9,600 bytes.
    EXPECT_EQ(wav_tail_level(raw("short.wav", 9599)), 0.0f);
    EXPECT_EQ(wav_tail_level(dir_ / "missing.wav"), 0.0f);
}

TEST_F(WavLevels, DigitalSilence) {
    Samples quiet(16000);
    // A magnitude of 2 still counts as silence, in both signs.
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = std::array<std::int16_t, 4>{2, -2, 1, 0}[i % 4];
    Samples one_loud = quiet;
    // A single sample just over the bound, far from both ends, must be enough to refuse silence.
    one_loud[7777] = -3;
    Samples min_sample = quiet;
    // The magnitude of -32768 does not fit in 16 bits; narrowed back to int16_t it would stay
    // negative and slip under an upper bound.
    min_sample[0] = -32768;
    Samples loud_before(20000, 5000);
    // Leaves 4,000 loud samples ahead of the 16,000 that are judged.
    std::fill(loud_before.end() - 16000, loud_before.end(), 0);

    struct Case {
        const char* name;
        fs::path path;
        bool silent;
    } cases[] = {
        {"only 2, -2, 1, 0", wav("a.wav", quiet), true},
        {"one sample of -3", wav("b.wav", one_loud), false},
        {"-32768", wav("c.wav", min_sample), false},
        {"sound before the last second", wav("d.wav", loud_before), true},
        {"31,999 zero bytes", raw("e.wav", 31999), false},
        {"missing file", dir_ / "none.wav", false},
    };
    // A file one byte short of 32,000 and a missing one both answer false: silence needs a full
    // second of proof.
    for (const Case& c : cases) EXPECT_EQ(is_digital_silence(c.path), c.silent) << c.name;
}

}  // namespace
}  // namespace corvanta::audio::testing

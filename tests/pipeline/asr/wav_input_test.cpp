/*
 * Checks how 16 kHz mono WAV files are read when the header and the data disagree. The fixture
 * writes a file from a WavSpec, and the tests read it through read_wav_tail, which goes by the
 * header's sample count, or read_wav_all, which returns what the file holds. Wrong formats and
 * broken files must end in an error from both.
 */
#include "pipeline/asr/wav_input.h"
#include "wav_fixture.h"

#include <gtest/gtest.h>

#include <string_view>

namespace corvanta::pipeline::asr {
namespace {

// Works in a directory named after the running test, emptied before it starts, so no file of an
// earlier run is read.
class WavInput : public ::testing::Test {
protected:
    std::filesystem::path dir_ = std::filesystem::path(CORVANTA_BINARY_DIR) / "test-data" / "asr-wav" /
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void SetUp() override {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // The default name is reused, so each call replaces the previous file; a case has to be read
    // before the next one is written.
    std::filesystem::path write(const test::WavSpec& w, std::string_view name = "t.wav") {
        const auto p = dir_ / name;
        test::write_wav(p, w);
        return p;
    }
};

TEST_F(WavInput, TailTable) {
    const std::vector<std::int16_t> five = {16384, -32768, 1, 0, 32767};
    struct Case {
        std::string_view name;
        test::WavSpec wav;
        std::uint64_t first;
        std::vector<float> want;
    };
    // Samples are divided by 32768: 16384 gives 0.5 and -32768 gives -1.0. These quotients are
    // exact in float, so the vectors can be compared without a tolerance. With a header count of 8
    // and five samples held, reading from 3 gives 8 - 3 = 5 values: two real ones and three zeros.
    const std::vector<Case> cases = {
        {"whole file", {.samples = five}, 0, {0.5F, -1.0F, 1.0F / 32768, 0.0F, 32767.0F / 32768}},
        {"from an index", {.samples = five}, 3, {0.0F, 32767.0F / 32768}},
        {"at the header's count", {.samples = five}, 5, {}},
        {"beyond the header's count", {.samples = five}, 9, {}},
        {"header lagging behind the data", {.samples = five, .header_samples = 2}, 0, {0.5F, -1.0F}},
        {"header ahead of the data: zeros", {.samples = five, .header_samples = 8}, 3,
         {0.0F, 32767.0F / 32768, 0.0F, 0.0F, 0.0F}},
        {"header ahead, start beyond the data", {.samples = five, .header_samples = 8}, 6, {0.0F, 0.0F}},
    };
    for (const Case& c : cases) {
        const auto got = read_wav_tail(write(c.wav), c.first);
        ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// The header claims ten samples and the file holds three. Unlike the tail reader, this one adds no
// zeros.
TEST_F(WavInput, WholeFileSkipsWhatTheFileDoesNotHold) {
    const auto got = read_wav_all(write({.samples = {100, 200, 300}, .header_samples = 10}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 3U);
}

TEST_F(WavInput, RefusesOtherFormats) {
    struct Case {
        std::string_view name;
        test::WavSpec wav;
    };
    const std::vector<Case> cases = {
        {"44.1 kHz", {.rate = 44100, .samples = {1, 2}}},
        {"stereo", {.channels = 2, .samples = {1, 2}}},
        {"8 kHz stereo", {.rate = 8000, .channels = 2, .samples = {1, 2}}},
    };
    for (const Case& c : cases) {
        const auto p = write(c.wav);
        const auto tail = read_wav_tail(p, 0);
        ASSERT_FALSE(tail) << c.name;
        // The whole chain must equal the constant, so the message may not gain a prefix or a path
        // on its way up.
        EXPECT_EQ(tail.error().chain(), kWrongWavFormat) << c.name;
        const auto all = read_wav_all(p);
        ASSERT_FALSE(all) << c.name;
        EXPECT_EQ(all.error().chain(), kWrongWavFormat) << c.name;
    }
}

TEST_F(WavInput, BrokenFilesGiveAnErrorNotSamples) {
    const auto missing = read_wav_tail(dir_ / "absent.wav", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

    struct Case {
        std::string_view name;
        std::string bytes;
    };
    // The explicit lengths are needed because the strings contain NUL bytes, at which the plain
    // constructor would stop. The last one ends at byte 22, two bytes into the 16 that its fmt
    // chunk announces.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not RIFF", "JUNKJUNKJUNKJUNKJUNK"},
        {"RIFF but not WAVE", std::string("RIFF\x04\0\0\0AVI ", 12)},
        {"no data chunk", std::string("RIFF\x04\0\0\0WAVE", 12)},
        {"cut inside fmt", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0", 22)},
    };
    for (const Case& c : cases) {
        const auto p = dir_ / "broken.wav";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_FALSE(read_wav_tail(p, 0)) << c.name;
        EXPECT_FALSE(read_wav_all(p)) << c.name;
    }
}

// The zero filling seen in TailTable has a limit: three missing samples are filled in there,
// 57,599,997 missing ones here are an error.
TEST_F(WavInput, HeaderFarAheadOfTheDataIsRefusedNotZeroFilled) {
    // A broken size field claiming an hour of audio would otherwise allocate and zero gigabytes.
    const auto p = write({.samples = {1, 2, 3}, .header_samples = 16000LL * 3600});
    EXPECT_FALSE(read_wav_tail(p, 0));
}

}  // namespace
}  // namespace corvanta::pipeline::asr

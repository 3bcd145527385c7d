// Down-mix, resampling, sample conversion, header updates and silence padding of one track's state,
// driven directly on a hand-moved clock.
#include "audio/wav/track_writer.h"

#include "audio_test_util.h"
#include "support/fake_audio_device.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <string_view>

namespace corvanta::audio::testing {
namespace {

using namespace std::chrono_literals;

// Feeds samples straight into a TrackWriterState, with no device and no writer thread, and checks
// the 16 kHz mono file that results. StateRig creates the file, hands the writer to the state and
// sets the stream's format, which has to happen before samples arrive. Tests then push buffers,
// move the clock by hand and either query the state or call finish() to read the samples back.
// Expected values follow from scaling by 32767 and dropping the fraction.
struct StateRig {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<TrackWriterState> state;

    StateRig(std::uint32_t channels, std::uint32_t rate) {
        auto w = WavWriter::create(path());
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which does not
        // compile in a constructor, nor in finish(), which returns a value.
        EXPECT_TRUE(w);
        state = std::make_shared<TrackWriterState>(std::move(*w), clock, clock->now());
        state->reset_for_stream(channels, rate);
    }
    std::filesystem::path path() const { return dir / "t.wav"; }
    // Finalizes before reading, because a short track's header still gives a data length of zero
    // until then.
    std::vector<std::int16_t> finish() {
        EXPECT_TRUE(state->finalize());
        return track_samples(path());
    }
};

TEST(TrackState, SampleValuesMapAsTheTrackFormatNeeds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string_view name;
        float in;
        std::int16_t want;
    };
    // 0.5 x 32767 is 16383.5 and becomes 16383, with the negative side mirrored. Not-a-number
    // needs a rule of its own: it compares false with both bounds, and converting it to an integer
    // is undefined.
    const Case cases[] = {
        {"+1.0 is 32767", 1.0f, 32767},
        {"-1.0 is -32767, not -32768", -1.0f, -32767},
        {"above +1 is clamped", 1.5f, 32767},
        {"below -1 is clamped", -3.0f, -32767},
        {"infinity is clamped", inf, 32767},
        {"truncated toward zero", 0.5f, 16383},
        {"negative truncated toward zero", -0.5f, -16383},
        {"zero", 0.0f, 0},
        {"not a number is 0", nan, 0},
    };
    for (const auto& c : cases) {
        // Mono at 16000 Hz turns one input value into one output sample, so neither down-mix nor
        // resampling affects the table.
        StateRig rig(1, 16000);
        const float buf[] = {c.in};
        rig.state->on_samples_f32(buf);
        auto s = rig.finish();
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0], c.want) << c.name;
    }
}

TEST(TrackState, SixteenBitInputIsScaledBy2PowMinus15) {
    StateRig rig(1, 16000);
    const std::int16_t buf[] = {-32768, 32767, 16384, 0};
    rig.state->on_samples_i16(buf);
    auto s = rig.finish();
    // -32768 becomes -1.0 and so -32767; 32767 becomes 32767/32768, which times 32767 is just
    // above 32766; 16384 becomes 0.5 and so 16383.
    EXPECT_EQ(s, (std::vector<std::int16_t>{-32767, 32766, 16383, 0}));
}

TEST(TrackState, FortyEightKiloHertzStereoGivesTheMeanOfThreeFrameMeans) {
    StateRig rig(2, 48000);
    // Frame means 0.2, 0.2, 0.3, then -0.5, -0.5, -0.5.
    const float buf[] = {0.1f, 0.3f, 0.2f, 0.2f, 0.0f, 0.6f, -0.5f, -0.5f, -1.0f, 0.0f, -0.25f, -0.75f};
    rig.state->on_samples_f32(buf);
    auto s = rig.finish();
    ASSERT_EQ(s.size(), 2u);
    // About 0.2333 x 32767, which truncates to 7645. Taking just the third frame would give 9830
    // instead.
    EXPECT_EQ(s[0], static_cast<std::int16_t>((0.2f + 0.2f + 0.3f) / 3.0f * 32767.0f));
    EXPECT_EQ(s[1], -16383);
}

TEST(TrackState, AShortLastFrameIsAveragedOverWhatItHas) {
    StateRig rig(2, 16000);
    const float buf[] = {0.5f, 0.5f, 0.25f};
    rig.state->on_samples_f32(buf);
    auto s = rig.finish();
    // The lone 0.25 is divided by one, not by the two channels: 0.25 x 32767 truncates to 8191,
    // while halving it first would give 4095.
    EXPECT_EQ(s, (std::vector<std::int16_t>{16383, 8191}));
}

TEST(TrackState, EveryRateGivesSixteenThousandSamplesPerSecond) {
    struct Case {
        std::string_view name;
        std::uint32_t rate;
        std::uint32_t channels;
    };
    const Case cases[] = {
        {"48 kHz stereo", 48000, 2}, {"44.1 kHz mono", 44100, 1}, {"96 kHz 6 channels", 96000, 6},
        {"16 kHz mono", 16000, 1},  {"11.025 kHz mono", 11025, 1}, {"8 kHz stereo", 8000, 2},
    };
    for (const auto& c : cases) {
        StateRig rig(c.channels, c.rate);
        // Three seconds in 40 ms buffers, as a device delivers them.
        std::vector<float> buf(static_cast<std::size_t>(c.rate / 25) * c.channels, 0.1f);
        for (int i = 0; i < 75; ++i) rig.state->on_samples_f32(buf);
        // Made signed before the subtraction, so that one sample too few is -1 and not a huge
        // unsigned number. The tolerance of one allows for rates that are no whole multiple of
        // 16000.
        const auto n = static_cast<std::int64_t>(rig.state->samples_written());
        EXPECT_LE(std::abs(n - 48000), 1) << c.name << ": " << n;
    }
}

TEST(TrackState, FortyFourKiloHertzOutputsAfterTwoOrThreeFrames) {
    StateRig rig(1, 44100);
    std::uint64_t last = 0;
    int since = 0;
    const float one[] = {0.1f};
    for (int i = 0; i < 44100; ++i) {
        rig.state->on_samples_f32(one);
        ++since;
        if (rig.state->samples_written() != last) {
            // 44100 / 16000 is 2.75625 input frames per output sample, hence gaps of two or three.
            // With one frame per call, the resampler's position has to survive from call to call.
            ASSERT_TRUE(since == 2 || since == 3) << "frame " << i << ": " << since;
            ASSERT_EQ(rig.state->samples_written(), last + 1);
            last = rig.state->samples_written();
            since = 0;
        }
    }
}

TEST(TrackState, BelowSixteenKiloHertzEachFrameIsRepeated) {
    StateRig rig(1, 8000);
    const float buf[] = {0.5f, -0.5f, 0.25f};
    rig.state->on_samples_f32(buf);
    auto s = rig.finish();
    // 16000 / 8000 is 2, so each value appears twice, with no interpolation between neighbours.
    EXPECT_EQ(s, (std::vector<std::int16_t>{16383, 16383, -16383, -16383, 8191, 8191}));
}

TEST(TrackState, HeaderIsRewrittenEveryEightyThousandSamples) {
    StateRig rig(1, 16000);
    std::vector<float> buf(79999, 0.1f);
    rig.state->on_samples_f32(buf);
    // One sample short of the first rewrite, the header still says zero. A header can therefore
    // lag the audio by just under five seconds.
    EXPECT_EQ(header_lengths(rig.path()).data, 0u);
    const float one[] = {0.1f};
    rig.state->on_samples_f32(one);
    // 80000 samples of two bytes. The RIFF length below adds 36: the 44-byte header less its first
    // 8 bytes, which that field does not count.
    EXPECT_EQ(header_lengths(rig.path()).data, 160000u);
    EXPECT_EQ(header_lengths(rig.path()).riff, 160036u);
}

TEST(TrackState, PaddingFillsOnlyALagOfMoreThanHalfASecond) {
    struct Case {
        std::string_view name;
        std::uint64_t written;  // samples captured before the padding
        Duration elapsed;
        std::uint64_t want;
    };
    // The limit is 8000 samples and must be exceeded. At 1.5 s the clock expects 24000 against
    // 16000 captured, a lag of exactly 8000, so nothing is added; at 1.6 s the lag is 9600 and the
    // track is filled up to 25600, not just to the limit. A track ahead of the clock stays as it
    // is.
    const Case cases[] = {
        {"nothing yet, 0.4 s", 0, 400ms, 0},
        {"nothing yet, 0.5 s is left alone", 0, 500ms, 0},
        {"nothing yet, 0.6 s", 0, 600ms, 9600},
        {"1 s captured, 1.5 s elapsed", 16000, 1500ms, 16000},
        {"1 s captured, 1.6 s elapsed", 16000, 1600ms, 25600},
        {"ahead of the clock", 32000, 1s, 32000},
        {"a minute without data", 0, 60s, 960000},
    };
    for (const auto& c : cases) {
        StateRig rig(1, 16000);
        std::vector<float> buf(c.written, 0.5f);
        rig.state->on_samples_f32(buf);
        // Zero, because no writer thread is waiting on this clock.
        rig.clock->advance(c.elapsed, 0);
        rig.state->pad_silence();
        EXPECT_EQ(rig.state->samples_written(), c.want) << c.name;
        auto s = rig.finish();
        ASSERT_EQ(s.size(), c.want) << c.name;
        // The captured part is 0.5, so a zero from here on can only be padding.
        for (std::size_t i = c.written; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << c.name << " at " << i;
    }
}

TEST(TrackState, WhileIdleSecondsCountFromTheLastCallbackOrReset) {
    StateRig rig(1, 16000);
    rig.clock->advance(2900ms, 0);
    // 2.9 s counts as 2: the fraction is dropped, not rounded.
    EXPECT_EQ(rig.state->whole_seconds_since_callback(), 2);
    const float one[] = {0.0f};
    // A silent sample restarts the count too, since what matters is that the device delivered
    // something, not how loud it was.
    rig.state->on_samples_f32(one);
    EXPECT_EQ(rig.state->whole_seconds_since_callback(), 0);
    rig.clock->advance(3s, 0);
    EXPECT_EQ(rig.state->whole_seconds_since_callback(), 3);
    rig.state->reset_for_stream(2, 48000);
    EXPECT_EQ(rig.state->whole_seconds_since_callback(), 0);
}

TEST(TrackState, FinalizeTwiceSucceedsAndLaterSamplesAreNotCounted) {
    StateRig rig(1, 16000);
    const float buf[] = {0.1f, 0.2f};
    rig.state->on_samples_f32(buf);
    EXPECT_TRUE(rig.state->finalize());
    EXPECT_TRUE(rig.state->finalize());
    // Stands for a callback that arrives late: it must neither raise the count nor touch the
    // finished file.
    rig.state->on_samples_f32(buf);
    EXPECT_EQ(rig.state->samples_written(), 2u);
    expect_finished_track(rig.path(), 2);
}

// Files may not grow past `bytes` while this lives (a stand-in for a full disk).
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops; otherwise a write past it would end the
    // process instead of failing with an error. The hard limit is kept, so that lift() may raise
    // the soft one again.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { lift(); }
    // Runs once, whether called directly or by the destructor. The limit is restored before the
    // handler, so the default action is not back while the low limit still applies.
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
    bool lifted_ = false;
};

TEST(TrackState, AFailedWriteIsReportedAndLeavesAHoleNotAShift) {
    StateRig rig(1, 16000);
    std::vector<float> second(16000, 0.5f);
    rig.state->on_samples_f32(second);
    ASSERT_FALSE(rig.state->write_failed());
    EXPECT_EQ(rig.state->write_error(), std::nullopt);
    {
        // The first second's 16000 samples are inside the limit and 4000 more would fit, so the
        // failure falls within the second buffer; the third one tests a call made after a failure.
        FileSizeLimit limit(kWavHeaderBytes + 2 * 20000);
        rig.state->on_samples_f32(second);
        rig.state->on_samples_f32(second);
        EXPECT_TRUE(rig.state->write_failed());
        EXPECT_EQ(rig.state->write_error(), "File too large") << "the cause, for the status to name";
        // Counting goes on, so padding will not write the lost samples again.
        EXPECT_EQ(rig.state->samples_written(), 48000u);
    }
    // Negative, to tell it from the 0.5 before it, and written once the limit is gone.
    std::vector<float> marked(16000, -0.5f);
    rig.state->on_samples_f32(marked);
    EXPECT_TRUE(rig.state->write_failed()) << "a lost stretch stays reported";
    auto s = rig.finish();
    ASSERT_EQ(s.size(), 64000u);
    EXPECT_EQ(s[15999], 16383);
    // Three seconds were counted, so the fourth starts at index 48000 even though part of the
    // audio before it was lost. Had the writer carried on from where the file stopped growing,
    // these samples would sit earlier and the track would be shorter than 64000.
    EXPECT_EQ(s[48000], -16383) << "audio after the failure keeps its time";
    EXPECT_EQ(s[63999], -16383);
    expect_finished_track(rig.path(), 64000);
}

}  // namespace
}  // namespace corvanta::audio::testing

// Track writer threads on synthetic devices and a hand-moved clock: every one-second pass of the
// writer happens at a known instant, so padding, restarts and lengths are checked exactly.
#include "audio/wav/track_writer.h"

#include "audio_test_util.h"
#include "support/fake_audio_device.h"

#include <gtest/gtest.h>

#include <string_view>

namespace corvanta::audio::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kMic = CaptureSource::Microphone;
constexpr auto kLoop = CaptureSource::Loopback;

// Backend and writer share one clock, so device data and writer passes move along the same time
// line. Each test declares its handle after the rig, so the handle is released first and the
// writer has stopped before the directory goes.
struct WriterRig {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>(clock);

    CaptureEnv env() const { return {backend, clock}; }
    std::filesystem::path path() const { return dir / "t.wav"; }
    Result<TrackWriterHandle> spawn(CaptureSource source) { return spawn_track_writer(source, path(), env()); }
};

FakeDevice device(std::string name, StreamConfig config = {2, 48000, SampleFormat::F32}) {
    FakeDevice d;
    d.name = std::move(name);
    d.config = config;
    return d;
}

TEST(TrackWriter, DevicesOfAnyShapeGiveSixteenThousandSamplesPerSecond) {
    struct Case {
        std::string_view name;
        StreamConfig config;
    };
    const Case cases[] = {
        {"48 kHz stereo f32", {2, 48000, SampleFormat::F32}},
        {"44.1 kHz mono f32", {1, 44100, SampleFormat::F32}},
        {"48 kHz stereo i16", {2, 48000, SampleFormat::I16}},
        {"8 kHz mono f32", {1, 8000, SampleFormat::F32}},
        {"zero channels taken as one", {0, 16000, SampleFormat::F32}},
    };
    for (const auto& c : cases) {
        for (auto source : {kMic, kLoop}) {
            WriterRig rig;
            rig.backend->set_device(source, device("dev", c.config));
            auto h = rig.spawn(source);
            ASSERT_TRUE(h) << c.name << ": " << h.error().chain();
            rig.backend->advance(5s);
            ASSERT_TRUE(stop_track_writer(*h)) << c.name;
            auto s = track_samples(rig.path());
            // Five seconds at 16,000 give 80,000 samples. The cast to a signed type keeps a
            // shortfall negative, where unsigned subtraction would wrap to a huge number.
            EXPECT_LE(std::abs(static_cast<long>(s.size()) - 80000), 1) << c.name << ": " << s.size();
            expect_finished_track(rig.path(), s.size());
            // The constant 0.25 of the synthetic device, through i16 where the device uses it.
            ASSERT_FALSE(s.empty());
            // 0.25 * 32767 is 8191.75, cut to 8191. Sixteen-bit input can lose one more step: 8191
            // / 32768 * 32767 is 8190.75, cut to 8190, hence the tolerance.
            EXPECT_NEAR(s[s.size() / 2], 8191, 1) << c.name;
            EXPECT_EQ(rig.backend->opens(source), 1) << c.name;
        }
    }
}

// A loopback source may deliver nothing while nothing plays, so unlike a stalled microphone it is
// not reopened, and the missing time is written as zeros. Two seconds of audio and ten without
// give 12 * 16,000 samples, with sample 32,000 the first padded one.
TEST(TrackWriter, SilentLoopbackIsPaddedAndKeptOpen) {
    WriterRig rig;
    auto h = rig.spawn(kLoop);
    ASSERT_TRUE(h);
    rig.backend->advance(2s);
    rig.backend->set_stalled(kLoop, true);  // nothing plays
    rig.backend->advance(10s);
    EXPECT_EQ(rig.backend->opens(kLoop), 1);
    EXPECT_TRUE(rig.backend->streaming(kLoop));
    // Padded on every pass from the third second without data on: never more than 2 s behind.
    EXPECT_GE(h->samples_written(), 11u * 16000);
    ASSERT_TRUE(stop_track_writer(*h));
    auto s = track_samples(rig.path());
    ASSERT_EQ(s.size(), 12u * 16000);
    EXPECT_EQ(s[31999], 8191);
    EXPECT_EQ(s[32000], 0);
    EXPECT_EQ(s.back(), 0);
}

// Data ends at 2 s. The passes at 3 s and 4 s see one and two whole seconds without data; the pass
// at 5 s sees three and reopens the device. Silence fills the gap: sample 40,000 lies at 2.5 s,
// and audio is back just after 5 s.
TEST(TrackWriter, StalledMicrophoneIsRestartedAfterThreeSeconds) {
    WriterRig rig;
    auto h = rig.spawn(kMic);
    ASSERT_TRUE(h);
    rig.backend->advance(2s);
    rig.backend->set_stalled(kMic, true);
    rig.backend->advance(2s);
    EXPECT_EQ(rig.backend->opens(kMic), 1);
    rig.backend->advance(1s);  // third second without data
    EXPECT_EQ(rig.backend->opens(kMic), 2);
    rig.backend->set_stalled(kMic, false);
    rig.backend->advance(2s);
    ASSERT_TRUE(stop_track_writer(*h));
    auto s = track_samples(rig.path());
    ASSERT_EQ(s.size(), 7u * 16000);
    EXPECT_EQ(s[40000], 0);
    EXPECT_EQ(s[5 * 16000 + 10], 8191);
}

// Raising the error at 1.5 s reopens nothing by itself; the writer acts on it in its pass at 2 s.
// It does not wait for three seconds without data, as it does for a stall.
TEST(TrackWriter, DeviceErrorRestartsOnTheNextPass) {
    WriterRig rig;
    auto h = rig.spawn(kMic);
    ASSERT_TRUE(h);
    rig.backend->advance(1500ms);
    rig.backend->raise_error(kMic, "device lost");
    EXPECT_EQ(rig.backend->opens(kMic), 1);
    rig.backend->advance(1s);
    EXPECT_EQ(rig.backend->opens(kMic), 2);
    ASSERT_TRUE(stop_track_writer(*h));
}

// The name changes at 0.5 s, and the pass at 3 s is the first to look. By 6.5 s the sixth pass has
// looked again and must compare with the new name, or it would reopen the device a second time.
// 6.5 * 16,000 gives the 104,000 samples.
TEST(TrackWriter, DefaultDeviceChangeIsFoundOnEveryThirdPass) {
    for (auto source : {kMic, kLoop}) {
        WriterRig rig;
        auto h = rig.spawn(source);
        ASSERT_TRUE(h);
        rig.backend->advance(500ms);
        rig.backend->rename_device(source, "Headset");
        rig.backend->advance(2s);  // passes 1 and 2 do not look
        EXPECT_EQ(rig.backend->opens(source), 1);
        rig.backend->advance(1s);
        EXPECT_EQ(rig.backend->opens(source), 2);
        EXPECT_EQ(rig.backend->streaming_name(source), "Headset");
        rig.backend->advance(3s);
        EXPECT_EQ(rig.backend->opens(source), 2) << "no change seen twice";
        ASSERT_TRUE(stop_track_writer(*h));
        expect_finished_track(rig.path(), 6u * 16000 + 8000);
    }
}

TEST(TrackWriter, AnUnnamedDeviceIsNeverSeenAsChanged) {
    WriterRig rig;
    rig.backend->set_device(kMic, device(""));
    auto h = rig.spawn(kMic);
    ASSERT_TRUE(h);
    // Six seconds cover two looks, on passes 3 and 6. The device had an empty name when it was
    // opened, so there is nothing to compare with and a later name must not cause a reopening.
    rig.backend->rename_device(kMic, "Named later");
    rig.backend->advance(6s);
    EXPECT_EQ(rig.backend->opens(kMic), 1);
    ASSERT_TRUE(stop_track_writer(*h));
}

TEST(TrackWriter, AfterAnOutageTheFileMatchesTheRunningTime) {
    WriterRig rig;
    auto h = rig.spawn(kMic);
    ASSERT_TRUE(h);
    rig.backend->advance(2s);
    rig.backend->set_device(kMic, std::nullopt);  // unplugged: the stream goes quiet
    rig.backend->advance(5s);                     // restart at 5 s, then a failed attempt each second
    EXPECT_FALSE(rig.backend->streaming(kMic));
    EXPECT_TRUE(h->writing()) << "silence keeps the track going";
    rig.backend->set_device(kMic, device("Fake microphone"));
    rig.backend->advance(3s);  // plugged back: open again on the next pass
    // Only openings that succeed are counted: the first one and the one at 8 s. The attempts at 5,
    // 6 and 7 s found no device.
    EXPECT_EQ(rig.backend->opens(kMic), 2);
    ASSERT_TRUE(stop_track_writer(*h));

    auto s = track_samples(rig.path());
    ASSERT_EQ(s.size(), 10u * 16000);
    expect_finished_track(rig.path(), s.size());
    // Audio runs to 2 s, zeros fill the six seconds until the pass at 8 s, then audio returns.
    // Each boundary is checked on the samples at both sides of it.
    EXPECT_EQ(s[2 * 16000 - 1], 8191);
    EXPECT_EQ(s[2 * 16000], 0);
    EXPECT_EQ(s[8 * 16000 - 1], 0);
    EXPECT_EQ(s[8 * 16000], 8191);
}

TEST(TrackWriter, AFailedFirstOpeningFailsTheStartAndLeavesAnEmptyTrack) {
    struct Case {
        std::string_view name;
        CaptureSource source;
        std::optional<FakeDevice> device;
        std::string want;
    };
    // Takes a device that would work and spoils one thing in it, so that a case fails for the
    // reason its name gives.
    auto with = [](auto change) {
        FakeDevice d = device("dev");
        change(d);
        return std::optional<FakeDevice>(d);
    };
    const Case cases[] = {
        {"no microphone", kMic, std::nullopt, "микрофон не найден"},
        {"no output device", kLoop, std::nullopt, "устройство вывода не найдено"},
        {"32-bit integers", kMic, with([](FakeDevice& d) { d.config.format = SampleFormat::I32; }),
         "формат сэмплов I32 не поддержан"},
        {"unsigned bytes", kLoop, with([](FakeDevice& d) { d.config.format = SampleFormat::U8; }),
         "формат сэмплов U8 не поддержан"},
        {"no configuration", kMic, with([](FakeDevice& d) { d.config_error = "Invalid argument."; }),
         "Invalid argument."},
        {"stream not built", kMic, with([](FakeDevice& d) { d.open_error = "Device busy."; }), "Device busy."},
        {"stream not started", kLoop, with([](FakeDevice& d) { d.start_error = "Failed to start."; }),
         "Failed to start."},
    };
    for (const auto& c : cases) {
        WriterRig rig;
        rig.backend->set_device(c.source, c.device);
        auto h = rig.spawn(c.source);
        ASSERT_FALSE(h) << c.name;
        EXPECT_EQ(h.error().chain(), c.want) << c.name;
        // Finished before the start failed: a new writer may create the same path at once.
        EXPECT_FALSE(held_open(rig.path())) << c.name;
        expect_finished_track(rig.path(), 0);
    }
}

TEST(TrackWriter, AnUncreatableFileFailsTheStartWithItsCauses) {
    WriterRig rig;
    auto h = spawn_track_writer(kMic, rig.dir / "no" / "mic.wav", rig.env());
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().chain().find("no/mic.wav: "), std::string::npos) << h.error().chain();
    // The file is created before the device is touched, so a bad path leads to no opening at all.
    EXPECT_EQ(rig.backend->opens(kMic), 0);
}

TEST(TrackWriter, StoppingTwiceAndReleasingAreHarmless) {
    WriterRig rig;
    {
        auto h = rig.spawn(kMic);
        ASSERT_TRUE(h);
        rig.backend->advance(1s);
        EXPECT_TRUE(h->writing());
        EXPECT_TRUE(stop_track_writer(*h));
        EXPECT_FALSE(h->writing());
        EXPECT_TRUE(stop_track_writer(*h));
        EXPECT_FALSE(rig.backend->streaming(kMic));
    }
    expect_finished_track(rig.path(), 16000);

    // Letting the handle go stops and finishes the writer too.
    {
        auto h = rig.spawn(kLoop);
        ASSERT_TRUE(h);
        rig.backend->advance(2s);
    }
    EXPECT_FALSE(rig.backend->streaming(kLoop));
    // The second writer uses the same path: 32,000 shows that it replaced the first track instead
    // of adding to its 16,000 samples.
    expect_finished_track(rig.path(), 32000);
}

TEST(TrackWriter, ACrashedWriterReportsItAndKeepsWhatItRecorded) {
    WriterRig rig;
    auto h = rig.spawn(kMic);
    ASSERT_TRUE(h);
    rig.backend->advance(2s);
    rig.backend->set_throwing(kMic, true);
    rig.backend->advance(1s);  // the third pass asks for the default device and throws
    EXPECT_FALSE(h->writing());
    auto r = stop_track_writer(*h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "поток записи упал");
    // The crash shows in the result of stopping, yet the file is still finished. The third second
    // is in it because its data arrived before the pass that threw.
    expect_finished_track(rig.path(), 3u * 16000);
}

TEST(TrackWriter, AWriterThatCrashesBeforeItsReportFailsTheStart) {
    WriterRig rig;
    rig.backend->set_throwing(kMic, true);
    auto h = rig.spawn(kMic);
    ASSERT_FALSE(h);
    // The start waits for a first report from the writer. A thread that dies without giving one
    // closes the channel, which ends the wait with this error instead of leaving the caller
    // blocked.
    EXPECT_EQ(h.error().chain(), "receiving on a closed channel");
    EXPECT_FALSE(held_open(rig.path()));
    expect_finished_track(rig.path(), 0);
}

TEST(TrackWriter, SixteenBitBuffersAreMixedAfterScaling) {
    WriterRig rig;
    rig.backend->set_device(kMic, device("dev", {2, 16000, SampleFormat::I16}));
    auto h = rig.spawn(kMic);
    ASSERT_TRUE(h);
    rig.clock->settle(1);
    // At 16,000 Hz each frame gives one sample: (-1, -1) has the mean -1 and gives -32767, (0.5,
    // 0) gives 0.25 and so 8191, and the last pair cancels to 0. The clock does not move here, so
    // neither timed device data nor padding adds to the three.
    const std::int16_t buf[] = {-32768, -32768, 16384, 0, 32767, -32767};
    rig.backend->feed_i16(kMic, buf);
    ASSERT_TRUE(stop_track_writer(*h));
    auto s = track_samples(rig.path());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s, (std::vector<std::int16_t>{-32767, 8191, 0}));
}

}  // namespace
}  // namespace corvanta::audio::testing

// The recorder on synthetic devices: which tracks start, what a stop returns, and its refusals.
#include "audio/recorder.h"

#include "audio_test_util.h"
#include "support/fake_audio_device.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <string_view>

namespace corvanta::audio::testing {
namespace {

using namespace std::chrono_literals;
// Drives a whole Recorder against fake devices and checks its flags, the tracks a stop returns and
// the files left on disk. RecorderRig wires the recorder to a fake backend and a hand-moved clock;
// a test sets devices, starts, advances the time and stops. Track lengths follow the manual clock
// at 16000 samples a second, while the start and stop times come from the system clock.
constexpr auto kMic = CaptureSource::Microphone;
constexpr auto kLoop = CaptureSource::Loopback;
// Compared with the full error chain, so the recorder must return this text with nothing wrapped
// around it.
constexpr std::string_view kNoAccess =
    "нет доступа ни к микрофону, ни к звуку собеседников — проверьте разрешения в Системных настройках";

// Members are built from those above them and destroyed in reverse, so the recorder goes before
// the backend, the clock and the directory its tracks are written to.
struct RecorderRig {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>(clock);
    std::unique_ptr<Recorder> recorder = new_recorder({backend, clock});
    // Made here, as whoever starts a recording makes its folder before the recorder starts.
    std::filesystem::path folder = made(dir / "recordings" / "0123abcd");

    // Returns the path so that it can serve as a member initialiser. Missing parents such as
    // "recordings" are made too, and a folder that already exists is accepted.
    static std::filesystem::path made(std::filesystem::path f) {
        std::filesystem::create_directories(f);
        return f;
    }
};

TEST(Recorder, GoesOnWithWhicheverTrackStarts) {
    struct Case {
        std::string_view name;
        bool mic;
        bool output;
    };
    const Case cases[] = {
        {"both devices", true, true},
        {"no microphone", false, true},
        {"no output device", true, false},
    };
    for (const auto& c : cases) {
        RecorderRig rig;
        if (!c.mic) rig.backend->set_device(kMic, std::nullopt);
        if (!c.output) rig.backend->set_device(kLoop, std::nullopt);
        // Taken from the system clock, because started_at and stopped_at are wall-clock times: the
        // two seconds advanced below do not show up in them.
        const auto before = std::chrono::system_clock::now();
        ASSERT_TRUE(rig.recorder->start_capture(rig.folder)) << c.name;
        EXPECT_EQ(rig.recorder->microphone_active(), c.mic) << c.name;
        EXPECT_EQ(rig.recorder->system_audio_active(), c.output) << c.name;
        // The second argument matches the number of running writers: 2 with both devices, 1 when
        // one is missing.
        rig.backend->advance(2s, (c.mic ? 1 : 0) + (c.output ? 1 : 0));

        auto tracks = rig.recorder->stop_capture();
        ASSERT_TRUE(tracks) << c.name;
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(tracks->folder, rig.folder) << c.name;
        EXPECT_EQ(tracks->microphone, rig.folder / "mic.wav") << c.name << ": given even when not recorded";
        // Without an output device this is empty although system.wav exists, so the optional tells
        // whether system sound was recorded, not the file's presence.
        EXPECT_EQ(tracks->system.has_value(), c.output) << c.name;
        if (tracks->system) {
            EXPECT_EQ(*tracks->system, rig.folder / "system.wav");
        }
        EXPECT_LE(before, tracks->started_at);
        EXPECT_LE(tracks->started_at, tracks->stopped_at);
        EXPECT_LE(tracks->stopped_at, after);
        // A track that could not open its device is a valid file without samples.
        expect_finished_track(rig.folder / "mic.wav", c.mic ? 32000 : 0);
        // Two seconds at 16000 samples a second make 32000.
        expect_finished_track(rig.folder / "system.wav", c.output ? 32000 : 0);
        EXPECT_EQ(rig.recorder->system_audio_active(), c.output) << "a stop does not clear it";
        EXPECT_FALSE(rig.recorder->microphone_active());
    }
}

TEST(Recorder, NeitherDeviceFailsWithThePermissionsMessage) {
    RecorderRig rig;
    rig.backend->set_device(kMic, std::nullopt);
    rig.backend->set_device(kLoop, std::nullopt);
    auto r = rig.recorder->start_capture(rig.folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), kNoAccess);
    // A failed start leaves the caller's folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(rig.folder));
    EXPECT_FALSE(rig.recorder->microphone_active());
    EXPECT_FALSE(rig.recorder->system_audio_active());
    // The failed start must also leave the recorder idle, so a stop is refused as if nothing had
    // been started.
    auto stop = rig.recorder->stop_capture();
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().chain(), "запись не идёт");
}

TEST(Recorder, StopWithoutARecordingFails) {
    RecorderRig rig;
    EXPECT_EQ(rig.recorder->stop_capture().error().chain(), "запись не идёт");
    ASSERT_TRUE(rig.recorder->start_capture(rig.folder));
    EXPECT_TRUE(rig.recorder->stop_capture());
    // The successful stop used up the recording, so a second one gets the same refusal as a stop
    // before the first start.
    EXPECT_EQ(rig.recorder->stop_capture().error().chain(), "запись не идёт");
}

TEST(Recorder, AFolderThatIsNotThereFailsAndStartsNothing) {
    struct Case {
        std::string_view name;
        std::string_view under_dir;
    };
    const Case cases[] = {
        {"under a file: cannot be made", "file/rec"},
        {"never made", "recordings/absent"},
        {"a file", "file"},
    };
    for (const Case& c : cases) {
        RecorderRig rig;
        // The temporary stream closes at the end of this statement, so the file is on disk before
        // the recorder looks at the path.
        std::ofstream(rig.dir / "file") << "x";
        const auto folder = rig.dir.path() / c.under_dir;
        auto r = rig.recorder->start_capture(folder);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.name;
        // Zero opens means the folder is checked before a device is touched.
        EXPECT_EQ(rig.backend->opens(kMic), 0) << c.name;
        EXPECT_EQ(rig.backend->opens(kLoop), 0) << c.name;
        // Under "file/rec" a parent is a regular file; exists() reports that as not found and does
        // not throw.
        EXPECT_FALSE(std::filesystem::exists(folder / "mic.wav")) << c.name << ": the recorder makes no folder";
        EXPECT_EQ(rig.recorder->stop_capture().error().chain(), "запись не идёт") << c.name;
    }
}

TEST(Recorder, StartingAgainFinishesTheWritersHeldFromBefore) {
    RecorderRig rig;
    const auto first = RecorderRig::made(rig.dir / "first");
    ASSERT_TRUE(rig.recorder->start_capture(first));
    rig.backend->advance(1s, 2);
    ASSERT_TRUE(rig.recorder->start_capture(rig.folder));
    // Read straight after the second start, with no stop between, so that start must have finished
    // the old files before returning. One second gives 16000 samples.
    expect_finished_track(first / "mic.wav", 16000);
    expect_finished_track(first / "system.wav", 16000);
    EXPECT_EQ(rig.clock->waiting(), 2) << "only the new writers run";
    auto tracks = rig.recorder->stop_capture();
    ASSERT_TRUE(tracks);
    EXPECT_EQ(tracks->folder, rig.folder);
}

TEST(Recorder, AStopEndsAnOutputWriterLeftByAnEarlierStart) {
    RecorderRig rig;
    const auto first = RecorderRig::made(rig.dir / "first");
    ASSERT_TRUE(rig.recorder->start_capture(first));
    rig.backend->advance(1s, 2);
    rig.backend->set_device(kLoop, std::nullopt);
    ASSERT_TRUE(rig.recorder->start_capture(rig.folder));  // the microphone alone this time
    EXPECT_FALSE(rig.recorder->system_audio_active());
    auto tracks = rig.recorder->stop_capture();
    ASSERT_TRUE(tracks);
    EXPECT_FALSE(tracks->system.has_value());
    // The second start has no output writer of its own, so the stop has to leave none from the
    // first start either. No time passes after that start, which keeps the old track at one
    // second.
    EXPECT_EQ(rig.clock->waiting(), 0) << "no writer runs after the stop";
    expect_finished_track(first / "system.wav", 16000);
}

TEST(Recorder, ATrackWhoseFileStopsTakingSamplesIsNoLongerActive) {
    RecorderRig rig;
    ASSERT_TRUE(rig.recorder->start_capture(rig.folder));
    rig.backend->advance(1s, 2);
    ASSERT_TRUE(rig.recorder->microphone_active());
    ASSERT_TRUE(rig.recorder->system_audio_active());
    {
        // A full disk, as far as these files can tell.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        // Room for 20000 samples, or 1.25 s, in each file. The 16000 already written fit; the next
        // second runs out after 4000 more. Just the soft limit is lowered, so it can be raised
        // again.
        lim.rlim_cur = kWavHeaderBytes + 2 * 20000;
        setrlimit(RLIMIT_FSIZE, &lim);
        rig.backend->advance(1s, 2);
        // The limit goes back before the signal handler: the default action of SIGXFSZ ends the
        // process. Both settings are process-wide, so this block must not be left early.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
    // The flags drop while the recording is still going, so they reflect failed writes and not
    // just whether a writer was started.
    EXPECT_FALSE(rig.recorder->microphone_active());
    EXPECT_FALSE(rig.recorder->system_audio_active());
    auto tracks = rig.recorder->stop_capture();
    ASSERT_TRUE(tracks) << "the stop still returns the tracks";
    EXPECT_TRUE(tracks->system.has_value());
}

TEST(Recorder, ReleasingARecordingRecorderFinishesBothTracks) {
    RecorderRig rig;
    ASSERT_TRUE(rig.recorder->start_capture(rig.folder));
    rig.backend->advance(1s, 2);
    // Destroys the recorder without a stop. The files are read right after, so the destructor has
    // to wait until both are finished.
    rig.recorder.reset();
    expect_finished_track(rig.folder / "mic.wav", 16000);
    expect_finished_track(rig.folder / "system.wav", 16000);
}

}  // namespace
}  // namespace corvanta::audio::testing

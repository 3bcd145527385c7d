// The state machine on the real recorder over synthetic devices and a hand-moved clock: the tracks
// its writers produce are the ones the status reads and the stop records.

#include "main/recording_status.h"
#include "pipeline/finish/finish.h"
#include "records/recording.h"
#include "shell_fixture.h"
#include "support/fake_audio_device.h"

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <thread>

namespace corvanta::shell::testing {
namespace {

using namespace std::chrono_literals;
using audio::CaptureSource;

class SyntheticRecordingTest : public ShellTest {
protected:
    SyntheticRecordingTest() {
        make_recorder = [this] { return audio::new_recorder({backend, clock}); };
    }
    std::shared_ptr<audio::testing::ManualClock> clock = std::make_shared<audio::testing::ManualClock>();
    std::shared_ptr<audio::testing::FakeAudioBackend> backend =
        std::make_shared<audio::testing::FakeAudioBackend>(clock);
};

TEST_F(SyntheticRecordingTest, LevelsWhileRecordingAndTheRecordersTimesAtTheStop) {
    sign_in();
    make_state();
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = state->rec_state().folder;
    backend->advance(2s, 2);

    // A constant 0.25 on both devices: about −12 dBFS, a level near the top of the meter.
    RecordingStatus s = recording_state(*state);
    EXPECT_EQ(s.state, "recording");
    EXPECT_TRUE(s.system_ok);
    EXPECT_TRUE(s.mic_ok);
    EXPECT_NEAR(s.level_mic, (20.0f * std::log10(0.25f) + 50.0f) / 40.0f, 0.01f);
    EXPECT_NEAR(s.level_system, s.level_mic, 0.01f);

    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
    const auto after = std::chrono::system_clock::now();
    auto meta = records::read_meta(folder);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->stage, records::Stage::Recorded);
    EXPECT_TRUE(meta->has_system);
    EXPECT_LE(records::Timestamp::from(before), meta->started_at);
    EXPECT_LE(meta->started_at, meta->stopped_at);
    EXPECT_LE(meta->stopped_at, records::Timestamp::from(after));
    EXPECT_GE(fs::file_size(folder / "mic.wav"), 44u + 64000u);
    EXPECT_GE(fs::file_size(folder / "system.wav"), 44u + 64000u);
}

TEST_F(SyntheticRecordingTest, WithoutAnOutputDeviceOnlyTheMicrophoneIsRecorded) {
    sign_in();
    backend->set_device(CaptureSource::Loopback, std::nullopt);
    make_state();
    test::LogCapture logs;
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = state->rec_state().folder;
    backend->advance(1s, 1);
    EXPECT_FALSE(state->rec_state().system_ok);
    EXPECT_EQ(app->seen().tray_texts[platform::TrayItem::Status],
              "● Запись 00:00:00 — ⚠ звук собеседников не пишется, проверьте устройство вывода звука");
    RecordingStatus s = recording_state(*state);
    EXPECT_FALSE(s.system_ok);
    EXPECT_EQ(s.level_system, 0.0f);
    EXPECT_GT(s.level_mic, 0.0f);

    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
    EXPECT_FALSE(records::read_meta(folder)->has_system);
}

// Files of this process that stop growing past `bytes`: a full disk as far as they can tell.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*handler_)(int);
};

// The disk fills while recording: the tracks stop taking samples, then the stop cannot write
// meta.json. Neither passes for a saved recording, and what was recorded stays to be found again.
TEST_F(SyntheticRecordingTest, AFullDiskIsShownAndTheRecordingStaysUnfinished) {
    sign_in();
    make_state();
    test::LogCapture logs;
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = state->rec_state().folder;
    backend->advance(2s, 2);
    TickerMemory memory;
    ticker_tick(*app, *state, memory);
    EXPECT_EQ(state->note(), "");
    {
        FileSizeLimit full(100);  // below the size of meta.json
        backend->advance(6s, 2);
        ticker_tick(*app, *state, memory);
        RecordingStatus s = recording_state(*state);
        EXPECT_EQ(s.state, "recording");
        EXPECT_FALSE(s.system_ok);
        EXPECT_FALSE(s.mic_ok);
        EXPECT_EQ(s.note, "⚠ Обе дорожки перестали записываться на диск — проверьте свободное место");
        // The writers know why: the pane names the disk, never the devices.
        EXPECT_EQ(s.write_error, "File too large");
        const std::string tray = app->seen().tray_texts[platform::TrayItem::Status];
        EXPECT_TRUE(tray.ends_with(" — ⚠ звук не записывается на диск: File too large")) << tray;
        EXPECT_EQ(tray.find("устройств"), std::string::npos) << tray;
        EXPECT_EQ(tray.find("микрофон"), std::string::npos) << tray;

        ASSERT_EQ(call("stop_recording_cmd").text, "null");
        workers.wait_finalized(1);
    }
    EXPECT_EQ(state->note(), "⚠ Запись остановлена, но meta.json не записан: File too large (os error 27)");
    EXPECT_EQ(logs.texts(log::kApp, spdlog::level::err), std::vector<std::string>{"meta.json: File too large (os error 27)"});
    auto meta = records::read_meta(folder);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->stage, records::Stage::Recording);
    EXPECT_FALSE(fs::exists(folder / "meta.json.tmp"));
    EXPECT_EQ(records::pending_recordings(), std::vector<fs::path>{folder});
    for (const char* track : {"mic.wav", "system.wav"})
        EXPECT_GE(fs::file_size(folder / track), 44u + 32000u) << track << ": the sound before the disk filled";
}

// The disk fills 7 s into a recording that goes on 10 s more: the writers' headers count all 17 s, the
// files hold less than 7. Recovered from its tracks, the recording ends where its kept audio ends.
TEST_F(SyntheticRecordingTest, ARecordingCutShortByAFullDiskIsRecoveredToTheAudioKept) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = state->rec_state().folder;
    backend->advance(7s, 2);
    {
        FileSizeLimit full(100);
        backend->advance(10s, 2);
        ASSERT_EQ(call("stop_recording_cmd").text, "null");
        workers.wait_finalized(1);
    }
    const records::Meta left = *records::read_meta(folder);
    ASSERT_EQ(left.stage, records::Stage::Recording);  // the stop could not write it

    pipeline::PipelineConfig config;
    config.keep_audio = true;  // the folder stays to be looked at
    pipeline::Speech speech;
    speech.transcribe_file = [](const fs::path&, const fs::path&) -> Result<std::vector<pipeline::asr::Word>> {
        return std::vector<pipeline::asr::Word>{};
    };
    // The finishing stand-in lets the recording's folder lock go just after it reports.
    Result<pipeline::finish::Processed> done = pipeline::finish::Processed::Busy;
    for (int i = 0; i < 500 && done && *done == pipeline::finish::Processed::Busy; ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        done = pipeline::finish::process_recording(folder, config, api, speech);
    }
    ASSERT_TRUE(done) << done.error().chain();
    ASSERT_EQ(*done, pipeline::finish::Processed::Done);
    const records::Meta m = *records::read_meta(folder);
    EXPECT_EQ(m.stopped_at, (records::Timestamp{left.started_at.seconds + 6, left.started_at.nanos}));
    EXPECT_TRUE(m.has_system);
}

TEST_F(SyntheticRecordingTest, NoDeviceAtAllLeavesNoFolder) {
    sign_in();
    backend->set_device(CaptureSource::Loopback, std::nullopt);
    backend->set_device(CaptureSource::Microphone, std::nullopt);
    make_state();
    Got a = call("start_recording_cmd");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(str_of(a).rfind("Запись не началась: нет доступа ни к микрофону", 0), 0u) << str_of(a);
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
}

}  // namespace
}  // namespace corvanta::shell::testing

// The track writer's log lines, as the program's log shows them, for the common capture troubles.
#include "audio/recorder.h"
#include "audio/wav/track_writer.h"
#include "core/log.h"

#include "audio_test_util.h"
#include "support/fake_audio_device.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace corvanta::audio::testing {
namespace {

using namespace std::chrono_literals;

// Captures what the track writer and the recorder log and compares it, line by line, with the
// expected text. CaptureLog installs a LineSink as the log's sink, Rig supplies a fake backend on
// a hand-moved clock, and a test then provokes a trouble, advances the time, stops the capture and
// reads the lines. Time passes just through advance, so a gap of "3.0 с" is exact. CaptureLog is
// declared ahead of Rig so that it is in place before a stream opens and outlives whatever the rig
// still holds.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy under the base class's mutex, the same one spdlog holds around sink_it_,
    // because a writer may be logging while a test reads.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // Runs with mutex_ already held by base_sink::log, so it must not lock again or call lines():
    // the mutex is not recursive. The message's fields are views that last just for this call,
    // hence the owned strings. The result reads "level logger text", for example "info
    // corvanta_desktop::audio::wav Запись …".
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         " " + std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class CaptureLog {
public:
    CaptureLog() : sink_(std::make_shared<LineSink>()) { log::configure({sink_}, spdlog::level::info); }
    // Puts a stderr sink back, so that later tests do not go on logging into this sink.
    ~CaptureLog() {
        log::configure({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::info);
    }
    std::vector<std::string> lines() { return sink_->lines(); }
    // The captured lines that are not "Запись …" stream openings.
    std::vector<std::string> events() {
        auto all = lines();
        // Matches the capitalised word with a space on both sides, so "поток записи упал" in the
        // recorder's warning stays in the list.
        std::erase_if(all, [](const std::string& l) { return l.find(" Запись ") != std::string::npos; });
        return all;
    }

private:
    std::shared_ptr<LineSink> sink_;
};

// Order matters: the backend is built from the clock above it, and the directory, declared first,
// is removed last.
struct Rig {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>(clock);
    // The writer gets the same clock as the backend, so moving that clock drives both. The file
    // name is fixed, which leaves room for one writer per rig.
    Result<TrackWriterHandle> spawn(CaptureSource s) { return spawn_track_writer(s, dir / "t.wav", {backend, clock}); }
};

// Logger name in the middle of a writer's line. The recorder's own lines carry the shorter
// "corvanta_desktop::audio", which is how the last test tells the two apart.
const std::string kWavTarget = "corvanta_desktop::audio::wav";

TEST(TrackWriterLog, OpeningNamesTheSourceRateChannelsAndDevice) {
    CaptureLog log;
    Rig rig;
    auto h = rig.spawn(CaptureSource::Loopback);
    ASSERT_TRUE(h);
    ASSERT_TRUE(stop_track_writer(*h));
    // Uses lines(), since events() would drop the opening. Comparing the whole list also shows
    // that a plain start and stop log nothing else.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"info " + kWavTarget + " Запись Loopback: 48000 Гц, 2 кан., устройство «Fake speakers»"}));
}

TEST(TrackWriterLog, UnpluggedMicrophoneIsRetriedEverySecond) {
    CaptureLog log;
    Rig rig;
    auto h = rig.spawn(CaptureSource::Microphone);
    ASSERT_TRUE(h);
    rig.backend->set_device(CaptureSource::Microphone, std::nullopt);
    rig.backend->advance(4s);
    ASSERT_TRUE(stop_track_writer(*h));
    // The 3.0 s of silence puts the reconnect at the third second. One failed open there and
    // another at the fourth give the two equal lines.
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                "warning " + kWavTarget + " Microphone: поток остановился — переподключаю",
                                "info " + kWavTarget + " Дорожка: пропуск 3.0 с заполнен тишиной",
                                "warning " + kWavTarget + " Microphone: устройство недоступно (микрофон не найден), пробую снова",
                                "warning " + kWavTarget + " Microphone: устройство недоступно (микрофон не найден), пробую снова",
                            }));
}

TEST(TrackWriterLog, ASilentLoopbackLogsOnlyItsFirstGap) {
    CaptureLog log;
    Rig rig;
    rig.backend->set_stalled(CaptureSource::Loopback, true);
    auto h = rig.spawn(CaptureSource::Loopback);
    ASSERT_TRUE(h);
    rig.backend->advance(60s);
    ASSERT_TRUE(stop_track_writer(*h));
    EXPECT_EQ(log.events(),
              (std::vector<std::string>{"info " + kWavTarget + " Дорожка: пропуск 3.0 с заполнен тишиной"}));
    // The later padding goes unlogged but is still written: 60 s at 16000 samples a second is
    // 960000 samples.
    expect_finished_track(rig.dir / "t.wav", 60u * 16000);
}

TEST(TrackWriterLog, DeviceChangeAndStreamErrorAreNamed) {
    CaptureLog log;
    Rig rig;
    auto h = rig.spawn(CaptureSource::Loopback);
    ASSERT_TRUE(h);
    rig.backend->rename_device(CaptureSource::Loopback, "Headset");
    rig.backend->advance(3s);
    rig.backend->raise_error(CaptureSource::Loopback, "device invalidated");
    rig.backend->advance(1s);
    ASSERT_TRUE(stop_track_writer(*h));
    // A change of device and a stream error both end in the same "переподключаю" warning; the line
    // before it gives the cause.
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                "info " + kWavTarget + " Loopback: устройство сменилось «Fake speakers» -> «Headset» — переключаюсь",
                                "warning " + kWavTarget + " Loopback: поток остановился — переподключаю",
                                "error " + kWavTarget + " ошибка аудиопотока: device invalidated",
                                "warning " + kWavTarget + " Loopback: поток остановился — переподключаю",
                            }));
}

TEST(TrackWriterLog, ADeviceChangeIsNamedEvenWhenTheStreamFailedToo) {
    CaptureLog log;
    Rig rig;
    auto h = rig.spawn(CaptureSource::Microphone);
    ASSERT_TRUE(h);
    // Two seconds go by first, so that the rename and the error are both pending when the next
    // pass runs.
    rig.backend->advance(2s);
    rig.backend->rename_device(CaptureSource::Microphone, "Headset");
    rig.backend->raise_error(CaptureSource::Microphone, "device invalidated");
    rig.backend->advance(1s);  // the third pass sees both
    EXPECT_EQ(rig.backend->streaming_name(CaptureSource::Microphone), "Headset");
    ASSERT_TRUE(stop_track_writer(*h));
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                "error " + kWavTarget + " ошибка аудиопотока: device invalidated",
                                "info " + kWavTarget + " Microphone: устройство сменилось «Fake microphone» -> «Headset» — переключаюсь",
                                "warning " + kWavTarget + " Microphone: поток остановился — переподключаю",
                            }));
}

TEST(RecorderLog, TrackTroublesAreWarnedUnderTheRecorderTarget) {
    CaptureLog log;
    Rig rig;
    rig.backend->set_device(CaptureSource::Loopback, std::nullopt);
    auto recorder = new_recorder({rig.backend, rig.clock});
    std::filesystem::create_directories(rig.dir / "rec");  // made by whoever starts the recording
    ASSERT_TRUE(recorder->start_capture(rig.dir / "rec"));
    rig.backend->set_throwing(CaptureSource::Microphone, true);
    rig.backend->advance(3s);  // the microphone writer crashes on its third pass
    ASSERT_TRUE(recorder->stop_capture());
    auto lines = log.events();
    // Drops the error-level lines, so the test depends just on the recorder's warnings. The stop
    // above succeeds although the microphone writer crashed; the crash shows up here as a warning.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("error "); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "warning corvanta_desktop::audio Системный звук не пишется: устройство вывода не найдено",
                         "warning corvanta_desktop::audio Ошибка остановки микрофона: поток записи упал",
                     }));
}

}  // namespace
}  // namespace corvanta::audio::testing

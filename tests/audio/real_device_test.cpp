// The recorder on the real sound server: inside the test session the default sink is a PulseAudio null
// sink, so a tone played into it must come back in system.wav. Skipped elsewhere, so that it never
// plays into a real speaker.
#include "audio/recorder.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

namespace corvanta::audio::testing {
namespace {

using namespace std::chrono_literals;

bool in_test_session() {
    return std::system("test \"$(pactl get-default-sink 2>/dev/null)\" = corvanta_test_sink") == 0;
}

void write_tone(const std::filesystem::path& path, double seconds) {
    auto w = WavWriter::create(path);
    ASSERT_TRUE(w);
    const auto n = static_cast<int>(seconds * kTrackRate);
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(w->write(static_cast<std::int16_t>(
            16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / static_cast<double>(kTrackRate)))));
    ASSERT_TRUE(w->finish());
}

std::uint64_t samples_on_disk(const std::filesystem::path& p) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    return ec || size < kWavHeaderBytes ? 0 : (size - kWavHeaderBytes) / 2;
}

double loudest_rms(const std::vector<std::int16_t>& s, std::size_t window) {
    double best = 0.0;
    for (std::size_t at = 0; at + window <= s.size(); at += window) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + window; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
        best = std::max(best, std::sqrt(sum / static_cast<double>(window)));
    }
    return best;
}

TEST(RealDevice, ATonePlayedIntoTheDefaultSinkIsInSystemWav) {
    if (!in_test_session()) GTEST_SKIP() << "the test session's null sink is not the default sink";
    TempDir dir;
    const auto tone = dir / "tone.wav";
    write_tone(tone, 2.0);
    const auto folder = dir / "rec";
    std::filesystem::create_directories(folder);  // made by whoever starts the recording

    auto recorder = new_recorder();
    ASSERT_TRUE(recorder->start_capture(folder));
    ASSERT_TRUE(recorder->system_audio_active()) << "the default sink's monitor was not opened";
    EXPECT_TRUE(recorder->microphone_active());

    // A new capture can start late: wait for its first data before playing.
    const auto system_wav = folder / "system.wav";
    for (int i = 0; i < 100 && samples_on_disk(system_wav) < 4800; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(samples_on_disk(system_wav), 4800u) << "no data from the monitor";

    ASSERT_EQ(std::system(("paplay " + tone.string()).c_str()), 0);
    std::this_thread::sleep_for(500ms);
    auto tracks = recorder->stop_capture();
    ASSERT_TRUE(tracks);
    ASSERT_TRUE(tracks->system.has_value());

    auto s = track_samples(*tracks->system);
    expect_finished_track(*tracks->system, s.size());
    const double running = std::chrono::duration<double>(tracks->stopped_at - tracks->started_at).count();
    EXPECT_NEAR(static_cast<double>(s.size()) / kTrackRate, running, 0.6);
    // The tone's RMS is about 0.35; silence is 0.
    EXPECT_GT(loudest_rms(s, 1600), 0.1) << "system.wav is silent";
    expect_finished_track(tracks->microphone, track_samples(tracks->microphone).size());
}

}  // namespace
}  // namespace corvanta::audio::testing

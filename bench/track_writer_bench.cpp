// CPU cost of a track writer's capture callbacks: one iteration is one second of 48 kHz stereo input,
// delivered as a device does (10 ms buffers), mixed down, resampled and written to a track file.
// "x_realtime" is how many seconds of input one second of CPU handles.

#include "audio/wav/track_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace corvanta::audio;

template <class Sample>
std::vector<Sample> ten_ms_of_stereo() {
    std::vector<Sample> buf(480 * 2);
    for (std::size_t f = 0; f < 480; ++f) {
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(f) / 48000.0);
        for (std::size_t c = 0; c < 2; ++c) {
            if constexpr (std::is_same_v<Sample, float>)
                buf[f * 2 + c] = static_cast<float>(v);
            else
                buf[f * 2 + c] = static_cast<std::int16_t>(v * 32767.0);
        }
    }
    return buf;
}

template <class Sample>
void BM_TrackWriterSecondOf48kStereo(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "corvanta-track-writer-bench.wav";
    auto writer = WavWriter::create(path);
    if (!writer) {
        state.SkipWithError(writer.error().chain().c_str());
        return;
    }
    auto clock = system_clock();
    auto track = std::make_shared<TrackWriterState>(std::move(*writer), clock, clock->now());
    track->reset_for_stream(2, 48000);
    const auto buf = ten_ms_of_stereo<Sample>();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            if constexpr (std::is_same_v<Sample, float>)
                track->on_samples_f32(buf);
            else
                track->on_samples_i16(buf);
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    (void)track->finalize();
    std::filesystem::remove(path);
}

BENCHMARK(BM_TrackWriterSecondOf48kStereo<float>)->Name("track_writer/f32_48k_stereo_1s")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackWriterSecondOf48kStereo<std::int16_t>)
    ->Name("track_writer/i16_48k_stereo_1s")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

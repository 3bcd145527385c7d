// recording_state is asked about 2.5 times a second and the ticker reads a second of each track:
// both read only the tails, so their cost must not grow with the length of the recording.

#include "audio/wav/wav_levels.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {
namespace fs = std::filesystem;

// A track of `seconds` of 16 kHz noise, made once per length.
fs::path track_of(std::int64_t seconds) {
    fs::path p = fs::temp_directory_path() / ("corvanta-bench-tail-" + std::to_string(seconds) + ".wav");
    if (fs::exists(p)) return p;
    std::ofstream out(p, std::ios::binary);
    std::string header(44, '\0');
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::mt19937 rng(7);
    std::string second(32000, '\0');
    for (std::int64_t s = 0; s < seconds; ++s) {
        for (char& c : second) c = static_cast<char>(rng() & 0x0F);
        out.write(second.data(), static_cast<std::streamsize>(second.size()));
    }
    return p;
}

void BM_WavTailLevel(benchmark::State& state) {
    const fs::path p = track_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(corvanta::audio::wav_tail_level(p));
}
BENCHMARK(BM_WavTailLevel)->Arg(1)->Arg(600)->Arg(3600);

void BM_DigitalSilence(benchmark::State& state) {
    const fs::path p = track_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(corvanta::audio::is_digital_silence(p));
}
BENCHMARK(BM_DigitalSilence)->Arg(1)->Arg(600)->Arg(3600);

}  // namespace

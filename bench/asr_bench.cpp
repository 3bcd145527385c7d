// Speed of the speech front: the splitter against real time, and recognition with a generated model
// of the large-v3-turbo shape (q5_0), through our road and through bare whisper_full.
//
// The model (~573 MB) is generated once into $CORVANTA_BENCH_MODELS, else
// $XDG_CACHE_HOME/corvanta-dev/bench-models, else ~/.cache/corvanta-dev/bench-models. Recognition
// benchmarks run one iteration each and take minutes; pick with --benchmark_filter.

#include "pipeline/asr/recognizer.h"
#include "pipeline/asr/splitter.h"
#include "support/whisper_model_gen.h"

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

// Phrases of `on` seconds of noisy speech-like signal separated by `off` seconds of silence.
std::vector<float> phrases(double seconds, double on, double off, std::uint32_t seed) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000), 0.0F);
    std::uint32_t x = seed;
    const auto period = static_cast<std::size_t>((on + off) * 16000);
    const auto loud = static_cast<std::size_t>(on * 16000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        x = x * 1664525U + 1013904223U;
        if (i % period < loud) out[i] = static_cast<float>(static_cast<std::int32_t>(x >> 16) % 12000 - 6000) / 32768.0F;
    }
    return out;
}

void BM_SplitSpeech(benchmark::State& state) {
    const double seconds = 600;
    const auto samples = phrases(seconds, 3.0, 2.5, 1);
    for (auto _ : state) benchmark::DoNotOptimize(asr::split_speech(samples));
    // Seconds of audio split per second: the multiple of real time.
    state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitSpeech)->Unit(benchmark::kMillisecond);

std::filesystem::path cache_dir() {
    if (const char* d = std::getenv("CORVANTA_BENCH_MODELS")) return d;
    if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) return std::filesystem::path(d) / "corvanta-dev/bench-models";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".cache/corvanta-dev/bench-models";
}

struct LargeModel {
    std::filesystem::path path;
    std::optional<asr::SpeechModel> ours;
    whisper_context* bare = nullptr;  // with its own default state, for whisper's own timings
    double generate_s = 0, load_s = 0;
    std::string error;
};

LargeModel& large_model() {
    static LargeModel m = [] {
        LargeModel lm;
        const auto dir = cache_dir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        lm.path = dir / "ggml-large-v3-turbo-shape-q5_0-random.bin";
        if (!std::filesystem::exists(lm.path)) {
            const auto t0 = Clock::now();
            const auto tmp = dir / "ggml-large-v3-turbo-shape-q5_0-random.bin.tmp";
            if (!testing::write_whisper_model(tmp, testing::large_v3_turbo_q5_0_shape(), &lm.error)) return lm;
            std::filesystem::rename(tmp, lm.path, ec);
            lm.generate_s = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        const auto t0 = Clock::now();
        auto loaded = asr::load_model(lm.path);
        if (!loaded) {
            lm.error = loaded.error().chain();
            return lm;
        }
        lm.load_s = std::chrono::duration<double>(Clock::now() - t0).count();
        lm.ours = *loaded;
        whisper_context_params cp = whisper_context_default_params();
        cp.use_gpu = false;
        cp.flash_attn = false;
        lm.bare = whisper_init_from_file_with_params(lm.path.c_str(), cp);
        if (lm.bare == nullptr) lm.error = "bare whisper context did not load";
        return lm;
    }();
    return m;
}

struct Job {
    std::vector<std::vector<float>> tracks;
    std::vector<std::vector<asr::SpeechRange>> ranges;
};

Job make_job(int which) {
    Job j;
    if (which == 0) {  // one full 30-s range
        j.tracks.push_back(phrases(30.0, 30.0, 0.0, 3));
        j.ranges.push_back({{0, j.tracks[0].size()}});
    } else if (which == 1) {  // five 3-s ranges
        j.tracks.push_back(phrases(30.0, 3.0, 3.0, 4));
        std::vector<asr::SpeechRange> r;
        for (std::size_t i = 0; i < 5; ++i) r.push_back({i * 96000, i * 96000 + 48000});
        j.ranges.push_back(r);
    } else {  // one live step: 30 s of both tracks, ranges as the splitter finds them
        j.tracks.push_back(phrases(30.0, 3.0, 3.0, 5));
        j.tracks.push_back(phrases(30.0, 5.0, 2.5, 6));
        for (const auto& t : j.tracks) j.ranges.push_back(asr::split_speech(t));
    }
    return j;
}

// whisper_get_timings gives averages per run; whisper_print_timings logs the totals and run counts.
std::string g_whisper_log;
void capture_log(ggml_log_level, const char* text, void*) { g_whisper_log += text; }

struct Split {
    double ms = 0;
    int runs = 0;
};
Split timing(const std::string& log, const std::string& what) {
    Split s;
    const auto at = log.find(what + " time =");
    if (at == std::string::npos) return s;
    float ms = 0;
    std::sscanf(log.c_str() + at + what.size() + 7, "%f ms / %d runs", &ms, &s.runs);
    s.ms = ms;
    return s;
}

// Args: job (0: one 30-s range, 1: five 3-s ranges, 2: a live step), threads (0: all), bare (1).
void BM_Recognise(benchmark::State& state) {
    LargeModel& m = large_model();
    if (!m.error.empty()) {
        state.SkipWithError(m.error);
        return;
    }
    const Job job = make_job(static_cast<int>(state.range(0)));
    const int threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(1));
    const bool bare = state.range(2) == 1;
    std::size_t n_ranges = 0, words = 0;
    for (const auto& r : job.ranges) n_ranges += r.size();

    for (auto _ : state) {
        words = 0;
        if (bare) {
            whisper_reset_timings(m.bare);
            const auto p = asr::recognition_params(threads);
            for (std::size_t t = 0; t < job.tracks.size(); ++t)
                for (const auto& r : job.ranges[t]) {
                    whisper_full(m.bare, p, job.tracks[t].data() + r.start, static_cast<int>(r.end - r.start));
                    words += static_cast<std::size_t>(whisper_full_n_segments(m.bare));
                }
        } else {
            for (std::size_t t = 0; t < job.tracks.size(); ++t) {
                auto got = asr::transcribe_ranges(*m.ours, job.tracks[t], job.ranges[t], 0.0,
                                                  {.n_threads = threads});
                if (!got) {
                    state.SkipWithError(got.error().chain());
                    return;
                }
                words += got->size();
            }
        }
    }
    state.counters["threads"] = threads;
    state.counters["ranges"] = static_cast<double>(n_ranges);
    state.counters["words"] = static_cast<double>(words);
    state.counters["load_s"] = m.load_s;
    if (m.generate_s > 0) state.counters["generate_s"] = m.generate_s;
    if (bare) {
        g_whisper_log.clear();
        whisper_log_set(capture_log, nullptr);
        whisper_print_timings(m.bare);
        whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        const Split enc = timing(g_whisper_log, "encode");
        const Split dec = timing(g_whisper_log, "decode");
        const Split bat = timing(g_whisper_log, "batchd");
        const Split pro = timing(g_whisper_log, "prompt");
        state.counters["encode_s"] = enc.ms / 1000.0;
        state.counters["encode_runs"] = enc.runs;
        state.counters["decode_s"] = (dec.ms + bat.ms + pro.ms) / 1000.0;
        state.counters["decode_runs"] = dec.runs + bat.runs + pro.runs;
    }
}
BENCHMARK(BM_Recognise)
    ->ArgNames({"job", "threads", "bare"})
    ->ArgsProduct({{0, 1, 2}, {8, 0}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

// Speed of the speech front: the splitter against real time, and live steps recognised with a generated
// model of the large-v3-turbo shape (q5_0), ranges packed into shared windows against one run per range.
//
// The model (~573 MB) is generated once into $CORVANTA_BENCH_MODELS, else
// $XDG_CACHE_HOME/corvanta-dev/bench-models, else ~/.cache/corvanta-dev/bench-models. Recognition
// benchmarks run one iteration each and take minutes; pick with --benchmark_filter.
// CORVANTA_BENCH_MODEL names another model file to use. CORVANTA_BENCH_CPU_ONLY=1 drops ggml's BLAS
// backend before the model loads, for a run without it.
//
// Random weights decode arbitrary tokens, and whisper's temperature fallback may decode a window up to
// six times, so decoding is steered as real speech decodes: a timestamp, about six text tokens per
// second of speech, the timestamp where the speech ends, end of text.

#include "pipeline/asr/recognizer.h"
#include "pipeline/asr/splitter.h"
#include "support/whisper_model_gen.h"

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Phrases of `on` seconds of noisy speech-like signal separated by `off` seconds of silence, between
// `from` and `to` seconds of a buffer `seconds` long.
std::vector<float> phrases(double seconds, double on, double off, std::uint32_t seed, double from = 0,
                           double to = std::numeric_limits<double>::infinity()) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000), 0.0F);
    std::uint32_t x = seed;
    const auto period = static_cast<std::size_t>((on + off) * 16000);
    const auto loud = static_cast<std::size_t>(on * 16000);
    const auto first = static_cast<std::size_t>(from * 16000);
    const auto last = static_cast<std::size_t>(std::min(to, seconds) * 16000);
    for (std::size_t i = first; i < last; ++i) {
        x = x * 1664525U + 1013904223U;
        if ((i - first) % period < loud)
            out[i] = static_cast<float>(static_cast<std::int32_t>(x >> 16) % 12000 - 6000) / 32768.0F;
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

std::string first_line_with(const char* file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return line;
    return "?";
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The machine beside every figure: the bench shares it with builds.
[[maybe_unused]] const bool g_context = [] {
    std::string cpu = first_line_with("/proc/cpuinfo", "model name");
    if (const auto colon = cpu.find(':'); colon != std::string::npos) cpu = cpu.substr(colon + 2);
    benchmark::AddCustomContext("cpu_model", cpu);
    benchmark::AddCustomContext("logical_processors", std::to_string(std::thread::hardware_concurrency()));
    benchmark::AddCustomContext("load_at_start", load_average());
    return true;
}();

std::filesystem::path cache_dir() {
    if (const char* d = std::getenv("CORVANTA_BENCH_MODELS")) return d;
    if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) return std::filesystem::path(d) / "corvanta-dev/bench-models";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".cache/corvanta-dev/bench-models";
}

struct LargeModel {
    std::optional<asr::SpeechModel> model;
    double generate_s = 0, load_s = 0;
    bool blas = false;
    std::string error;
};

LargeModel& large_model() {
    static LargeModel m = [] {
        LargeModel lm;
        const auto dir = cache_dir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const char* other = std::getenv("CORVANTA_BENCH_MODEL");
        const auto path = other && *other ? std::filesystem::path(other) : dir / "ggml-large-v3-turbo-shape-q5_0-random.bin";
        if (!std::filesystem::exists(path)) {
            const auto t0 = Clock::now();
            const auto tmp = dir / "ggml-large-v3-turbo-shape-q5_0-random.bin.tmp";
            if (!testing::write_whisper_model(tmp, testing::large_v3_turbo_q5_0_shape(), &lm.error)) return lm;
            std::filesystem::rename(tmp, path, ec);
            lm.generate_s = since(t0);
        }
        asr::init_whisper_backend();
        if (const char* cpu = std::getenv("CORVANTA_BENCH_CPU_ONLY"); cpu && *cpu && *cpu != '0')
            if (ggml_backend_reg_t blas = ggml_backend_reg_by_name("BLAS")) ggml_backend_unload(blas);
        lm.blas = ggml_backend_reg_by_name("BLAS") != nullptr;
        const auto t0 = Clock::now();
        auto loaded = asr::load_model(path);
        if (!loaded) {
            lm.error = loaded.error().chain();
            return lm;
        }
        lm.load_s = since(t0);
        lm.model = *loaded;
        return lm;
    }();
    return m;
}

// Steers every run's decoder like speech and times its parts. Encoder time: from the start of an
// encoder pass to the first logits of the decoder after it (the prompt's decoding, a few ms, counts
// with it); the language detection's pass lasts until the next pass begins.
class SteeredDecoding final : public asr::RecognitionProbe {
public:
    struct Totals {
        double wall_s = 0, encode_s = 0;
        int runs = 0, passes = 0, decodes = 0;  // decodes: whisper's attempts, fallbacks included
    };
    Totals totals;

    void run_begins(const asr::RecognitionWindow& w, std::string_view language, whisper_full_params& p) override {
        window_ = &w;
        detecting_ = language == "auto";
        pass_ = 0;
        run_start_ = Clock::now();
        p.logits_filter_callback = &SteeredDecoding::steer;
        p.logits_filter_callback_user_data = this;
    }
    void encoder_begins() override {
        const auto now = Clock::now();
        // Language detection decodes nothing of ours: its pass ends where the next one begins.
        if (pass_ == 1 && detecting_) totals.encode_s += std::chrono::duration<double>(now - pass_start_).count();
        ++pass_;
        pass_start_ = now;
        awaiting_logits_ = !(pass_ == 1 && detecting_);
        plan_chunk();
    }
    void run_ends(const asr::RecognitionWindow&, int passes) override {
        totals.wall_s += since(run_start_);
        totals.passes += passes;
        ++totals.runs;
    }

private:
    // The text tokens and the closing timestamp of the 30-s chunk the pass encodes.
    void plan_chunk() {
        const asr::PlacedRange& last = window_->ranges.back();
        const double content = static_cast<double>(last.at + last.range.end - last.range.start) / 16000.0;
        const double chunk_start = 30.0 * std::max(0, pass_ - 1 - (detecting_ ? 1 : 0));
        const double in_chunk = std::clamp(content - chunk_start, 0.02, 30.0);
        const double speech = static_cast<double>(window_->speech) / 16000.0 * std::min(1.0, in_chunk / content);
        n_text_ = std::max(1, static_cast<int>(std::lround(6.0 * speech)));
        ts_end_ = std::clamp(static_cast<int>(std::lround(in_chunk / 0.02)), 1, 1500);
    }

    static void steer(whisper_context* ctx, whisper_state*, const whisper_token_data*, int n_tokens,
                      float* logits, void* data) {
        auto* self = static_cast<SteeredDecoding*>(data);
        if (self->awaiting_logits_) {
            self->totals.encode_s += since(self->pass_start_);
            self->awaiting_logits_ = false;
        }
        whisper_token pick = whisper_token_eot(ctx);
        if (n_tokens == 0) {
            ++self->totals.decodes;
            pick = whisper_token_beg(ctx);
        } else if (n_tokens <= self->n_text_) {
            // Words of a space-led token and two more, all but the word starts distinct: whisper
            // takes a run of few distinct tokens for a repetition loop and decodes it again.
            const int k = n_tokens - 1;
            pick = k % 3 == 0 ? 3 + (k / 3) % 2 : 100 + (k * 7919) % 40000;
        } else if (n_tokens == self->n_text_ + 1) {
            pick = whisper_token_beg(ctx) + self->ts_end_;
        }
        const int n_vocab = whisper_n_vocab(ctx);
        std::fill(logits, logits + n_vocab, -std::numeric_limits<float>::infinity());
        logits[pick] = 0.0F;
    }

    const asr::RecognitionWindow* window_ = nullptr;
    bool detecting_ = false, awaiting_logits_ = false;
    int pass_ = 0, n_text_ = 1, ts_end_ = 1;
    Clock::time_point run_start_, pass_start_;
};

// One 30-s live step of both tracks.
struct Step {
    std::vector<float> mic, system;
    std::vector<asr::SpeechRange> mic_ranges, system_ranges;
    double base = 0;
};

// Job 0: both sides busy all the time; job 1: a conversation, the microphone 0-12 s, the system
// sound 12-27 s. Each step of a job has new audio of the same shape.
Step make_step(int job, int index) {
    Step s;
    const auto seed = static_cast<std::uint32_t>(10 * index);
    if (job == 0) {
        s.mic = phrases(30.0, 3.0, 3.0, seed + 1);
        s.system = phrases(30.0, 5.0, 2.5, seed + 2);
    } else {
        s.mic = phrases(30.0, 2.5, 0.8, seed + 3, 0.0, 12.0);
        s.system = phrases(30.0, 2.5, 0.8, seed + 4, 12.0, 27.0);
    }
    s.mic_ranges = asr::split_speech(s.mic);
    s.system_ranges = asr::split_speech(s.system);
    s.base = 30.0 * index;
    return s;
}

struct StepCost {
    double wall_s = 0;
    SteeredDecoding::Totals totals;
    std::size_t words = 0;
    std::string error;
};

// The packed road: both tracks in one call, the language slot kept between the steps.
StepCost packed(const asr::SpeechModel& model, const Step& s, int threads, asr::LanguageSlot& slot) {
    StepCost c;
    SteeredDecoding probe;
    const std::vector<asr::TrackSpeech> tracks = {{s.mic, s.mic_ranges, s.base}, {s.system, s.system_ranges, s.base}};
    const auto t0 = Clock::now();
    auto got = asr::transcribe_tracks(model, tracks, {.n_threads = threads, .language = &slot, .probe = &probe});
    c.wall_s = since(t0);
    c.totals = probe.totals;
    if (!got) c.error = got.error().chain();
    else for (const auto& w : *got) c.words += w.size();
    return c;
}

// The old road: every range its own run and its own language detection.
StepCost per_range(const asr::SpeechModel& model, const Step& s, int threads) {
    StepCost c;
    SteeredDecoding probe;
    const auto t0 = Clock::now();
    for (const auto* track : {&s.mic_ranges, &s.system_ranges}) {
        const auto& samples = track == &s.mic_ranges ? s.mic : s.system;
        for (const asr::SpeechRange& r : *track) {
            const asr::SpeechRange one[] = {r};
            auto got = asr::transcribe_ranges(model, samples, one, s.base, {.n_threads = threads, .probe = &probe});
            if (!got) {
                c.error = got.error().chain();
                return c;
            }
            c.words += got->size();
        }
    }
    c.wall_s = since(t0);
    c.totals = probe.totals;
    return c;
}

void report(benchmark::State& state, const std::string& prefix, const StepCost& c) {
    state.counters[prefix + "s"] = c.wall_s;
    state.counters[prefix + "rtf"] = c.wall_s / 30.0;
    state.counters[prefix + "runs"] = c.totals.runs;
    state.counters[prefix + "enc_passes"] = c.totals.passes;
    state.counters[prefix + "enc_s"] = c.totals.encode_s;
    state.counters[prefix + "dec_s"] = c.totals.wall_s - c.totals.encode_s;
    state.counters[prefix + "decodes"] = c.totals.decodes;
}

// Args: job (0: two busy tracks, 1: a conversation), threads (0: every logical processor),
// road (0: one run per range, as before; 1: shared windows, a first step that detects the language
// and a later one that uses it).
void BM_LiveStep(benchmark::State& state) {
    LargeModel& m = large_model();
    if (!m.error.empty()) {
        state.SkipWithError(m.error);
        return;
    }
    const int job = static_cast<int>(state.range(0));
    const int threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(1));
    const bool windows = state.range(2) == 1;
    const Step first = make_step(job, 0), later = make_step(job, 1);
    const std::string load_before = load_average();

    for (auto _ : state) {
        if (windows) {
            asr::LanguageSlot slot;
            const StepCost a = packed(*m.model, first, threads, slot);
            const StepCost b = packed(*m.model, later, threads, slot);
            if (!a.error.empty() || !b.error.empty()) {
                state.SkipWithError(a.error + b.error);
                return;
            }
            report(state, "first_", a);
            report(state, "later_", b);
            state.counters["words"] = static_cast<double>(a.words + b.words);
        } else {
            const StepCost a = per_range(*m.model, first, threads);
            if (!a.error.empty()) {
                state.SkipWithError(a.error);
                return;
            }
            report(state, "step_", a);
            state.counters["words"] = static_cast<double>(a.words);
        }
    }
    state.counters["threads"] = threads;
    state.counters["ranges"] = static_cast<double>(first.mic_ranges.size() + first.system_ranges.size());
    state.counters["blas"] = m.blas ? 1 : 0;
    state.counters["load_s"] = m.load_s;
    if (m.generate_s > 0) state.counters["generate_s"] = m.generate_s;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.SetLabel("load " + load_before + " -> " + load_average());
}
BENCHMARK(BM_LiveStep)
    ->ArgNames({"job", "threads", "windows"})
    ->ArgsProduct({{0, 1}, {8, 0}, {1, 0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// One window of 28 s of speech with the language known: one encoder pass and its decoding, the unit
// every figure above is made of. Args: threads (0: every logical processor).
void BM_OneWindow(benchmark::State& state) {
    LargeModel& m = large_model();
    if (!m.error.empty()) {
        state.SkipWithError(m.error);
        return;
    }
    const int threads = state.range(0) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(0));
    const auto speech = phrases(28.0, 28.0, 0.0, 7);
    const asr::SpeechRange whole[] = {{0, speech.size()}};
    StepCost c;
    for (auto _ : state) {
        asr::LanguageSlot slot{"en"};
        SteeredDecoding probe;
        const auto t0 = Clock::now();
        auto got = asr::transcribe_ranges(*m.model, speech, whole, 0.0,
                                          {.n_threads = threads, .language = &slot, .probe = &probe});
        c.wall_s = since(t0);
        c.totals = probe.totals;
        if (!got) {
            state.SkipWithError(got.error().chain());
            return;
        }
    }
    report(state, "", c);
    state.counters["threads"] = threads;
    state.counters["blas"] = m.blas ? 1 : 0;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.SetLabel("load " + load_average());
}
BENCHMARK(BM_OneWindow)->ArgNames({"threads"})->Arg(8)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

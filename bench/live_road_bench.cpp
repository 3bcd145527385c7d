// Speed of the live road as the program runs it: one live step over 30 s of both tracks with a
// generated model of the large-v3-turbo shape (q5_0), and the finishing of a 10-minute recording
// (closing pass, last chunk, upload, close) against the service stand-in on loopback.
//
// The large model is the one bench/asr_bench.cpp generates (same cache folder and name). The
// finishing runs once without recognition (the road alone) and once on the tiny generated model, or
// the large one when CORVANTA_BENCH_LONG=1 is set: with the large one a 10-minute recording costs
// about 2 × ranges × 14 s of recognition (close to an hour on 8 cores).
// BM_LiveRoad_Recordings runs five 30-s recordings in one process, on the large model, each as the
// program does (a live thread's step, then the finishing on a thread of its own), and reports the
// resident size after each.
// BM_LiveRoad_Outage finishes a 30-s recording while the service answers 503 to the close, on the
// large model, as the program's finishing thread does (a few attempts, 0.2 s apart instead of 60 s),
// and reports the resident size before the first attempt and in each pause after one.
// Every benchmark here runs one iteration; pick with --benchmark_filter=LiveRoad.

#include "audio/wav/wav_file.h"
#include "child_process.h"
#include "pipeline/finish/finish.h"
#include "pipeline/live/live_session.h"
#include "pipeline/pipeline_config.h"
#include "pipeline/workers/finishing.h"
#include "pipeline/workers/host.h"
#include "platform/data_folders.h"
#include "platform/heap.h"
#include "records/folder_records.h"
#include "records/recording.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"
#include "support/whisper_model_gen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <future>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvanta;
namespace asr = corvanta::pipeline::asr;
namespace workers = corvanta::pipeline::workers;
namespace fs = std::filesystem;

fs::path model_cache() {
    if (const char* d = std::getenv("CORVANTA_BENCH_MODELS")) return d;
    if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) return fs::path(d) / "corvanta-dev/bench-models";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".cache/corvanta-dev/bench-models";
}

// The model file of the shape, generated once.
std::optional<fs::path> model_file(bool large, std::string& error) {
    const fs::path dir = model_cache();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path = dir / (large ? "ggml-large-v3-turbo-shape-q5_0-random.bin" : "tiny-ctx16-random.bin");
    if (fs::exists(path)) return path;
    const fs::path tmp = path.string() + ".live-road.tmp";  // never the same as another generator's
    auto shape = large ? testing::large_v3_turbo_q5_0_shape() : testing::tiny_whisper_shape();
    // Random weights decode to the end of the text context: the shortest keeps the tiny road about
    // the road itself (reading, splitting, chunks, uploads), not about decoding noise.
    if (!large) shape.n_text_ctx = 16;
    if (!testing::write_whisper_model(tmp, shape, &error)) return std::nullopt;
    fs::rename(tmp, path, ec);
    return path;
}

// A track of `seconds`: 3 s phrases of speech-like noise, 2.5 s pauses between them.
void write_track(const fs::path& path, double seconds, std::uint32_t seed) {
    auto w = audio::WavWriter::create(path);
    if (!w) return;
    std::uint32_t x = seed;
    const auto n = static_cast<std::uint64_t>(seconds * 16000);
    for (std::uint64_t i = 0; i < n; ++i) {
        x = x * 1664525U + 1013904223U;
        const bool loud = i % 88'000 < 48'000;
        (void)w->write(loud ? static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) % 12000 - 6000) : 0);
    }
    (void)w->finish();
}

// A data folder of its own, the stand-in signed in, and one stopped recording of `seconds`.
struct Road {
    fs::path root;
    test::ServiceStandIn server;
    std::shared_ptr<api::ApiClient> api;
    fs::path folder;

    explicit Road(double seconds) {
        std::random_device rd;
        root = fs::temp_directory_path() / ("corvanta-road-bench-" + std::to_string(rd()));
        fs::create_directories(root);
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        server.script_service();
        auto store = std::make_shared<test::MemorySecretStore>();
        store->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0");
        api = api::ApiClient::create(server.base_url(), server.client_config(store));
        folder = add_recording(1, seconds);
    }
    // Another stopped recording of `seconds`, numbered `n`.
    fs::path add_recording(int n, double seconds) {
        const std::string id = std::format("bench{:028}", n);
        const fs::path f = platform::recordings_dir() / id;
        fs::create_directories(f);
        records::Meta m = records::Meta::fresh(id, records::Timestamp::now());
        m.stage = records::Stage::Recorded;
        m.has_system = true;
        m.stopped_at.seconds += static_cast<std::int64_t>(seconds);
        (void)records::write_meta(f, m);
        write_track(f / "mic.wav", seconds, static_cast<std::uint32_t>(2 * n - 1));
        write_track(f / "system.wav", seconds, static_cast<std::uint32_t>(2 * n));
        return f;
    }
    ~Road() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_LiveRoad_OneLiveStep(benchmark::State& state) {
    std::string error;
    auto path = model_file(true, error);
    if (!path) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto model = asr::load_model(*path);
    if (!model) {
        state.SkipWithError(model.error().chain().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        Road road(30.0);
        pipeline::PipelineConfig config{*path, "Я", true};
        auto session = pipeline::live::open_live_session(road.folder, config, road.api);
        if (!session) {
            state.SkipWithError(session.error().chain().c_str());
            return;
        }
        session->model = *model;  // the program keeps the model loaded between steps
        state.ResumeTiming();
        auto step = pipeline::live::live_tick(*session, false);
        if (!step) state.SkipWithError(step.error().chain().c_str());
        state.counters["chunks_sent"] = static_cast<double>(road.server.count("POST", "/meetings/meeting-1/chunks"));
    }
}
BENCHMARK(BM_LiveRoad_OneLiveStep)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A recogniser that finds no words: what the finishing costs besides recognition.
class Silent final : public asr::Recognizer {
public:
    Result<std::vector<asr::Word>> transcribe(std::span<const float>, std::span<const asr::SpeechRange>,
                                              double) override {
        return std::vector<asr::Word>{};
    }
};

// recognition: 0 none (the road alone), 1 the model (tiny; the large one with CORVANTA_BENCH_LONG=1).
void BM_LiveRoad_FinishTenMinutes(benchmark::State& state) {
    const bool recognise = state.range(0) == 1;
    const char* long_run = std::getenv("CORVANTA_BENCH_LONG");
    const bool large = recognise && long_run && std::string_view(long_run) == "1";
    std::string error;
    auto path = model_file(large, error);
    if (!path) {
        state.SkipWithError(error.c_str());
        return;
    }
    pipeline::Speech speech = pipeline::Speech::standard();
    if (!recognise)
        speech.recognizer = [](const asr::SpeechModel&) -> std::shared_ptr<asr::Recognizer> {
            return std::make_shared<Silent>();
        };
    for (auto _ : state) {
        state.PauseTiming();
        Road road(600.0);
        pipeline::PipelineConfig config{*path, "Я", true};
        state.ResumeTiming();
        auto id = pipeline::finish::finish_live_meeting(road.folder, config, road.api, std::nullopt, speech);
        if (!id) state.SkipWithError(id.error().chain().c_str());
        state.counters["large_model"] = large ? 1 : 0;
        state.counters["closes"] = static_cast<double>(road.server.count("POST", "/meetings/meeting-1/finish"));
    }
}
BENCHMARK(BM_LiveRoad_FinishTenMinutes)
    ->ArgName("recognition")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Args: trim (the program's release of the free heap after each recording), heap (the program's set-up
// of the heap at start, applied first). In a child process of its own, so that the figures start from
// nothing.
void BM_LiveRoad_Recordings(benchmark::State& state) {
    std::string error;
    auto path = model_file(true, error);
    if (!path) {
        state.SkipWithError(error.c_str());
        return;
    }
    const bool trim = state.range(0) == 1, set_up = state.range(1) == 1;
    constexpr int kRecordings = 5;
    for (auto _ : state) {
        const bench::Measured m = bench::in_child([&](bench::Measured& c) {
            if (set_up) platform::set_up_heap();
            Road road(30.0);
            const pipeline::PipelineConfig config{*path, "Я", true};
            c.set("rss_start_mb", bench::resident_mb());
            std::vector<double> after;
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < kRecordings && c.error.empty(); ++r) {
                const fs::path folder = r == 0 ? road.folder : road.add_recording(r + 1, 30.0);
                std::promise<std::optional<asr::SpeechModel>> handed;
                std::thread live([&] {
                    handed.set_value(workers::live_transcription_loop(folder, config, road.api, [] { return true; }));
                });
                std::thread finishing([&] {
                    std::optional<asr::SpeechModel> model = handed.get_future().get();
                    live.join();
                    if (!model) c.error = "the live step loaded no model";
                    auto id = pipeline::finish::finish_live_meeting(folder, config, road.api, std::move(model));
                    if (!id) c.error = id.error().chain();
                });
                finishing.join();
                road.server.clear_requests();  // the stand-in's record of requests would count in the program's size
                if (trim) platform::release_free_heap();
                after.push_back(bench::resident_mb());
                c.set(std::format("rss_{}_mb", r + 1), after.back());
            }
            c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (after.size() == kRecordings) c.set("growth_after_first_mb", after.back() - after.front());
        });
        if (!m.error.empty()) {
            state.SkipWithError(m.error.c_str());
            return;
        }
        for (const auto& [name, value] : m.figures) state.counters[name] = value;
        state.SetIterationTime(m.wall_s);
    }
}
BENCHMARK(BM_LiveRoad_Recordings)
    ->ArgNames({"trim", "heap"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Arg warm: 1 finishes one recording with the service up first, so the figures leave out what the
// first recording of a run sets up for good (the recogniser's threads, the client's connection).
// In a child process of its own, with the program's set-up of the heap.
void BM_LiveRoad_Outage(benchmark::State& state) {
    std::string error;
    auto path = model_file(true, error);
    if (!path) {
        state.SkipWithError(error.c_str());
        return;
    }
    const bool warm = state.range(0) == 1;
    constexpr int kAttempts = 5;
    for (auto _ : state) {
        const bench::Measured m = bench::in_child([&](bench::Measured& c) {
            platform::set_up_heap();
            Road road(30.0);
            const pipeline::PipelineConfig config{*path, "Я", true};
            if (warm) {
                auto id = pipeline::finish::finish_live_meeting(road.folder, config, road.api, std::nullopt);
                if (!id) c.error = id.error().chain();
                road.server.clear_requests();
                platform::release_free_heap();
            }
            const fs::path folder = warm ? road.add_recording(2, 30.0) : road.folder;
            auto closes = std::make_shared<std::atomic<int>>(0);
            road.server.on("POST", "/meetings/*/finish", [closes](const test::RecordedRequest&) {
                ++*closes;
                return test::Reply::json(503, {{"detail", "Service Unavailable"}});
            });

            workers::WorkerHost host = workers::default_host();
            host.api = road.api;
            host.config = [config] { return config; };
            std::vector<double> pauses;
            host.sleep = [&](std::chrono::milliseconds) {
                road.server.clear_requests();  // the stand-in's record of requests would count in the program's size
                pauses.push_back(bench::resident_mb());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return pauses.size() < kAttempts;
            };
            auto count = std::make_shared<std::atomic<std::uint32_t>>(1);
            const double before = bench::resident_mb();
            c.set("rss_before_mb", before);
            const auto t0 = std::chrono::steady_clock::now();
            // A thread of its own, as the program's finishing runs.
            std::thread finishing([&] { workers::finalize_recording(host, {}, folder, std::nullopt, count); });
            finishing.join();
            c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Each attempt must have come as far as the close, or the figures are not the outage's.
            if (c.error.empty() && (pauses.size() != kAttempts || closes->load() != kAttempts))
                c.error = std::format("{} failed attempts, {} closes asked for, instead of {}", pauses.size(),
                                      closes->load(), kAttempts);
            for (std::size_t i = 0; i < pauses.size(); ++i) c.set(std::format("rss_pause_{}_mb", i + 1), pauses[i]);
            if (!pauses.empty()) c.set("growth_max_mb", *std::ranges::max_element(pauses) - before);
        });
        if (!m.error.empty()) {
            state.SkipWithError(m.error.c_str());
            return;
        }
        for (const auto& [name, value] : m.figures) state.counters[name] = value;
        state.SetIterationTime(m.wall_s);
    }
}
BENCHMARK(BM_LiveRoad_Outage)->ArgName("warm")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

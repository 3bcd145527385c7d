// Reading and writing a long offline transcript (about three hours of speech).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "records/recording.h"

namespace {

// Starts are 2.125 s apart and each segment lasts 1.75 s, so the last one (i = 4999) runs from
// 10622.875 s to 10624.625 s, just under three hours. The speaker changes on every segment.
std::vector<corvanta::records::Segment> long_transcript() {
    std::vector<corvanta::records::Segment> out;
    for (int i = 0; i < 5000; ++i)
        out.push_back({i % 2 ? "Анна" : "Я", i * 2.125, i * 2.125 + 1.75,
                       "фраза номер " + std::to_string(i) + " о планах на следующую неделю"});
    return out;
}

void BM_TranscriptWrite(benchmark::State& state) {
    auto segments = long_transcript();
    for (auto _ : state) benchmark::DoNotOptimize(corvanta::records::segments_to_json(segments));
}
BENCHMARK(BM_TranscriptWrite);

// The transcript is serialised once, before the loop, so only parsing is timed. Iterations times
// the text size makes the rate bytes of JSON read per second.
void BM_TranscriptRead(benchmark::State& state) {
    std::string text = *corvanta::records::segments_to_json(long_transcript());
    for (auto _ : state) benchmark::DoNotOptimize(corvanta::records::segments_from_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TranscriptRead);

}  // namespace

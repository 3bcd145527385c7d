/*
 * Checks speech recognition from model file to timed words, using a tiny generated whisper model
 * with random weights. Its words mean nothing, so the tests compare runs with each other or check
 * times, window layout and language choice. tiny_model() loads the model once for most tests,
 * while RunLog plugs into a call as its probe and records the window, language and pass count of
 * each whisper run. pack_windows is tested by itself and then serves as the reference for what the
 * recogniser was given. Further tests cover damaged or unsuitable model files, whole-file
 * transcription and the cleaning of whisper's text.
 */
#include "core/utf8.h"
#include "pipeline/asr/recognizer.h"
#include "pipeline/asr/wav_input.h"
#include "wav_fixture.h"
#include "support/whisper_model_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <format>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

namespace corvanta::pipeline::asr {
namespace {

const std::filesystem::path& data_dir() {
    static const auto dir = std::filesystem::path(CORVANTA_BINARY_DIR) / "test-data" / "asr-model";
    return dir;
}

// The model file is generated on the first call and its path reused afterwards. Initialising a
// function-local static is thread-safe, so callers need no lock.
const std::filesystem::path& tiny_model_path() {
    static const auto path = testing::tiny_whisper_model(data_dir());
    return path;
}

// Loaded once and shared by reference across tests. If loading throws, the static stays
// uninitialised and the next caller tries again, so each test that needs the model reports the
// error itself.
const SpeechModel& tiny_model() {
    static const SpeechModel model = [] {
        auto m = load_model(tiny_model_path());
        if (!m) throw std::runtime_error(m.error().chain());
        return *m;
    }();
    return model;
}

// Tiny matrices: more threads only add synchronisation.
constexpr RecognizeOptions kFew{.n_threads = 2};

// Maps 16-bit samples to [-1, 1): -32768 becomes exactly -1.0, and 32767 stays just below 1.0.
std::vector<float> to_float(const std::vector<std::int16_t>& s) {
    std::vector<float> out;
    for (auto v : s) out.push_back(static_cast<float>(v) / 32768.0F);
    return out;
}

// Requires the same texts in the same order, with both times of each word in b later than in a by
// shift seconds. The tolerance absorbs rounding from adding different bases. A size mismatch
// leaves only this helper, so the calling test goes on.
void expect_same_words_shifted(const std::vector<Word>& a, const std::vector<Word>& b, double shift) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, b[i].text) << i;
        EXPECT_NEAR(b[i].start - a[i].start, shift, 1e-9) << i;
        EXPECT_NEAR(b[i].end - a[i].end, shift, 1e-9) << i;
    }
}

// Half the count, rounded down, then held between 1 and 8: 15 gives 7, 1 gives 0 and is raised to
// 1, 64 gives 32 and is cut to 8. Zero is first replaced by 4 and so gives 2.
TEST(RecognitionThreads, HalfTheLogicalProcessorsFromOneToEight) {
    const struct {
        unsigned processors;
        int threads;
    } cases[] = {{1, 1}, {2, 1}, {4, 2}, {15, 7}, {16, 8}, {64, 8},
                 {0, 2}};  // a count the system cannot tell is taken as 4
    for (const auto& c : cases) EXPECT_EQ(recognition_threads(c.processors), c.threads) << c.processors;
}

TEST(Recognizer, WordsAreTimedFromTheRangeAndTheBase) {
    const auto speech = to_float(test::bursts(2.0));
    const std::vector<SpeechRange> whole = {{0, speech.size()}};
    const auto plain = transcribe_ranges(tiny_model(), speech, whole, 0.0, kFew);
    ASSERT_TRUE(plain) << plain.error().chain();
    // An empty result would make the loop and the comparison below pass without checking anything.
    ASSERT_FALSE(plain->empty()) << "the random model should still produce some words";
    for (const Word& w : *plain) {
        EXPECT_FALSE(w.text.empty());
        EXPECT_GE(w.start, 0.0);
        EXPECT_LE(w.start, w.end);
    }

    // The same audio 1.5 s into a longer buffer, under a base of 10 s.
    std::vector<float> shifted(24000, 0.0F);
    shifted.insert(shifted.end(), speech.begin(), speech.end());
    // Times count from the start of the buffer, not of the range: 24000 samples at 16000 a second
    // are 1.5 s, and the base adds 10 s, hence the shift of 11.5 below.
    const std::vector<SpeechRange> later = {{24000, shifted.size()}};
    const auto moved = transcribe_ranges(tiny_model(), shifted, later, 10.0, kFew);
    ASSERT_TRUE(moved) << moved.error().chain();
    expect_same_words_shifted(*plain, *moved, 11.5);
}

// Samples in one second of audio; ranges and window positions are counted in samples, words in
// seconds.
constexpr std::size_t kSec = 16000;

// Records what each whisper run of a call was given.
class RunLog final : public RecognitionProbe {
public:
    // passes stays -1 until run_ends reports, so a run that began but never ended can be told
    // apart.
    struct Run {
        RecognitionWindow window;
        std::string language;
        int passes = -1;
    };
    std::vector<Run> runs;

    void run_begins(const RecognitionWindow& w, std::string_view language, whisper_full_params& p) override {
        runs.push_back({w, std::string(language)});
        // Random weights make whisper decode again and again at higher temperatures; the layout
        // is all these tests look at.
        p.temperature_inc = 0.0F;
    }
    // Writes to the newest entry, which is right only while runs follow one another. One RunLog
    // must therefore not be shared by calls that run at the same time.
    void run_ends(const RecognitionWindow&, int passes) override { runs.back().passes = passes; }
};

}  // namespace

// These two sit outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which doesn't search an unnamed namespace. Without them a failed
// comparison would print raw bytes.
void PrintTo(const PlacedRange& p, std::ostream* os) {
    *os << "track " << p.track << " " << p.range.start << ".." << p.range.end << " at " << p.at;
}
void PrintTo(const RecognitionWindow& w, std::ostream* os) {
    *os << "{length " << w.length << ", speech " << w.speech << ":";
    for (const PlacedRange& p : w.ranges) {
        *os << " ";
        PrintTo(p, os);
    }
    *os << "}";
}

namespace {

// Samples start..end of the given track, laid into the window from position at.
PlacedRange placed(std::size_t track, std::size_t start, std::size_t end, std::size_t at) {
    return {track, {start, end}, at};
}

TEST(PackWindows, RangesShareWindowsInTimeOrder) {
    using R = std::vector<SpeechRange>;
    using Ws = std::vector<RecognitionWindow>;
    const std::size_t gap = kWindowGapSamples, tail = kWindowTailSamples;
    // Three ranges that fill a window to the last sample, tail included.
    const std::size_t third = 9 * kSec;
    // What is left for the third range once the tail, two gaps and two 9 s ranges are taken off,
    // so the three together make a window of exactly kWindowSamples.
    const std::size_t rest = kWindowSamples - tail - 2 * gap - 2 * third;
    struct Track {
        R ranges;
        double base = 0;
    };
    struct Case {
        std::string_view name;
        std::vector<Track> tracks;
        Ws want;
    };
    // In each expected window the second field is its length, gaps and tail included, and the
    // third is the speech alone. A single 2 s range gives a length of 2 s plus the tail and 2 s of
    // speech. A range that doesn't fit together with its tail stands alone and gets no tail. In
    // the last case the starts are 5 and 15 s for track 0, and 5 and 1 s for track 1: the tie goes
    // to track 0, then track 1 gives both of its ranges in their own order, and 15 s comes last.
    const std::vector<Case> cases = {
        {"no ranges", {{}}, {}},
        {"no tracks", {}, {}},
        {"empty ranges are left out", {{R{{5, 5}, {9, 9}}}}, {}},
        {"one range", {{R{{kSec, 3 * kSec}}}}, Ws{{{placed(0, kSec, 3 * kSec, 0)}, 2 * kSec + tail, 2 * kSec}}},
        {"ranges that fill one window",
         {{R{{0, third}, {2 * third, 3 * third}, {4 * third, 4 * third + rest}}}},
         Ws{{{placed(0, 0, third, 0), placed(0, 2 * third, 3 * third, third + gap),
              placed(0, 4 * third, 4 * third + rest, 2 * third + 2 * gap)},
             kWindowSamples,
             2 * third + rest}}},
        {"one sample more needs a second window",
         {{R{{0, third}, {2 * third, 3 * third}, {4 * third, 4 * third + rest + 1}}}},
         Ws{{{placed(0, 0, third, 0), placed(0, 2 * third, 3 * third, third + gap)},
             2 * third + gap + tail,
             2 * third},
            {{placed(0, 4 * third, 4 * third + rest + 1, 0)}, rest + 1 + tail, rest + 1}}},
        {"a range longer than a window gets its own, as long as it is",
         {{R{{0, kSec}, {2 * kSec, 33 * kSec}, {34 * kSec, 35 * kSec}}}},
         Ws{{{placed(0, 0, kSec, 0)}, kSec + tail, kSec},
            {{placed(0, 2 * kSec, 33 * kSec, 0)}, 31 * kSec, 31 * kSec},
            {{placed(0, 34 * kSec, 35 * kSec, 0)}, kSec + tail, kSec}}},
        {"a range that only misses its tail is alone too",
         {{R{{0, kWindowSamples - tail + 1}}}},
         Ws{{{placed(0, 0, kWindowSamples - tail + 1, 0)}, kWindowSamples - tail + 1, kWindowSamples - tail + 1}}},
        {"two tracks in time order, bases counted, a tie to the first track, each track's order kept",
         {{R{{0, kSec}, {10 * kSec, 11 * kSec}}, 5.0}, {R{{5 * kSec, 6 * kSec}, {kSec, 2 * kSec}}, 0.0}},
         Ws{{{placed(0, 0, kSec, 0), placed(1, 5 * kSec, 6 * kSec, kSec + gap),
              placed(1, kSec, 2 * kSec, 2 * kSec + 2 * gap), placed(0, 10 * kSec, 11 * kSec, 3 * kSec + 3 * gap)},
             4 * kSec + 3 * gap + tail,
             4 * kSec}}},
    };
    for (const Case& c : cases) {
        std::vector<TrackSpeech> tracks;
        // No samples are passed: packing uses only the ranges and the base, so it doesn't check
        // ranges against the audio.
        for (const Track& t : c.tracks) tracks.push_back({{}, t.ranges, t.base});
        EXPECT_EQ(pack_windows(tracks), c.want) << c.name;
    }
}

TEST(Recognizer, OneRunPerWindowAndEveryWordInsideItsRange) {
    const auto noise = to_float(test::bursts(40.0));
    struct Case {
        std::string_view name;
        std::vector<SpeechRange> ranges;
        std::size_t runs;
    };
    // Two 15 s ranges need two runs, because the gap and the tail no longer fit beside 30 s of
    // speech. The 38 s range is a single window and a single run.
    const std::vector<Case> cases = {
        {"one range", {{kSec, 3 * kSec}}, 1},
        {"ranges that fill one window", {{0, 9 * kSec}, {10 * kSec, 19 * kSec}, {20 * kSec, 29 * kSec}}, 1},
        {"ranges that need two windows", {{0, 15 * kSec}, {16 * kSec, 31 * kSec}}, 2},
        {"one range longer than a window", {{kSec, 39 * kSec}}, 1},
        {"no ranges", {}, 0},
    };
    const double base = 12.5;
    for (const Case& c : cases) {
        RunLog log;
        const auto got = transcribe_ranges(tiny_model(), noise, c.ranges, base, {.n_threads = 2, .probe = &log});
        ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
        const TrackSpeech track{noise, c.ranges, base};
        // The expected layout is computed by the function tested above, so this test shows that
        // the recogniser runs exactly these windows, in this order.
        const auto windows = pack_windows(std::span(&track, 1));
        ASSERT_EQ(windows.size(), c.runs) << c.name;
        ASSERT_EQ(log.runs.size(), c.runs) << c.name;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_EQ(log.runs[i].window, windows[i]) << c.name << " window " << i;
            // Telling the language costs a pass of its own, so a run under "auto" reports at least
            // two. The initial -1 fails either way, which also proves that run_ends was called.
            EXPECT_GE(log.runs[i].passes, log.runs[i].language == "auto" ? 2 : 1) << c.name;
        }
        for (const Word& w : *got) {
            // A word has to lie inside one single range, ends included; one that reached across a
            // gap into the next range would fail.
            const bool inside = std::ranges::any_of(c.ranges, [&](const SpeechRange& r) {
                const double from = static_cast<double>(r.start) / kSec + base;
                const double to = static_cast<double>(r.end) / kSec + base;
                return from <= w.start && w.start <= w.end && w.end <= to;
            });
            EXPECT_TRUE(inside) << c.name << ": '" << w.text << "' " << w.start << ".." << w.end;
        }
    }
}

TEST(Recognizer, WordTimesMapBackThroughTheWindow) {
    // The same window (two 2-s pieces) built from ranges at other places under another base: the
    // recogniser sees the same samples, so each word moves exactly as its own range moved.
    const auto piece = to_float(test::bursts(2.0, 3));
    const auto other = to_float(test::bursts(2.0, 4));
    std::vector<float> near = piece;
    // Pads the first 2 s piece with silence up to second 3, where the second piece begins.
    near.resize(3 * kSec, 0.0F);
    near.insert(near.end(), other.begin(), other.end());
    const std::vector<SpeechRange> near_ranges = {{0, 2 * kSec}, {3 * kSec, 5 * kSec}};

    // The same pieces now begin at seconds 1 and 10, with 7 s of silence between them instead of 1
    // s.
    std::vector<float> far(kSec, 0.0F);
    far.insert(far.end(), piece.begin(), piece.end());
    far.resize(10 * kSec, 0.0F);
    far.insert(far.end(), other.begin(), other.end());
    const std::vector<SpeechRange> far_ranges = {{kSec, 3 * kSec}, {10 * kSec, 12 * kSec}};

    const auto a = transcribe_ranges(tiny_model(), near, near_ranges, 0.0, kFew);
    const auto b = transcribe_ranges(tiny_model(), far, far_ranges, 7.0, kFew);
    ASSERT_TRUE(a) << a.error().chain();
    ASSERT_TRUE(b) << b.error().chain();
    ASSERT_EQ(a->size(), b->size());
    ASSERT_FALSE(a->empty());
    bool second = false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const Word& x = (*a)[i];
        // The ranges are 0..2 s and 3..5 s, so a word that doesn't start at 3.0 or later must end
        // by 2.0. Nothing may fall into the silence between them.
        const bool in_second = x.start >= 3.0;
        EXPECT_TRUE(in_second || x.end <= 2.0) << i << ": " << x.start << ".." << x.end;
        // Once a word of the second range has appeared, none of the first may follow.
        EXPECT_FALSE(second && !in_second) << "words keep the recogniser's order";
        second = in_second;
        // The second piece moved from 3 to 10 s and the first from 0 to 1 s, and the base adds 7 s
        // to both: 14 and 8 s in all. One shift for the whole window would get one of the two
        // pieces wrong.
        const double shift = in_second ? 7.0 + 7.0 : 1.0 + 7.0;
        EXPECT_EQ((*b)[i].text, x.text) << i;
        EXPECT_NEAR((*b)[i].start - x.start, shift, 1e-9) << i;
        EXPECT_NEAR((*b)[i].end - x.end, shift, 1e-9) << i;
    }
}

TEST(Recognizer, TracksShareWindowsAndGetTheirOwnWords) {
    // A conversation: one side speaks, then the other; both fit one window.
    const auto mic = to_float(test::bursts(12.0, 5));
    const auto system = to_float(test::bursts(12.0, 6));
    const std::vector<SpeechRange> mic_ranges = {{0, 4 * kSec}};
    const std::vector<SpeechRange> system_ranges = {{6 * kSec, 10 * kSec}};
    const std::vector<TrackSpeech> tracks = {{mic, mic_ranges, 30.0}, {system, system_ranges, 30.0}};
    RunLog log;
    LanguageSlot slot;
    const auto got = transcribe_tracks(tiny_model(), tracks, {.n_threads = 2, .language = &slot, .probe = &log});
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_EQ(got->size(), 2U);
    ASSERT_EQ(log.runs.size(), 1U);
    // One run holding two placed ranges shows that the tracks really shared a window.
    EXPECT_EQ(log.runs[0].window.ranges.size(), 2U);
    const auto within = [](const std::vector<Word>& words, double from, double to) {
        for (const Word& w : words)
            if (w.start < from || w.end > to) return false;
        return true;
    };
    // Each list must keep to its own track's range: 0..4 s and 6..10 s under a base of 30. A word
    // given to the wrong track would fall outside.
    EXPECT_TRUE(within((*got)[0], 30.0, 34.0));
    EXPECT_TRUE(within((*got)[1], 36.0, 40.0));
    // Guards the two checks above, which an empty list passes.
    EXPECT_FALSE((*got)[0].empty() && (*got)[1].empty());
    EXPECT_FALSE(slot.code.empty()) << "8 s of speech tell the language";

    // Behind the interface, the same call with the caller's slot.
    LanguageSlot direct_slot = slot, via_slot = slot;
    const auto direct = transcribe_tracks(tiny_model(), tracks, {.n_threads = 2, .language = &direct_slot});
    WhisperRecognizer whisper(tiny_model(), kFew);
    Recognizer& r = whisper;
    const auto via = r.transcribe_tracks(tracks, via_slot);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(via);
    ASSERT_EQ(via->size(), 2U);
    for (std::size_t t = 0; t < 2; ++t) expect_same_words_shifted((*direct)[t], (*via)[t], 0.0);

    // A bad range in either track fails the whole call.
    const std::vector<SpeechRange> bad = {{0, system.size() + 1}};
    const std::vector<TrackSpeech> broken = {{mic, mic_ranges, 0.0}, {system, bad, 0.0}};
    EXPECT_FALSE(transcribe_tracks(tiny_model(), broken, kFew));

    // No speech anywhere: one empty list per track.
    const std::vector<TrackSpeech> quiet = {{mic, {}, 0.0}, {system, {}, 0.0}};
    const auto none = transcribe_tracks(tiny_model(), quiet, kFew);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 2U);
}

TEST(Recognizer, LanguageIsToldOnceAndThenKept) {
    const auto noise = to_float(test::bursts(40.0, 8));
    const std::vector<SpeechRange> short_speech = {{0, 4 * kSec}};
    // A first window with 5 s of speech and a second one.
    const std::vector<SpeechRange> two_windows = {{0, 5 * kSec}, {6 * kSec, 32 * kSec}};
    const auto languages = [](const RunLog& log) {
        std::vector<std::string> out;
        for (const auto& run : log.runs) out.push_back(run.language);
        return out;
    };
    using L = std::vector<std::string>;

    // One slot goes through three calls. The first hears 4 s and leaves it empty, the second fills
    // it from the 5 s in its first window, and the third uses the stored code although its own
    // speech would be too short to tell.
    LanguageSlot slot;
    RunLog first;
    ASSERT_TRUE(transcribe_ranges(tiny_model(), noise, short_speech, 0.0, {.n_threads = 2, .language = &slot, .probe = &first}));
    EXPECT_EQ(languages(first), L{"auto"});
    EXPECT_TRUE(slot.code.empty()) << "4 s are too little to tell the language by";

    RunLog second;
    ASSERT_TRUE(transcribe_ranges(tiny_model(), noise, two_windows, 0.0, {.n_threads = 2, .language = &slot, .probe = &second}));
    ASSERT_FALSE(slot.code.empty());
    // The second run already gets the code found by the first, so a language learned in one window
    // holds for the rest of the same call.
    EXPECT_EQ(languages(second), (L{"auto", slot.code}));

    RunLog third;
    ASSERT_TRUE(transcribe_ranges(tiny_model(), noise, short_speech, 0.0, {.n_threads = 2, .language = &slot, .probe = &third}));
    EXPECT_EQ(languages(third), L{slot.code});

    // Without a slot every call tells the language for itself, once.
    for (int call = 0; call < 2; ++call) {
        RunLog own;
        ASSERT_TRUE(transcribe_ranges(tiny_model(), noise, two_windows, 0.0, {.n_threads = 2, .probe = &own}));
        ASSERT_EQ(own.runs.size(), 2U);
        // "auto" in the second call too: without a slot nothing is carried over from one call to
        // the next.
        EXPECT_EQ(own.runs[0].language, "auto") << call;
        EXPECT_NE(own.runs[1].language, "auto") << call;
    }

    // A code whisper does not know is no language.
    LanguageSlot odd{"zz-not-a-language"};
    RunLog odd_log;
    ASSERT_TRUE(transcribe_ranges(tiny_model(), noise, two_windows, 0.0, {.n_threads = 2, .language = &odd, .probe = &odd_log}));
    EXPECT_EQ(odd_log.runs[0].language, "auto");
    // The unknown code is treated like an empty slot and overwritten with the language found.
    EXPECT_NE(odd.code, "zz-not-a-language");
}

TEST(Recognizer, ConcurrentCallsOnOneModelEachUseTheirOwnState) {
    const auto speech = to_float(test::bursts(2.0));
    const std::vector<SpeechRange> whole = {{0, speech.size()}};
    const RecognizeOptions two_threads = kFew;
    // The result of a call running alone is the reference: if concurrent calls shared decoding
    // state, their words or times could differ from it.
    const auto alone = transcribe_ranges(tiny_model(), speech, whole, 0.0, two_threads);
    ASSERT_TRUE(alone);

    std::vector<Result<std::vector<Word>>> results(4, std::vector<Word>{});
    std::vector<std::thread> threads;
    // r has to be a reference, so that each thread writes to its own element of results. A copy
    // would be gone once its loop step ended. The vector is full-sized from the start, so no
    // element moves while the threads run.
    for (auto& r : results)
        threads.emplace_back([&] { r = transcribe_ranges(tiny_model(), speech, whole, 0.0, two_threads); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().chain();
        expect_same_words_shifted(*alone, *r, 0.0);
    }
}

TEST(Recognizer, BehindTheInterfaceTheSameWords) {
    const auto speech = to_float(test::bursts(2.0));
    const std::vector<SpeechRange> whole = {{0, speech.size()}};
    WhisperRecognizer whisper(tiny_model(), kFew);
    Recognizer& r = whisper;
    // The same audio, range, base and options go through both paths, so the shift checked below is
    // zero.
    const auto via = r.transcribe(speech, whole, 2.0);
    const auto direct = transcribe_ranges(tiny_model(), speech, whole, 2.0, kFew);
    ASSERT_TRUE(via);
    ASSERT_TRUE(direct);
    expect_same_words_shifted(*direct, *via, 0.0);
}

TEST(Recognizer, NoRangesNoWordsAndBadRangesAreRefused) {
    const std::vector<float> samples(16000, 0.0F);
    const auto none = transcribe_ranges(tiny_model(), samples, {}, 0.0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A range with equal ends is valid and has no speech. It is left out, unlike the reversed
    // range further down, which is an error.
    const std::vector<SpeechRange> empty_range = {{100, 100}};
    const auto empty = transcribe_ranges(tiny_model(), samples, empty_range, 0.0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // One range ends a single sample past the 16000 available; the other ends before it starts.
    for (const SpeechRange r : {SpeechRange{0, 16001}, SpeechRange{200, 100}}) {
        const std::vector<SpeechRange> bad = {r};
        EXPECT_FALSE(transcribe_ranges(tiny_model(), samples, bad, 0.0)) << r.start << ".." << r.end;
    }
}

// Reads the tiny model, cut or patched, into a new file.
std::filesystem::path variant(std::string_view name, std::size_t keep, std::size_t patch_at = 0,
                              std::string_view patch = {}) {
    std::ifstream in(tiny_model_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A keep larger than the file leaves it whole, so passing the full size means patching only.
    bytes.resize(std::min(keep, bytes.size()));
    // Overwrites as many bytes as the patch has, so the length stays the same and only the content
    // is wrong.
    if (!patch.empty()) bytes.replace(patch_at, patch.size(), patch);
    // The name decides the file. The test below writes all of its variants before loading the
    // first, so two cases with one name would overwrite each other.
    const auto p = data_dir() / (std::string(name) + ".bin");
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
}

TEST(Recognizer, BrokenModelFilesGiveACleanError) {
    const auto full = std::filesystem::file_size(tiny_model_path());
    // Header 4 + 44, mel filters 8 + 80 * 201 * 4, then the vocabulary.
    const std::size_t after_mel = 48 + 8 + 80 * 201 * 4;
    // The vocabulary is a 4-byte count followed by a 4-byte length and the bytes of each token.
    // The six tokens hold 11 bytes, " и" being 3 in UTF-8, so it ends 4 + 24 + 11 = 39 bytes after
    // after_mel. The list has to match the tokens the generator writes, or the cuts below land in
    // the wrong section.
    std::size_t after_vocab = after_mel + 4;
    for (std::string_view t : {" ", "a", "b", " the", " и", "."}) after_vocab += 4 + t.size();

    struct Case {
        std::string_view name;
        std::filesystem::path path;
    };
    // Cuts walk through the file section by section, and patches keep its full length. Offset 44
    // is the last field of the 48-byte header, and after_vocab is the first field of the first
    // tensor. The explicit length 4 is needed because the patches contain zero bytes, at which a
    // plain literal would end.
    const std::vector<Case> cases = {
        {"missing", data_dir() / "absent.bin"},
        {"empty", variant("empty", 0)},
        {"garbage", variant("garbage", full, 0, "this is not a model at all, just text")},
        {"cut in the hyper-parameters", variant("cut-hparams", 20)},
        {"cut in the mel filters", variant("cut-mel", after_mel - 100)},
        {"cut in the vocabulary", variant("cut-vocab", after_vocab - 2)},
        // whisper.cpp would load this as an "empty model for testing" and crash on first use.
        {"no tensors at all", variant("no-tensors", after_vocab)},
        {"cut in a tensor header", variant("cut-tensor-header", after_vocab + 6)},
        {"cut in the last tensor's data", variant("cut-tensor-data", full - 1)},
        {"bad ftype", variant("bad-ftype", full, 44, std::string("\x04\0\0\0", 4))},
        {"five dimensions", variant("five-dims", full, after_vocab, std::string("\x05\0\0\0", 4))},
    };
    for (const Case& c : cases) {
        const auto got = load_model(c.path);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().chain().starts_with("загрузка модели whisper: ")) << c.name << ": "
                                                                                  << got.error().chain();
    }
}

TEST(Recognizer, WellFormedModelsTheRecogniserWouldAbortOnAreRefused) {
    // Complete, consistent files whose shape whisper.cpp loads and then crashes on in the first call.
    struct Case {
        std::string_view name;
        testing::WhisperShape shape;
    };
    const auto tiny = testing::tiny_whisper_shape();
    // Each case changes one field of the shape that loads, so the refusal can be due to that field
    // only.
    const std::vector<Case> cases = {
        {"vocabulary below the special tokens", [&] { auto s = tiny; s.n_vocab = 1000; return s; }()},
        {"vocabulary just below the English one", [&] { auto s = tiny; s.n_vocab = 51863; return s; }()},
        {"text context of two tokens", [&] { auto s = tiny; s.n_text_ctx = 2; return s; }()},
        {"decoder wider than the encoder", [&] { auto s = tiny; s.n_text_state = 128; return s; }()},
    };
    for (const Case& c : cases) {
        // The index comes from the element's address, which works only because c is a reference
        // into cases; the files are shape-0.bin to shape-3.bin.
        const auto path = data_dir() / ("shape-" + std::to_string(&c - cases.data()) + ".bin");
        std::string err;
        ASSERT_TRUE(testing::write_whisper_model(path, c.shape, &err)) << err;
        const auto got = load_model(path);
        ASSERT_FALSE(got) << c.name;  // loading it and recognising would abort this process
        EXPECT_TRUE(got.error().chain().starts_with("загрузка модели whisper: ")) << c.name;
    }
    // The smallest published vocabulary (English) still loads.
    auto english = tiny;
    // Together with the case of 51863 above, this pins the limit: one entry fewer is refused,
    // exactly this many loads.
    english.n_vocab = 51864;
    const auto path = data_dir() / "shape-english.bin";
    ASSERT_TRUE(testing::write_whisper_model(path, english));
    EXPECT_TRUE(load_model(path));
}

TEST(Recognizer, AModelOfAKnownLengthMustHaveIt) {
    // A sound model of another length than the one its caller expects is a cut-short download.
    const auto size = std::filesystem::file_size(tiny_model_path());
    struct Case {
        std::string_view name;
        std::optional<std::uint64_t> expected;
        std::string want_error;  // empty: loads
    };
    // Both neighbours of the true size are refused, so the length must be equal and not merely
    // large enough. The message names the actual length first, then the expected one.
    const Case cases[] = {
        {"no length expected", std::nullopt, ""},
        {"its own length", size, ""},
        {"one byte more", size + 1, std::format("{} байт вместо {}", size, size + 1)},
        {"one byte less", size - 1, std::format("{} байт вместо {}", size, size - 1)},
    };
    for (const Case& c : cases) {
        const auto got = load_model(tiny_model_path(), recognition_context_params(), c.expected);
        if (c.want_error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error().chain();
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().chain().starts_with("загрузка модели whisper: ")) << c.name;
        EXPECT_NE(got.error().chain().find(c.want_error), std::string::npos) << c.name << ": " << got.error().chain();
    }
}

TEST(Recognizer, PathThatIsNotUnicodeIsRefused) {
    // The byte 0xFF never occurs in UTF-8. The error is the bare path message, without the prefix
    // that failures while loading carry.
    const auto got = load_model(data_dir() / std::string("model-\xff.bin"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "путь к модели");
}

// The folder is shared by the tests of this fixture and not emptied, so each test uses WAV names
// of its own, and nothing may create no-such-model.bin in it.
class TranscribeFile : public ::testing::Test {
protected:
    std::filesystem::path dir_ = data_dir() / "files";
    void SetUp() override { std::filesystem::create_directories(dir_); }
};

TEST_F(TranscribeFile, NoSpeechNeedsNoModel) {
    for (const std::size_t n : {0, 100, 32000}) {
        const auto wav = dir_ / "silence.wav";
        test::write_wav(wav, {.samples = std::vector<std::int16_t>(n, 0)});
        // The model path leads nowhere and the call must still succeed, so the file has to be
        // searched for speech before the model is loaded. A length of 0 covers a WAV with no
        // samples at all.
        const auto got = transcribe_file(dir_ / "no-such-model.bin", wav);
        ASSERT_TRUE(got) << n << ": " << got.error().chain();
        EXPECT_TRUE(got->empty()) << n;
    }
}

TEST_F(TranscribeFile, AModelOfAnotherLengthThanExpectedIsRefused) {
    const auto wav = dir_ / "speech-sized.wav";
    // Speech is needed here: with silence the model wouldn't be opened and its length never
    // compared.
    test::write_wav(wav, {.samples = test::bursts(4.0)});
    const auto size = std::filesystem::file_size(tiny_model_path());
    const auto got = transcribe_file(tiny_model_path(), wav, kFew, size + 1);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain().find(std::format("{} байт вместо {}", size, size + 1)), std::string::npos)
        << got.error().chain();
}

TEST_F(TranscribeFile, SpeechIsTimedFromTheStartOfTheFile) {
    const auto wav = dir_ / "speech.wav";
    const auto pcm = test::bursts(4.0);
    test::write_wav(wav, {.samples = pcm});
    const auto got = transcribe_file(tiny_model_path(), wav, kFew);
    ASSERT_TRUE(got) << got.error().chain();

    // The same as splitting and recognising by hand with base 0.
    const auto samples = to_float(pcm);
    const auto ranges = split_speech(samples);
    // With no ranges both results would be empty, and the comparison below would prove nothing.
    ASSERT_FALSE(ranges.empty());
    const auto by_hand = transcribe_ranges(tiny_model(), samples, ranges, 0.0, kFew);
    ASSERT_TRUE(by_hand);
    expect_same_words_shifted(*by_hand, *got, 0.0);
    // No word may start before the first range found, so silence at the head of the file counts
    // towards the times.
    for (const Word& w : *got) EXPECT_GE(w.start, static_cast<double>(ranges.front().start) / 16000);
}

TEST_F(TranscribeFile, LanguageIsToldOncePerFile) {
    const auto wav = dir_ / "long-speech.wav";
    test::write_wav(wav, {.samples = test::bursts(40.0)});
    // The second file tells its language afresh.
    for (int file = 0; file < 2; ++file) {
        // A fresh log for each file, so that runs[0] is that file's own first window.
        RunLog log;
        const auto got = transcribe_file(tiny_model_path(), wav, {.n_threads = 2, .probe = &log});
        ASSERT_TRUE(got) << got.error().chain();
        ASSERT_GE(log.runs.size(), 2U) << "40 s of speech take more than one window";
        EXPECT_EQ(log.runs[0].language, "auto") << file;
        // Later runs are compared with the second one, which must not be "auto" itself: the first
        // run tells the language, the others reuse it.
        for (std::size_t i = 1; i < log.runs.size(); ++i) EXPECT_EQ(log.runs[i].language, log.runs[1].language);
        EXPECT_NE(log.runs[1].language, "auto") << file;
    }
}

TEST_F(TranscribeFile, ErrorsOfTheFileAndTheModel) {
    const auto stereo = dir_ / "stereo.wav";
    test::write_wav(stereo, {.channels = 2, .samples = test::bursts(1.0)});
    const auto wrong = transcribe_file(tiny_model_path(), stereo);
    ASSERT_FALSE(wrong);
    // The chain equals the format message exactly, so no context is put in front of it.
    EXPECT_EQ(wrong.error().chain(), kWrongWavFormat);

    const auto speech = dir_ / "speech-for-missing-model.wav";
    // The file must contain speech, since a silent one succeeds without a model.
    test::write_wav(speech, {.samples = test::bursts(2.0)});
    const auto no_model = transcribe_file(dir_ / "no-such-model.bin", speech);
    ASSERT_FALSE(no_model);
    EXPECT_TRUE(no_model.error().chain().starts_with("загрузка модели whisper: "));
}

TEST(ValidUtf8, ReplacesIllFormedSequences) {
    struct Case {
        std::string_view name;
        std::string in;
        std::string want;
    };
    // An incomplete but so far valid sequence becomes one U+FFFD, as with the cut emoji. A byte
    // that can't continue what came before is replaced separately: C0 can't start a character, and
    // ED can't be followed by A0, so those cases give two and three marks. Literals such as
    // "\xC0\xAF" "b" are split because b is a hex digit and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"ascii", " hello", " hello"},
        {"cyrillic", " привет", " привет"},
        {"cyrillic cut after its lead byte", " пр\xD0", " пр\xEF\xBF\xBD"},
        {"lone continuation byte", "\xBF" "да", "\xEF\xBF\xBD" "да"},
        {"overlong slash", "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut four-byte emoji", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.name;
}

TEST(WordText, BlankSegmentsAreSkippedTheUnicodeWay) {
    struct Case {
        std::string_view name;
        std::string raw;
        std::optional<std::string> want;
    };
    // nullopt means the segment is dropped. Blanks outside ASCII count as blanks too, but a blank
    // in front of a word is kept. A cut character turns into U+FFFD, which isn't a blank, so that
    // segment stays.
    const std::vector<Case> cases = {
        {"a word keeps its leading blank", " да", std::string(" да")},
        {"ascii blanks only", " \t\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"no-break space only", "\u00A0", std::nullopt},
        {"ideographic and em spaces", " \u3000\u2003 ", std::nullopt},
        {"a cut character is text, not a blank", " \xD0", std::string(" \xEF\xBF\xBD")},
    };
    for (const Case& c : cases) EXPECT_EQ(word_text(c.raw), c.want) << c.name;
}

}  // namespace
}  // namespace corvanta::pipeline::asr

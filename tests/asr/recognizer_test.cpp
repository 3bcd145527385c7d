#include "core/utf8.h"
#include "pipeline/asr/recognizer.h"
#include "pipeline/asr/wav_input.h"
#include "wav_fixture.h"
#include "support/whisper_model_gen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace corvanta::asr {
namespace {

const std::filesystem::path& data_dir() {
    static const auto dir = std::filesystem::path(CORVANTA_BINARY_DIR) / "test-data" / "asr-model";
    return dir;
}

// The file is made on the first call and the path is kept for the rest of the process, so tests
// can run alone or in any order.
const std::filesystem::path& tiny_model_path() {
    static const auto path = testing::tiny_whisper_model(data_dir());
    return path;
}

// Throws on failure, since a GoogleTest ASSERT can't be used in a function that returns a value.
// If the initialiser throws, the static stays unset and the next caller tries again.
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

std::vector<float> to_float(const std::vector<std::int16_t>& s) {
    std::vector<float> out;
    for (auto v : s) out.push_back(static_cast<float>(v) / 32768.0F);
    return out;
}

// The sizes are asserted first because the loop indexes both lists. A shift of 0 checks that two
// recognitions gave the same words at the same times.
void expect_same_words_shifted(const std::vector<Word>& a, const std::vector<Word>& b, double shift) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, b[i].text) << i;
        EXPECT_NEAR(b[i].start - a[i].start, shift, 1e-9) << i;
        EXPECT_NEAR(b[i].end - a[i].end, shift, 1e-9) << i;
    }
}

TEST(Recognizer, WordsAreTimedFromTheRangeAndTheBase) {
    const auto speech = to_float(test::bursts(2.0));
    const std::vector<SpeechRange> whole = {{0, speech.size()}};
    const auto plain = transcribe_ranges(tiny_model(), speech, whole, 0.0, kFew);
    ASSERT_TRUE(plain) << plain.error().chain();
    ASSERT_FALSE(plain->empty()) << "the random model should still produce some words";
    for (const Word& w : *plain) {
        EXPECT_FALSE(w.text.empty());
        EXPECT_GE(w.start, 0.0);
        EXPECT_LE(w.start, w.end);
    }

    // The same audio 1.5 s into a longer buffer, under a base of 10 s.
    std::vector<float> shifted(24000, 0.0F);
    shifted.insert(shifted.end(), speech.begin(), speech.end());
    const std::vector<SpeechRange> later = {{24000, shifted.size()}};
    const auto moved = transcribe_ranges(tiny_model(), shifted, later, 10.0, kFew);
    ASSERT_TRUE(moved) << moved.error().chain();
    expect_same_words_shifted(*plain, *moved, 11.5);

    // Two ranges in one call: each keeps its own offset, in order.
    const std::vector<SpeechRange> both = {{0, speech.size()}, {24000, shifted.size()}};
    std::vector<float> two = speech;
    two.resize(24000, 0.0F);
    two.insert(two.end(), speech.begin(), speech.end());
    const auto pair = transcribe_ranges(tiny_model(), two, both, 3.0, kFew);
    ASSERT_TRUE(pair) << pair.error().chain();
    ASSERT_EQ(pair->size(), 2 * plain->size());
    const std::vector<Word> first(pair->begin(), pair->begin() + static_cast<std::ptrdiff_t>(plain->size()));
    const std::vector<Word> second(pair->begin() + static_cast<std::ptrdiff_t>(plain->size()), pair->end());
    expect_same_words_shifted(*plain, first, 3.0);
    expect_same_words_shifted(*plain, second, 4.5);
}

TEST(Recognizer, ConcurrentCallsOnOneModelEachUseTheirOwnState) {
    const auto speech = to_float(test::bursts(2.0));
    const std::vector<SpeechRange> whole = {{0, speech.size()}};
    const RecognizeOptions two_threads = kFew;
    // The result of a lone call is the measure for the parallel ones. Recognition has to be
    // repeatable for this, as the words and times are compared exactly but for rounding.
    const auto alone = transcribe_ranges(tiny_model(), speech, whole, 0.0, two_threads);
    ASSERT_TRUE(alone);

    // All four results exist before the first thread starts, so the vector doesn't grow and the
    // references stay valid. Each thread writes only its own element, and they are read after the
    // join.
    std::vector<Result<std::vector<Word>>> results(4, std::vector<Word>{});
    std::vector<std::thread> threads;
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
    // Called through the base class, the way code that knows just the interface would; the base of
    // 2 s has to be passed on.
    Recognizer& r = whisper;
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

    // A range whose start equals its end is allowed and gives no words, unlike the reversed one
    // below.
    const std::vector<SpeechRange> empty_range = {{100, 100}};
    const auto empty = transcribe_ranges(tiny_model(), samples, empty_range, 0.0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // With 16000 samples, the first range ends one past the last sample and the second ends before
    // it starts. Both have to be refused before any sample is read through them.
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
    // The minimum keeps resize from lengthening the text with zero bytes when more is asked for
    // than the file has.
    bytes.resize(std::min(keep, bytes.size()));
    // Replaces as many bytes as it puts in, so a patched file keeps its length and only the
    // patched field can be the cause of the refusal.
    if (!patch.empty()) bytes.replace(patch_at, patch.size(), patch);
    const auto p = data_dir() / (std::string(name) + ".bin");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the path is handed on.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
}

TEST(Recognizer, BrokenModelFilesGiveACleanError) {
    const auto full = std::filesystem::file_size(tiny_model_path());
    // Header 4 + 44, mel filters 8 + 80 * 201 * 4, then the vocabulary.
    const std::size_t after_mel = 48 + 8 + 80 * 201 * 4;
    std::size_t after_vocab = after_mel + 4;
    // After a 4-byte count, each token has a 4-byte length and then its bytes. The Cyrillic letter
    // takes two bytes, so the six tokens hold 11 bytes plus 24 for the lengths, and the vocabulary
    // ends at 64415. The list must match the generator's, or the cuts below land in other places.
    for (std::string_view t : {" ", "a", "b", " the", " и", "."}) after_vocab += 4 + t.size();

    struct Case {
        std::string_view name;
        std::filesystem::path path;
    };
    // The cuts go through the file in order, one or more for each section, down to a single byte
    // short at the end. The patches hit the last header field at offset 44 and the first field
    // after the vocabulary. Their strings are given a length of 4, because the zero bytes in them
    // would otherwise end the text after the first byte.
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
        // All these failures share one opening, so callers can show them as a model that failed to
        // load, whatever the cause.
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
    // Each case changes a single number of a shape that loads, so the refusal can only be due to
    // that number.
    const auto tiny = testing::tiny_whisper_shape();
    const std::vector<Case> cases = {
        {"vocabulary below the special tokens", [&] { auto s = tiny; s.n_vocab = 1000; return s; }()},
        {"vocabulary just below the English one", [&] { auto s = tiny; s.n_vocab = 51863; return s; }()},
        {"text context of two tokens", [&] { auto s = tiny; s.n_text_ctx = 2; return s; }()},
        {"decoder wider than the encoder", [&] { auto s = tiny; s.n_text_state = 128; return s; }()},
    };
    for (const Case& c : cases) {
        // The loop variable refers into the vector, so the difference of the addresses is the
        // index, and each case gets a file of its own.
        const auto path = data_dir() / ("shape-" + std::to_string(&c - cases.data()) + ".bin");
        std::string err;
        // Must hold before loading is tried: if the file were not written, loading would fail with
        // the same opening text and the test would pass for the wrong reason.
        ASSERT_TRUE(testing::write_whisper_model(path, c.shape, &err)) << err;
        const auto got = load_model(path);
        ASSERT_FALSE(got) << c.name;  // loading it and recognising would abort this process
        EXPECT_TRUE(got.error().chain().starts_with("загрузка модели whisper: ")) << c.name;
    }
    // The smallest published vocabulary (English) still loads.
    auto english = tiny;
    // One more than the refused 51863 above, so the two tests together pin the limit exactly.
    english.n_vocab = 51864;
    const auto path = data_dir() / "shape-english.bin";
    ASSERT_TRUE(testing::write_whisper_model(path, english));
    EXPECT_TRUE(load_model(path));
}

TEST(Recognizer, StandardModelFileMustHaveTheStandardLength) {
    // A sound model under the standard name but of another length is a cut-short download.
    const auto home = data_dir() / "standard-home";
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. The pointer
    // itself is later used only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    const auto standard = home / "corvanta-ai" / "models" / "ggml-large-v3-turbo-q5_0.bin";
    std::filesystem::create_directories(standard.parent_path());
    std::filesystem::copy_file(tiny_model_path(), standard, std::filesystem::copy_options::overwrite_existing);
    const auto got = load_model(standard);
    // Restored before the first assertion, since a failed ASSERT leaves the test at once and later
    // tests would look for their data in this folder.
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain().find("вместо 574041195"), std::string::npos) << got.error().chain();
    // The same file under the same name loads now, so the length is checked only for the path in
    // the standard folder, not for the file name.
    EXPECT_TRUE(load_model(standard)) << "once the standard folder is elsewhere it is an ordinary model file";
}

TEST(Recognizer, PathThatIsNotUnicodeIsRefused) {
    // The byte 0xFF doesn't occur in valid UTF-8. The file doesn't exist either, yet the error is
    // about the path, so the path is checked before the file is opened.
    const auto got = load_model(data_dir() / std::string("model-\xff.bin"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "путь к модели");
}

class TranscribeFile : public ::testing::Test {
protected:
    std::filesystem::path dir_ = data_dir() / "files";
    void SetUp() override { std::filesystem::create_directories(dir_); }
};

TEST_F(TranscribeFile, NoSpeechNeedsNoModel) {
    // No samples, far less than a second, and two seconds of silence. The model path leads
    // nowhere, so success shows that the model is opened only once speech has been found.
    for (const std::size_t n : {0, 100, 32000}) {
        const auto wav = dir_ / "silence.wav";
        test::write_wav(wav, {.samples = std::vector<std::int16_t>(n, 0)});
        const auto got = transcribe_file(dir_ / "no-such-model.bin", wav);
        ASSERT_TRUE(got) << n << ": " << got.error().chain();
        EXPECT_TRUE(got->empty()) << n;
    }
}

TEST_F(TranscribeFile, SpeechIsTimedFromTheStartOfTheFile) {
    const auto wav = dir_ / "speech.wav";
    const auto pcm = test::bursts(4.0);
    test::write_wav(wav, {.samples = pcm});
    const auto got = transcribe_file(tiny_model_path(), wav, kFew);
    ASSERT_TRUE(got) << got.error().chain();

    // The same as splitting and recognising by hand with base 0.
    const auto samples = to_float(pcm);
    // Repeats by hand the steps that transcribe_file takes, on the same sound, so both must agree
    // in words and times. The assertion after it makes front() below valid.
    const auto ranges = split_speech(samples);
    ASSERT_FALSE(ranges.empty());
    const auto by_hand = transcribe_ranges(tiny_model(), samples, ranges, 0.0, kFew);
    ASSERT_TRUE(by_hand);
    expect_same_words_shifted(*by_hand, *got, 0.0);
    for (const Word& w : *got) EXPECT_GE(w.start, static_cast<double>(ranges.front().start) / 16000);
}

TEST_F(TranscribeFile, ErrorsOfTheFileAndTheModel) {
    const auto stereo = dir_ / "stereo.wav";
    test::write_wav(stereo, {.channels = 2, .samples = test::bursts(1.0)});
    // The model given here is good, so the error can only come from the two channels of the sound
    // file.
    const auto wrong = transcribe_file(tiny_model_path(), stereo);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().chain(), kWrongWavFormat);

    const auto speech = dir_ / "speech-for-missing-model.wav";
    test::write_wav(speech, {.samples = test::bursts(2.0)});
    // The counterpart of the silent files above: with speech in the file the model is needed, and
    // its absence becomes an error instead of an empty result.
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
    // A sequence cut short at the end gives one replacement character for all its bytes, as with
    // the three bytes of the emoji. Bytes that can't begin or go on a valid sequence count singly:
    // two for the overlong slash, three for the surrogate. Some literals are split because a hex
    // escape takes in any hex digits that follow, such as the letter b.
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
    // Blank means blank in Unicode, so no-break and ideographic spaces count too. A cut character
    // is first turned into the replacement character and then counts as text. Words keep their
    // leading blank, which code that joins them can rely on.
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
}  // namespace corvanta::asr

#pragma once
// The whisper.cpp front: model loading and word-level recognition of speech ranges.
// Threading: a SpeechModel may be shared between threads; every recognition call makes its own
// whisper state, so calls on one model never share mutable recogniser state. Calls block the caller.

#include "core/error.h"
#include "pipeline/asr/splitter.h"
#include "pipeline/asr/word.h"

#include <whisper.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct whisper_context;

namespace corvanta::pipeline::asr {

// A loaded model (a whisper context without a state). Copies share it; the context is freed when the
// last copy goes.
class SpeechModel {
public:
    whisper_context* context() const noexcept { return ctx_.get(); }

private:
    friend Result<SpeechModel> load_model(const std::filesystem::path& path, const whisper_context_params& params,
                                          std::optional<std::uint64_t> expected_size);
    explicit SpeechModel(std::shared_ptr<whisper_context> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<whisper_context> ctx_;
};

// The spoken language of one recording, kept by the caller between calls: empty until a call detects it.
// Calls write it, so one slot serves one call at a time.
struct LanguageSlot {
    std::string code;
};

class RecognitionProbe;

struct RecognizeOptions {
    int n_threads = 0;                  // 0: recognition_threads() of the logical processors
    LanguageSlot* language = nullptr;   // none: every call detects the language afresh
    RecognitionProbe* probe = nullptr;  // none: nobody looks inside the call
};

// What one track brings to a call over several tracks: its samples, its speech ranges and the seconds
// added to every word time.
struct TrackSpeech {
    std::span<const float> samples;
    std::span<const SpeechRange> ranges;
    double base = 0;
};

// Every whisper run pads its input to a 30-s window, so ranges share windows: laid one after another
// with a short silence between two and a silent tail (whisper starts no segment in the last second of
// its input), each window at most 30 s unless one range alone is longer.
inline constexpr std::size_t kWindowSamples = 30 * kSampleRateHz;
inline constexpr std::size_t kWindowGapSamples = 3 * kSampleRateHz / 10;
inline constexpr std::size_t kWindowTailSamples = kSampleRateHz;
// A window with this much speech is enough to tell the language by.
inline constexpr std::size_t kLanguageSpeechSamples = 5 * kSampleRateHz;

// One range's place in a window.
struct PlacedRange {
    std::size_t track = 0;  // index into the call's tracks
    SpeechRange range;      // in that track's samples
    std::size_t at = 0;     // where it starts inside the window
    friend bool operator==(const PlacedRange&, const PlacedRange&) = default;
};

struct RecognitionWindow {
    std::vector<PlacedRange> ranges;
    std::size_t length = 0;  // samples fed to whisper, gaps and tail included
    std::size_t speech = 0;  // samples of its ranges alone
    friend bool operator==(const RecognitionWindow&, const RecognitionWindow&) = default;
};

// The windows of a call: the ranges of every track in time order (range start / 16,000 + base; a tie
// keeps the track order, each track keeps the order given), empty ranges left out. A range too long
// for a window with its tail gets one of its own, exactly as long as it is.
std::vector<RecognitionWindow> pack_windows(std::span<const TrackSpeech> tracks);

// Looks inside a call from outside: tests count the runs, the bench steers decoding and times the
// passes. Called on the recognising thread.
class RecognitionProbe {
public:
    virtual ~RecognitionProbe() = default;
    // Before each whisper run; `language` is "auto" or the slot's code. May change the parameters.
    virtual void run_begins(const RecognitionWindow& window, std::string_view language,
                            whisper_full_params& params) {
        (void)window, (void)language, (void)params;
    }
    // As an encoder pass of the run starts; with language "auto" the first one tells the language.
    virtual void encoder_begins() {}
    // After a run that succeeded: the encoder passes it made, language detection's included.
    virtual void run_ends(const RecognitionWindow& window, int encoder_passes) { (void)window, (void)encoder_passes; }
};

// Walks the legacy model file's header, vocabulary and tensor table without loading anything.
// whisper.cpp aborts the process (or silently loads an empty model) on some broken files, so every
// file is checked before it is handed over. A file whose length is known (`expected_size`, given by
// whoever knows it is the standard file) must have exactly that length. Fails with what is wrong with
// the file.
Result<void> check_model_file(const std::filesystem::path& path,
                              std::optional<std::uint64_t> expected_size = std::nullopt);

// The model's context parameters: CPU only, flash attention on (an encoder pass a third shorter on the
// CPU), no DTW timestamps (which would need it off).
whisper_context_params recognition_context_params();

// Fails with "путь к модели" or "загрузка модели whisper: …". Other context parameters than the
// recogniser's own are for measuring them; `expected_size` as check_model_file takes it.
Result<SpeechModel> load_model(const std::filesystem::path& path,
                               const whisper_context_params& params = recognition_context_params(),
                               std::optional<std::uint64_t> expected_size = std::nullopt);

// Words of each range, times offset by the range start and `base` seconds, each clamped to its range.
// Every range must lie within the samples. One whisper run per window; the language slot (or, without
// one, a slot of this call) is filled by the first window with 5 s of speech and then used as it is.
// Any failure drops every word of the call.
Result<std::vector<Word>> transcribe_ranges(const SpeechModel& model, std::span<const float> samples,
                                            std::span<const SpeechRange> ranges, double base,
                                            const RecognizeOptions& options = {});

// Words of every track (one list per track, in the order given) from one pass over the ranges of all of
// them, sharing windows as `transcribe_ranges` does. Any failure drops every word of every track.
Result<std::vector<std::vector<Word>>> transcribe_tracks(const SpeechModel& model,
                                                         std::span<const TrackSpeech> tracks,
                                                         const RecognizeOptions& options = {});

// Reads a whole 16 kHz mono file, splits it, and (only when there is speech) loads the model and
// recognises every range; times count from the start of the file. The language is told once per file.
Result<std::vector<Word>> transcribe_file(const std::filesystem::path& model_path,
                                          const std::filesystem::path& wav_path,
                                          const RecognizeOptions& options = {},
                                          std::optional<std::uint64_t> expected_model_size = std::nullopt);

// Recognition as a replaceable step, so logic that needs known words can run on a scripted fake.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual Result<std::vector<Word>> transcribe(std::span<const float> samples,
                                                 std::span<const SpeechRange> ranges, double base) = 0;
    // Several tracks in one pass, sharing `language`. By default each track is its own call.
    virtual Result<std::vector<std::vector<Word>>> transcribe_tracks(std::span<const TrackSpeech> tracks,
                                                                     LanguageSlot& language) {
        (void)language;
        std::vector<std::vector<Word>> out;
        for (const TrackSpeech& t : tracks) {
            auto words = transcribe(t.samples, t.ranges, t.base);
            if (!words) return std::unexpected(words.error());
            out.push_back(std::move(*words));
        }
        return out;
    }
};

class WhisperRecognizer final : public Recognizer {
public:
    explicit WhisperRecognizer(SpeechModel model, RecognizeOptions options = {})
        : model_(std::move(model)), options_(options) {}
    Result<std::vector<Word>> transcribe(std::span<const float> samples, std::span<const SpeechRange> ranges,
                                         double base) override {
        return transcribe_ranges(model_, samples, ranges, base, options_);
    }
    Result<std::vector<std::vector<Word>>> transcribe_tracks(std::span<const TrackSpeech> tracks,
                                                             LanguageSlot& language) override {
        RecognizeOptions o = options_;
        o.language = &language;
        return asr::transcribe_tracks(model_, tracks, o);
    }
    const SpeechModel& model() const noexcept { return model_; }

private:
    SpeechModel model_;
    RecognizeOptions options_;
};

// A recogniser segment's text as a word: made valid UTF-8, untrimmed; none when it holds nothing but
// Unicode white space.
std::optional<std::string> word_text(std::string_view raw);

// Once per process before the first model load: Debian's ggml loads its CPU backend as a plugin.
void init_whisper_backend();

// The thread count of every recognition: half the logical processors (4 when unknown), 1 to 8. ggml's
// workers wait for the slowest at every step, so more threads than the processors a call and a browser
// leave free stall every token.
int recognition_threads(unsigned logical_processors);

// The full-run parameters of every recognition run: greedy, language "auto", one word per segment
// with word timestamps.
whisper_full_params recognition_params(int n_threads);

}  // namespace corvanta::pipeline::asr

#pragma once
// The whisper.cpp front: model loading and word-level recognition of speech ranges.
// Threading: a SpeechModel may be shared between threads; every recognition call makes its own
// whisper state, so calls on one model never share mutable recogniser state. Calls block the caller.

#include "core/error.h"
#include "pipeline/asr/splitter.h"
#include "pipeline/asr/word.h"

#include <whisper.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct whisper_context;

namespace corvanta::asr {

// A loaded model (a whisper context without a state). Copies share it; the context is freed when the
// last copy goes.
class SpeechModel {
public:
    whisper_context* context() const noexcept { return ctx_.get(); }

private:
    friend Result<SpeechModel> load_model(const std::filesystem::path& path);
    explicit SpeechModel(std::shared_ptr<whisper_context> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<whisper_context> ctx_;
};

// The spoken language of one recording, kept by the caller between calls: empty until a call detects it.
struct LanguageSlot {
    std::string code;
};

struct RecognizeOptions {
    int n_threads = 0;                  // 0: every logical processor (4 when the count is unknown)
    LanguageSlot* language = nullptr;   // none: every call detects the language afresh
};

// One track's part of a call over several tracks: its samples, its speech ranges and the seconds
// added to every word time.
struct TrackSpeech {
    std::span<const float> samples;
    std::span<const SpeechRange> ranges;
    double base = 0;
};

// Walks the legacy model file's header, vocabulary and tensor table without loading anything.
// whisper.cpp aborts the process (or silently loads an empty model) on some broken files, so every
// file is checked before it is handed over. Fails with what is wrong with the file.
Result<void> check_model_file(const std::filesystem::path& path);

// Fails with "путь к модели" or "загрузка модели whisper: …".
Result<SpeechModel> load_model(const std::filesystem::path& path);

// Words of each range, times offset by the range start and `base` seconds. Every range must lie within
// the samples. Any failure drops every word of the call.
Result<std::vector<Word>> transcribe_ranges(const SpeechModel& model, std::span<const float> samples,
                                            std::span<const SpeechRange> ranges, double base,
                                            const RecognizeOptions& options = {});

// Words of every track (one list per track, in the order given) from one pass over the ranges of all of
// them. Any failure drops every word of every track.
Result<std::vector<std::vector<Word>>> transcribe_tracks(const SpeechModel& model,
                                                         std::span<const TrackSpeech> tracks,
                                                         const RecognizeOptions& options = {});

// Reads a whole 16 kHz mono file, splits it, and (only when there is speech) loads the model and
// recognises every range; times count from the start of the file.
Result<std::vector<Word>> transcribe_file(const std::filesystem::path& model_path,
                                          const std::filesystem::path& wav_path,
                                          const RecognizeOptions& options = {});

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

// The full-run parameters of every recognition call: greedy, language detected, one word per segment
// with word timestamps.
whisper_full_params recognition_params(int n_threads);

}  // namespace corvanta::asr

/*
 * Turns speech ranges of 16 kHz audio into timed words with whisper.cpp. A model file is walked
 * and checked before the library opens it, and the loaded context is then shared by calls that
 * each create their own state. Ranges from one or more tracks are checked against their samples,
 * merged by time into windows, and run through whisper window by window; each resulting word is
 * mapped back to the range and track it came from. The language slot carries a detected language
 * from one window to the next, so windows must run in order.
 */
#include "pipeline/asr/recognizer.h"

#include "core/utf8.h"

#include "pipeline/asr/wav_input.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace corvanta::pipeline::asr {

namespace {

constexpr std::uint32_t kModelMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kMelFftBins = 201;          // whisper's fixed 400-point FFT
// whisper.cpp gives its special tokens fixed ids just below the smallest published vocabulary (51864)
// and writes their logits without a bounds check; a smaller vocabulary aborts the process.
constexpr std::int32_t kMinVocab = 51864;
// Its decoder needs room for the start-of-transcript prompt; a two-token context crashes it.
constexpr std::int32_t kMinTextCtx = 16;

// Deleter for the unique_ptr that owns the model file, so each early return in check_model_file
// closes it. unique_ptr does not call it for a null pointer, which fclose could not take.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Little-endian reads that report a short file instead of returning garbage.
class ModelReader {
public:
    // `size` must be the file's real length and `f` must stand at its start, because pos_ begins
    // at 0 and is tracked here instead of being asked from the stream. The reader does not own
    // `f`.
    ModelReader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}

    // Assembles the value byte by byte, so the result does not depend on the host's byte order: 6c
    // 6d 67 67 in the file becomes 0x67676d6c. On failure `v` keeps its old value.
    bool i32(std::int32_t& v) {
        std::array<unsigned char, 4> b{};
        if (!bytes(b.data(), b.size())) return false;
        v = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                      std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
        return true;
    }
    bool bytes(void* out, std::size_t n) {
        // Compared with what is left, not as pos_ + n > size_, because that sum could wrap for a
        // huge n. pos_ never exceeds size_, so the subtraction cannot wrap.
        if (n > size_ - pos_) return false;
        if (std::fread(out, 1, n, f_) != n) return false;
        pos_ += n;
        return true;
    }
    // Seeking past the end of a file succeeds in C stdio, so the length check is what notices a
    // file that stops inside the skipped data. The cast to long fits because size_ came from
    // ftell.
    bool skip(std::uint64_t n) {
        if (n > size_ - pos_) return false;
        pos_ += n;
        return std::fseek(f_, static_cast<long>(pos_), SEEK_SET) == 0;
    }
    std::uint64_t left() const { return size_ - pos_; }

private:
    std::FILE* f_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

// ggml stores the quantisation version in the same number, as version * 1000 + type; the remainder
// drops it, so 2008 is read as 8, GGML_FTYPE_MOSTLY_Q5_0. The caller rejects negative values
// first.
bool known_ftype(std::int32_t ftype) {
    switch (ftype % GGML_QNT_VERSION_FACTOR) {
        case GGML_FTYPE_ALL_F32: case GGML_FTYPE_MOSTLY_F16: case GGML_FTYPE_MOSTLY_Q4_0:
        case GGML_FTYPE_MOSTLY_Q4_1: case GGML_FTYPE_MOSTLY_Q8_0: case GGML_FTYPE_MOSTLY_Q5_0:
        case GGML_FTYPE_MOSTLY_Q5_1: case GGML_FTYPE_MOSTLY_Q2_K: case GGML_FTYPE_MOSTLY_Q3_K:
        case GGML_FTYPE_MOSTLY_Q4_K: case GGML_FTYPE_MOSTLY_Q5_K: case GGML_FTYPE_MOSTLY_Q6_K:
            return true;
        default:
            return false;
    }
}

Error broken(std::string what) { return Error("файл модели повреждён: " + std::move(what), ErrorKind::Io); }

std::string kind_text(int code) { return std::format("GenericError({})", code); }

// A positive n_threads is taken as given, without the limit of 8; zero and negative values fall
// back to the count derived from the processors.
unsigned thread_count(const RecognizeOptions& options) {
    if (options.n_threads > 0) return static_cast<unsigned>(options.n_threads);
    return static_cast<unsigned>(recognition_threads(std::thread::hardware_concurrency()));
}

// An empty function and not a null pointer: null would make whisper go back to its default logger,
// which prints to stderr.
void quiet_log(ggml_log_level, const char*, void*) {}

// Walks the path's bytes as UTF-8; U8_NEXT moves `i` forward and sets a negative `c` at an
// ill-formed sequence. An empty path passes here and is left to fopen.
bool valid_unicode_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

int recognition_threads(unsigned logical_processors) {
    // An unknown count is taken as the 4 processors of a small machine.
    const unsigned n = logical_processors == 0 ? 4 : logical_processors;
    // Halving can give 0, hence the lower bound: 1 processor gives 1 thread, 12 give 6, 32 give 8,
    // and an unknown count gives 4 / 2 = 2.
    return static_cast<int>(std::clamp(n / 2, 1U, 8U));
}

// With use_gpu off gpu_device has no effect, and with dtw_token_timestamps off the other dtw_
// fields are not used. They are still written out so that the whole configuration is fixed here
// and does not follow the library's defaults.
whisper_context_params recognition_context_params() {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = true;
    cp.gpu_device = 0;
    cp.dtw_token_timestamps = false;
    cp.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    cp.dtw_n_top = -1;
    cp.dtw_aheads = {0, nullptr};
    cp.dtw_mem_size = std::size_t{128} * 1024 * 1024;
    return cp;
}

whisper_full_params recognition_params(int n_threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    // A placeholder: recognise() puts the slot's or the detected language here before each run.
    p.language = "auto";
    p.n_threads = n_threads;
    // The windows of a call share one whisper state; without this the text of one window would
    // prompt the decoding of the next, which may hold another track.
    p.no_context = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    // These three work together: whisper splits segments by max_len only when token timestamps are
    // on, and split_on_word moves the cuts to word boundaries, so a limit of 1 yields a segment
    // per word. recognise() relies on that when it takes each segment as one word.
    p.token_timestamps = true;
    p.max_len = 1;
    p.split_on_word = true;
    p.suppress_blank = true;
    return p;
}

namespace {

using StatePtr = std::unique_ptr<whisper_state, decltype(&whisper_free_state)>;

double seconds(std::size_t samples) { return static_cast<double>(samples) / kSampleRateHz; }

// Must pass before windows are packed: later code computes end - start in unsigned arithmetic and
// takes subspans without checking. Empty ranges (start == end) are accepted, and one bad range
// fails the whole call.
Result<void> check_ranges(std::span<const TrackSpeech> tracks) {
    for (const TrackSpeech& t : tracks)
        for (const SpeechRange& r : t.ranges)
            if (r.start > r.end || r.end > t.samples.size())
                return fail(std::format("диапазон речи {}..{} вне {} отсчётов", r.start, r.end, t.samples.size()));
    return {};
}

// The window's samples: its ranges at their places, silence everywhere else.
std::vector<float> window_samples(const RecognitionWindow& w, std::span<const TrackSpeech> tracks) {
    // The zero fill is what makes the gaps and the tail silent. The copies below are unchecked;
    // they fit because pack_windows keeps at + range length within w.length.
    std::vector<float> out(w.length, 0.0F);
    for (const PlacedRange& p : w.ranges) {
        const auto piece = tracks[p.track].samples.subspan(p.range.start, p.range.end - p.range.start);
        std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(p.at));
    }
    return out;
}

// The range a word starting at window time `t0` (10-ms units) belongs to: the last one placed at or
// before it, the first one for a word before everything.
const PlacedRange& owner(const RecognitionWindow& w, std::int64_t t0) {
    // One 10-ms unit is 160 samples. With ranges placed at 0 and 164,800, t0 = 1000 gives 160,000
    // and belongs to the first, t0 = 1030 gives 164,800 and belongs to the second. The search
    // needs ranges sorted by `at` and at least one of them, as pack_windows delivers.
    const std::size_t at = t0 <= 0 ? 0 : static_cast<std::size_t>(t0) * (kSampleRateHz / 100);
    auto it = std::upper_bound(w.ranges.begin(), w.ranges.end(), at,
                               [](std::size_t v, const PlacedRange& p) { return v < p.at; });
    return it == w.ranges.begin() ? w.ranges.front() : *std::prev(it);
}

// A window time (10-ms units) as track time through `p`, kept within its range.
double track_time(const PlacedRange& p, double base, std::int64_t t) {
    // For a range placed at 164,800 (10.3 s) that starts at 20 s in a track with base 5, t = 1130
    // is 1.0 s into the range and becomes 26.0 s. The clamp pulls times that whisper puts in a gap
    // or the tail back to the range's edge.
    const double into = std::clamp(static_cast<double>(t) / 100.0 - seconds(p.at), 0.0,
                                   seconds(p.range.end - p.range.start));
    return seconds(p.range.start) + base + into;
}

// One per window, living on the stack of recognise() during the run. Whisper hands its address
// back to count_pass as an untyped pointer.
struct PassCounter {
    RecognitionProbe* probe = nullptr;
    int passes = 0;
};

// Has the signature of whisper's encoder-begin callback, and is also called directly for the
// detection pass. Returning false would make whisper abort the run.
bool count_pass(whisper_context*, whisper_state*, void* data) {
    auto* c = static_cast<PassCounter*>(data);
    ++c->passes;
    if (c->probe != nullptr) c->probe->encoder_begins();
    return true;
}

// A slot code whisper does not know would give the decoder a wrong prompt: such a slot counts as empty.
bool known_language(const std::string& code) { return !code.empty() && whisper_lang_id(code.c_str()) >= 0; }

Result<std::vector<std::vector<Word>>> recognise(whisper_context* ctx, std::span<const TrackSpeech> tracks,
                                                 const RecognizeOptions& options) {
    // Sized up front so the result has one list per track, in track order, even for tracks where
    // nothing is recognised.
    std::vector<std::vector<Word>> words(tracks.size());
    if (auto ok = check_ranges(tracks); !ok) return fail(ok.error());
    const std::vector<RecognitionWindow> windows = pack_windows(tracks);
    if (windows.empty()) return words;

    // Created once and reused by all windows of the call, after the early return above so that a
    // call without speech does not pay for it. Not shared with other calls, which is what lets
    // them use one context at the same time.
    StatePtr state(whisper_init_state(ctx), &whisper_free_state);
    if (!state) return fail("FailedToCreateState");
    const unsigned threads = thread_count(options);
    LanguageSlot own;
    LanguageSlot& slot = options.language != nullptr ? *options.language : own;

    for (const RecognitionWindow& w : windows) {
        // Looked up again for each window, because an earlier window of this same call may have
        // filled the slot.
        const bool fixed = known_language(slot.code);
        whisper_full_params p = recognition_params(static_cast<int>(threads));
        PassCounter counter{.probe = options.probe};
        p.encoder_begin_callback = count_pass;
        p.encoder_begin_callback_user_data = &counter;
        // The probe may alter `p`, so the code below takes the thread count from p.n_threads and
        // not from `threads`. Detection then runs with the same number of threads as the
        // recognition.
        if (options.probe != nullptr) options.probe->run_begins(w, fixed ? slot.code : "auto", p);

        const std::vector<float> input = window_samples(w, tracks);
        const int n_input = static_cast<int>(input.size());
        // The parameters point at the code: this copy lives through the run.
        std::string language = slot.code;
        if (!fixed) {
            // Told here rather than by "auto" inside the run: one encoder pass either way, and this one
            // is counted the same in every whisper version.
            if (const int rc = whisper_pcm_to_mel_with_state(ctx, state.get(), input.data(), n_input, p.n_threads);
                rc != 0)
                return fail("whisper: " + kind_text(rc));
            // The detection call does not go through the encoder-begin callback, so its pass is
            // reported by hand.
            count_pass(ctx, state.get(), &counter);
            const int id = whisper_lang_auto_detect_with_state(ctx, state.get(), 0, p.n_threads, nullptr);
            if (id < 0) return fail("whisper: " + kind_text(id));
            const char* code = whisper_lang_str(id);
            language = code != nullptr ? code : "auto";
            // A window with less than 5 s of speech uses its detected language for itself alone
            // and leaves the slot as it was, so the next window detects again. From 80,000 speech
            // samples on, gaps not counted, the result is kept.
            if (code != nullptr && w.speech >= kLanguageSpeechSamples) slot.code = code;
        }
        // Set after run_begins, so it replaces whatever language the probe left in the parameters.
        p.language = language.c_str();
        const int rc = whisper_full_with_state(ctx, state.get(), p, input.data(), n_input);
        if (rc != 0) return fail("whisper: " + kind_text(rc));
        if (options.probe != nullptr) options.probe->run_ends(w, counter.passes);

        const int n = whisper_full_n_segments_from_state(state.get());
        for (int i = 0; i < n; ++i) {
            const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
            if (raw == nullptr) return fail("NullPointer");
            std::optional<std::string> text = word_text(raw);
            if (!text) continue;
            const auto t0 = whisper_full_get_segment_t0_from_state(state.get(), i);
            const auto t1 = whisper_full_get_segment_t1_from_state(state.get(), i);
            // `t0` alone picks the range; `t1` is mapped through the same one. A word that runs
            // over into the following gap or range therefore ends at its own range's end, and
            // never gets a start and an end from two tracks.
            const PlacedRange& at = owner(w, t0);
            const double base = tracks[at.track].base;
            words[at.track].push_back({std::move(*text), track_time(at, base, t0), track_time(at, base, t1)});
        }
    }
    return words;
}

}  // namespace

void init_whisper_backend() {
    static std::once_flag once;
    // A second thread arriving during the first call waits until it is finished, so no model load
    // starts with the backends half loaded.
    std::call_once(once, [] {
        // The recogniser's own chatter goes nowhere: callers log the errors they get back.
        whisper_log_set(quiet_log, nullptr);
        ggml_backend_load_all();
    });
}

// Repairs the bytes first, then returns at the first character that is not white space. " да"
// keeps its leading space; an empty text never enters the loop and gives none.
std::optional<std::string> word_text(std::string_view raw) {
    std::string text = lossy_utf8(raw);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (!u_isUWhiteSpace(c)) return text;
    }
    return std::nullopt;
}

// Reads strictly forward in the file's order: magic, hyperparameters, mel filters, vocabulary,
// tensors. Each part is checked with values from the earlier ones, so the steps cannot be
// reordered. Tensor data is skipped, not read, which keeps the walk cheap and leaves its content
// unchecked.
Result<void> check_model_file(const std::filesystem::path& path, std::optional<std::uint64_t> expected_size) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(Error(std::format("{}: {}", path.string(), std::strerror(errno)), ErrorKind::Io));
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return fail(broken("размер не читается"));
    const long end = std::ftell(f.get());
    if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return fail(broken("размер не читается"));
    ModelReader in(f.get(), static_cast<std::uint64_t>(end));

    // A file of one known length (the standard one) that is longer or shorter is a download cut short.
    if (expected_size && static_cast<std::uint64_t>(end) != *expected_size)
        return fail(broken(std::format("{} байт вместо {}", end, *expected_size)));

    std::int32_t magic = 0;
    if (!in.i32(magic)) return fail(broken("нет заголовка"));
    if (static_cast<std::uint32_t>(magic) != kModelMagic) return fail(broken("это не модель whisper"));

    // The enumerators follow the order of the integers in the file, since the loop below fills
    // `hp` by position; moving one would attach every later value to the wrong name.
    enum { kVocab, kAudioCtx, kAudioState, kAudioHead, kAudioLayer, kTextCtx, kTextState, kTextHead,
           kTextLayer, kMels, kFtype, kCount };
    std::array<std::int32_t, kCount> hp{};
    for (auto& v : hp)
        if (!in.i32(v)) return fail(broken("гиперпараметры обрезаны"));
    const auto in_range = [](std::int32_t v, std::int32_t hi) { return v > 0 && v <= hi; };
    // Cross-attention multiplies the encoder's output by decoder matrices: the two widths must agree.
    if (hp[kVocab] < kMinVocab || hp[kTextCtx] < kMinTextCtx || hp[kTextState] != hp[kAudioState])
        return fail(broken("недопустимые гиперпараметры"));
    // The range checks on the head counts come before the remainders, so neither divides by zero.
    // They also keep the sizes computed below small.
    if (!in_range(hp[kVocab], 1 << 20) || !in_range(hp[kAudioCtx], 1 << 16) ||
        !in_range(hp[kAudioState], 1 << 16) || !in_range(hp[kAudioHead], 1024) ||
        !in_range(hp[kAudioLayer], 1024) || !in_range(hp[kTextCtx], 1 << 16) ||
        !in_range(hp[kTextState], 1 << 16) || !in_range(hp[kTextHead], 1024) ||
        !in_range(hp[kTextLayer], 1024) || !in_range(hp[kMels], 1024) ||
        hp[kAudioState] % hp[kAudioHead] != 0 || hp[kTextState] % hp[kTextHead] != 0 || hp[kFtype] < 0 ||
        !known_ftype(hp[kFtype]))
        return fail(broken("недопустимые гиперпараметры"));

    std::int32_t n_mel = 0, n_fft = 0;
    if (!in.i32(n_mel) || !in.i32(n_fft)) return fail(broken("нет мел-фильтров"));
    if (n_mel != hp[kMels] || n_fft != kMelFftBins) return fail(broken("мел-фильтры не той формы"));
    // Four bytes per filter value: 80 mel bands take 4 * 80 * 201 = 64,320 bytes.
    if (!in.skip(std::uint64_t{4} * static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft)))
        return fail(broken("мел-фильтры обрезаны"));

    std::int32_t n_tokens = 0;
    // Fewer tokens than the vocabulary size are accepted; more are not.
    if (!in.i32(n_tokens) || n_tokens < 0 || n_tokens > hp[kVocab]) return fail(broken("словарь испорчен"));
    bool have_blank = false;
    std::string token;
    for (std::int32_t i = 0; i < n_tokens; ++i) {
        std::int32_t len = 0;
        // Checked before the resize, so a corrupt length cannot ask for more memory than the file
        // has bytes left. A zero-length token is allowed.
        if (!in.i32(len) || len < 0 || static_cast<std::uint64_t>(len) > in.left())
            return fail(broken("словарь обрезан"));
        token.resize(static_cast<std::size_t>(len));
        if (!in.bytes(token.data(), token.size())) return fail(broken("словарь обрезан"));
        have_blank = have_blank || token == " ";
    }
    // suppress_blank looks the blank token up and throws inside the library when it is missing.
    if (!have_blank) return fail(broken("в словаре нет пробела"));

    // The tensor count follows from the layer counts: 32 encoder and 4 decoder layers give 7 + 480
    // + 4 + 96 = 587.
    const std::int64_t expected =
        7 + 15 * std::int64_t{hp[kAudioLayer]} + 4 + 24 * std::int64_t{hp[kTextLayer]};
    std::int64_t tensors = 0;
    std::unordered_set<std::string> names;
    // The table is read until the file ends, with no count stored ahead of it. A few stray bytes
    // after the last tensor are thus taken for a header and reported as a cut table.
    while (in.left() > 0) {
        std::int32_t n_dims = 0, name_len = 0, type = 0;
        if (!in.i32(n_dims) || !in.i32(name_len) || !in.i32(type)) return fail(broken("таблица тензоров обрезана"));
        // `type` has to be within ggml's enum before the cast, because the block and type sizes
        // below are looked up by it.
        if (n_dims < 1 || n_dims > 4 || name_len < 1 || name_len > 256 || type < 0 || type >= GGML_TYPE_COUNT)
            return fail(broken("заголовок тензора испорчен"));
        const auto t = static_cast<ggml_type>(type);
        const std::int64_t block = ggml_blck_size(t);
        const std::size_t type_size = ggml_type_size(t);
        // ggml reports zero sizes for type numbers that it no longer supports. A zero block would
        // also break the remainder and the division further down.
        if (block <= 0 || type_size == 0) return fail(broken("неизвестный тип тензора"));
        std::uint64_t elements = 1;
        std::int32_t ne0 = 0;
        for (std::int32_t d = 0; d < n_dims; ++d) {
            std::int32_t ne = 0;
            if (!in.i32(ne) || ne < 1) return fail(broken("размеры тензора испорчены"));
            if (d == 0) ne0 = ne;
            elements *= static_cast<std::uint64_t>(ne);
            if (elements > (std::uint64_t{1} << 40)) return fail(broken("размеры тензора испорчены"));
        }
        if (ne0 % block != 0) return fail(broken("размеры тензора не кратны блоку"));
        std::string name(static_cast<std::size_t>(name_len), '\0');
        if (!in.bytes(name.data(), name.size())) return fail(broken("таблица тензоров обрезана"));
        // Without this a repeated tensor could stand in for an absent one and the final count
        // would still match.
        if (!names.insert(name).second) return fail(broken("тензор " + name + " повторяется"));
        // Quantised types store whole blocks, and ne0 is a multiple of the block, so the division
        // is exact. A 1280 x 1280 Q5_0 tensor (32 elements in 22 bytes) takes 1,638,400 / 32 * 22
        // = 1,126,400 bytes.
        const std::uint64_t bytes = elements / static_cast<std::uint64_t>(block) * type_size;
        if (!in.skip(bytes)) return fail(broken("файл обрезан на тензоре " + name));
        ++tensors;
    }
    if (tensors != expected)
        return fail(broken(std::format("{} тензоров вместо {}", tensors, expected)));
    return {};
}

// The file check comes before whisper sees the path, and the backends are loaded before the
// context is created. The context has no state of its own; recognise() makes one per call.
Result<SpeechModel> load_model(const std::filesystem::path& path, const whisper_context_params& params,
                               std::optional<std::uint64_t> expected_size) {
    if (!valid_unicode_path(path)) return fail("путь к модели");
    if (auto ok = check_model_file(path, expected_size); !ok) return fail(ok.error().wrap("загрузка модели whisper"));
    init_whisper_backend();

    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    if (ctx == nullptr) return fail(Error("InitError").wrap("загрузка модели whisper"));
    // The shared_ptr takes ownership with whisper_free as its deleter, which also runs if building
    // the shared_ptr itself throws.
    return SpeechModel(std::shared_ptr<whisper_context>(ctx, &whisper_free));
}

std::vector<RecognitionWindow> pack_windows(std::span<const TrackSpeech> tracks) {
    std::vector<RecognitionWindow> windows;
    // Index of each track's first range not yet taken. The loop merges the tracks by these, so a
    // track's ranges keep their given order even if they are not sorted by time.
    std::vector<std::size_t> next(tracks.size(), 0);
    RecognitionWindow open;  // ranges laid so far; `length` without the tail
    // Adds the tail and moves the open window to the result; does nothing when no range is open,
    // so it can be called without a check. The reset matters because `open` is in a moved-from
    // state after the push.
    const auto close = [&] {
        if (open.ranges.empty()) return;
        open.length += kWindowTailSamples;
        windows.push_back(std::move(open));
        open = {};
    };
    for (;;) {
        // The earliest next range over all tracks; a tie goes to the first track.
        std::optional<std::size_t> pick;
        double pick_time = 0;
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            if (next[t] == tracks[t].ranges.size()) continue;
            // Tracks may start at different moments, so ranges are compared on the common clock:
            // sample 32,000 of a track with base 5 counts as 7 s.
            const double time = seconds(tracks[t].ranges[next[t]].start) + tracks[t].base;
            if (!pick || time < pick_time) {
                pick = t;
                pick_time = time;
            }
        }
        if (!pick) break;
        // The index advances here, before the empty-range check, otherwise an empty range would be
        // picked again for ever.
        const SpeechRange r = tracks[*pick].ranges[next[*pick]++];
        const std::size_t len = r.end - r.start;
        if (len == 0) continue;
        // More than 464,000 samples (29 s) leave no room for the tail. The open window is closed
        // first so that windows stay in time order, and the long range goes out without gap or
        // tail.
        if (len + kWindowTailSamples > kWindowSamples) {
            close();
            windows.push_back({.ranges = {{*pick, r, 0}}, .length = len, .speech = len});
            continue;
        }
        // Three 10-s ranges: the second is placed at 164,800 and ends at 324,800; the third would
        // need 324,800 + 4,800 + 160,000 + 16,000 = 505,600 samples, over 480,000, so it opens a
        // new window.
        if (!open.ranges.empty() && open.length + kWindowGapSamples + len + kWindowTailSamples > kWindowSamples)
            close();
        const std::size_t at = open.ranges.empty() ? 0 : open.length + kWindowGapSamples;
        open.ranges.push_back({*pick, r, at});
        open.length = at + len;
        open.speech += len;
    }
    close();
    return windows;
}

Result<std::vector<Word>> transcribe_ranges(const SpeechModel& model, std::span<const float> samples,
                                            std::span<const SpeechRange> ranges, double base,
                                            const RecognizeOptions& options) {
    // Answered before the model is looked at, so a call without ranges succeeds even with a null
    // context.
    if (ranges.empty()) return std::vector<Word>{};
    if (model.context() == nullptr) return fail("NullPointer");
    const TrackSpeech track{samples, ranges, base};
    auto words = recognise(model.context(), std::span(&track, 1), options);
    if (!words) return fail(words.error());
    // recognise() returns one list per track and got exactly one track, so front() exists.
    return std::move(words->front());
}

Result<std::vector<std::vector<Word>>> transcribe_tracks(const SpeechModel& model,
                                                         std::span<const TrackSpeech> tracks,
                                                         const RecognizeOptions& options) {
    bool any = false;
    for (const TrackSpeech& t : tracks) any = any || !t.ranges.empty();
    // Still one (empty) list per track, so callers can index the result by track in either case.
    if (!any) return std::vector<std::vector<Word>>(tracks.size());
    if (model.context() == nullptr) return fail("NullPointer");
    return recognise(model.context(), tracks, options);
}

Result<std::vector<Word>> transcribe_file(const std::filesystem::path& model_path,
                                          const std::filesystem::path& wav_path,
                                          const RecognizeOptions& options,
                                          std::optional<std::uint64_t> expected_model_size) {
    // Audio is read and split before the model is touched: a WAV error is reported ahead of a
    // model error, and a file without speech gives an empty list even if the model cannot be
    // loaded.
    auto samples = read_wav_all(wav_path);
    if (!samples) return fail(samples.error());
    const std::vector<SpeechRange> ranges = split_speech(*samples);
    if (ranges.empty()) return std::vector<Word>{};
    auto model = load_model(model_path, recognition_context_params(), expected_model_size);
    if (!model) return fail(model.error());
    // Without a slot of the caller's, the call's own slot is the file's.
    return transcribe_ranges(*model, *samples, ranges, 0.0, options);
}

}  // namespace corvanta::pipeline::asr

#include "pipeline/asr/recognizer.h"

#include "core/utf8.h"

#include "models/model_store.h"
#include "pipeline/asr/wav_input.h"
#include "settings/data_folders.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace corvanta::asr {

namespace {

constexpr std::uint32_t kModelMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kMelFftBins = 201;          // whisper's fixed 400-point FFT
// whisper.cpp gives its special tokens fixed ids just below the smallest published vocabulary (51864)
// and writes their logits without a bounds check; a smaller vocabulary aborts the process.
constexpr std::int32_t kMinVocab = 51864;
// Its decoder needs room for the start-of-transcript prompt; a two-token context crashes it.
constexpr std::int32_t kMinTextCtx = 16;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Little-endian reads that report a short file instead of returning garbage.
class ModelReader {
public:
    ModelReader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}

    bool i32(std::int32_t& v) {
        std::array<unsigned char, 4> b{};
        if (!bytes(b.data(), b.size())) return false;
        v = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                      std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
        return true;
    }
    bool bytes(void* out, std::size_t n) {
        if (n > size_ - pos_) return false;
        if (std::fread(out, 1, n, f_) != n) return false;
        pos_ += n;
        return true;
    }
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

unsigned thread_count(const RecognizeOptions& options) {
    if (options.n_threads > 0) return static_cast<unsigned>(options.n_threads);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

void quiet_log(ggml_log_level, const char*, void*) {}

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

whisper_full_params recognition_params(int n_threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.language = "auto";
    p.n_threads = n_threads;
    p.no_context = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.token_timestamps = true;
    p.max_len = 1;
    p.split_on_word = true;
    p.suppress_blank = true;
    return p;
}

namespace {

using StatePtr = std::unique_ptr<whisper_state, decltype(&whisper_free_state)>;

Result<std::vector<Word>> recognise(whisper_context* ctx, std::span<const float> samples,
                                    std::span<const SpeechRange> ranges, double base,
                                    const RecognizeOptions& options) {
    std::vector<Word> words;
    if (ranges.empty()) return words;
    for (const SpeechRange& r : ranges) {
        if (r.start > r.end || r.end > samples.size())
            return fail(std::format("диапазон речи {}..{} вне {} отсчётов", r.start, r.end, samples.size()));
    }
    StatePtr state(whisper_init_state(ctx), &whisper_free_state);
    if (!state) return fail("FailedToCreateState");
    const unsigned threads = thread_count(options);

    for (const SpeechRange& r : ranges) {
        // whisper reads an unset spectrogram for zero samples; an empty range holds no words anyway.
        if (r.end == r.start) continue;
        const whisper_full_params p = recognition_params(static_cast<int>(threads));

        const auto piece = samples.subspan(r.start, r.end - r.start);
        const int rc = whisper_full_with_state(ctx, state.get(), p, piece.data(), static_cast<int>(piece.size()));
        if (rc != 0) return fail("whisper: " + kind_text(rc));

        const double offset = static_cast<double>(r.start) / kSampleRateHz + base;
        const int n = whisper_full_n_segments_from_state(state.get());
        for (int i = 0; i < n; ++i) {
            const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
            if (raw == nullptr) return fail("NullPointer");
            std::optional<std::string> text = word_text(raw);
            if (!text) continue;
            const auto t0 = whisper_full_get_segment_t0_from_state(state.get(), i);
            const auto t1 = whisper_full_get_segment_t1_from_state(state.get(), i);
            words.push_back({std::move(*text), static_cast<double>(t0) / 100.0 + offset,
                             static_cast<double>(t1) / 100.0 + offset});
        }
    }
    return words;
}

}  // namespace

void init_whisper_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The recogniser's own chatter goes nowhere: callers log the errors they get back.
        whisper_log_set(quiet_log, nullptr);
        ggml_backend_load_all();
    });
}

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

Result<void> check_model_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(Error(std::format("{}: {}", path.string(), std::strerror(errno)), ErrorKind::Io));
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return fail(broken("размер не читается"));
    const long end = std::ftell(f.get());
    if (end < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return fail(broken("размер не читается"));
    ModelReader in(f.get(), static_cast<std::uint64_t>(end));

    // The standard file has one known length; anything else there is a download cut short.
    std::error_code ec;
    const auto standard = std::filesystem::absolute(settings::models_dir() / models::kModelFileName, ec);
    const auto given = std::filesystem::absolute(path, ec);
    if (!ec && standard.lexically_normal() == given.lexically_normal() &&
        static_cast<std::uint64_t>(end) != models::kModelSize)
        return fail(broken(std::format("{} байт вместо {}", end, models::kModelSize)));

    std::int32_t magic = 0;
    if (!in.i32(magic)) return fail(broken("нет заголовка"));
    if (static_cast<std::uint32_t>(magic) != kModelMagic) return fail(broken("это не модель whisper"));

    enum { kVocab, kAudioCtx, kAudioState, kAudioHead, kAudioLayer, kTextCtx, kTextState, kTextHead,
           kTextLayer, kMels, kFtype, kCount };
    std::array<std::int32_t, kCount> hp{};
    for (auto& v : hp)
        if (!in.i32(v)) return fail(broken("гиперпараметры обрезаны"));
    const auto in_range = [](std::int32_t v, std::int32_t hi) { return v > 0 && v <= hi; };
    // Cross-attention multiplies the encoder's output by decoder matrices: the two widths must agree.
    if (hp[kVocab] < kMinVocab || hp[kTextCtx] < kMinTextCtx || hp[kTextState] != hp[kAudioState])
        return fail(broken("недопустимые гиперпараметры"));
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
    if (!in.skip(std::uint64_t{4} * static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft)))
        return fail(broken("мел-фильтры обрезаны"));

    std::int32_t n_tokens = 0;
    if (!in.i32(n_tokens) || n_tokens < 0 || n_tokens > hp[kVocab]) return fail(broken("словарь испорчен"));
    bool have_blank = false;
    std::string token;
    for (std::int32_t i = 0; i < n_tokens; ++i) {
        std::int32_t len = 0;
        if (!in.i32(len) || len < 0 || static_cast<std::uint64_t>(len) > in.left())
            return fail(broken("словарь обрезан"));
        token.resize(static_cast<std::size_t>(len));
        if (!in.bytes(token.data(), token.size())) return fail(broken("словарь обрезан"));
        have_blank = have_blank || token == " ";
    }
    // suppress_blank looks the blank token up and throws inside the library when it is missing.
    if (!have_blank) return fail(broken("в словаре нет пробела"));

    const std::int64_t expected =
        7 + 15 * std::int64_t{hp[kAudioLayer]} + 4 + 24 * std::int64_t{hp[kTextLayer]};
    std::int64_t tensors = 0;
    std::unordered_set<std::string> names;
    while (in.left() > 0) {
        std::int32_t n_dims = 0, name_len = 0, type = 0;
        if (!in.i32(n_dims) || !in.i32(name_len) || !in.i32(type)) return fail(broken("таблица тензоров обрезана"));
        if (n_dims < 1 || n_dims > 4 || name_len < 1 || name_len > 256 || type < 0 || type >= GGML_TYPE_COUNT)
            return fail(broken("заголовок тензора испорчен"));
        const auto t = static_cast<ggml_type>(type);
        const std::int64_t block = ggml_blck_size(t);
        const std::size_t type_size = ggml_type_size(t);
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
        if (!names.insert(name).second) return fail(broken("тензор " + name + " повторяется"));
        const std::uint64_t bytes = elements / static_cast<std::uint64_t>(block) * type_size;
        if (!in.skip(bytes)) return fail(broken("файл обрезан на тензоре " + name));
        ++tensors;
    }
    if (tensors != expected)
        return fail(broken(std::format("{} тензоров вместо {}", tensors, expected)));
    return {};
}

Result<SpeechModel> load_model(const std::filesystem::path& path) {
    if (!valid_unicode_path(path)) return fail("путь к модели");
    if (auto ok = check_model_file(path); !ok) return fail(ok.error().wrap("загрузка модели whisper"));
    init_whisper_backend();

    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;
    cp.gpu_device = 0;
    cp.dtw_token_timestamps = false;
    cp.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    cp.dtw_n_top = -1;
    cp.dtw_aheads = {0, nullptr};
    cp.dtw_mem_size = std::size_t{128} * 1024 * 1024;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), cp);
    if (ctx == nullptr) return fail(Error("InitError").wrap("загрузка модели whisper"));
    return SpeechModel(std::shared_ptr<whisper_context>(ctx, &whisper_free));
}

Result<std::vector<Word>> transcribe_ranges(const SpeechModel& model, std::span<const float> samples,
                                            std::span<const SpeechRange> ranges, double base,
                                            const RecognizeOptions& options) {
    if (ranges.empty()) return std::vector<Word>{};
    if (model.context() == nullptr) return fail("NullPointer");
    return recognise(model.context(), samples, ranges, base, options);
}

Result<std::vector<std::vector<Word>>> transcribe_tracks(const SpeechModel& model,
                                                         std::span<const TrackSpeech> tracks,
                                                         const RecognizeOptions& options) {
    std::vector<std::vector<Word>> out;
    for (const TrackSpeech& t : tracks) {
        auto words = transcribe_ranges(model, t.samples, t.ranges, t.base, options);
        if (!words) return fail(words.error());
        out.push_back(std::move(*words));
    }
    return out;
}

Result<std::vector<Word>> transcribe_file(const std::filesystem::path& model_path,
                                          const std::filesystem::path& wav_path,
                                          const RecognizeOptions& options) {
    auto samples = read_wav_all(wav_path);
    if (!samples) return fail(samples.error());
    const std::vector<SpeechRange> ranges = split_speech(*samples);
    if (ranges.empty()) return std::vector<Word>{};
    auto model = load_model(model_path);
    if (!model) return fail(model.error());
    return recognise(model->context(), *samples, ranges, 0.0, options);
}

}  // namespace corvanta::asr

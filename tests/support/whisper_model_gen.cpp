/*
 * Builds a whisper model file in one forward pass: a header of shape numbers, mel filters, a short
 * token list, then one record per tensor filled with pseudo-random weights. The bytes go through
 * one writer that remembers a failure, so success is judged once at the end. Tensor types and the
 * header's type number both come from the shape's matrix type and must stay in step. One seeded
 * generator serves the tensors in turn, so the order of the tensor calls decides which values each
 * one gets.
 */
#include "whisper_model_gen.h"

#include <ggml.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace corvanta::testing {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Borrows the FILE, which must stay open while the writer is used. After the first short write ok_
// stays false and later calls write nothing.
class Writer {
public:
    explicit Writer(std::FILE* f) : f_(f) {}
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u32(std::uint32_t v) {
        // Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        raw(b, 4);
    }
    void raw(const void* p, std::size_t n) {
        if (ok_ && std::fwrite(p, 1, n, f_) != n) ok_ = false;
    }
    bool ok() const { return ok_; }

private:
    std::FILE* f_;
    bool ok_ = true;
};

// xorshift: fast enough to fill half a gigabyte of weights.
class Rng {
public:
    // Xorshift never leaves a zero state; the added 1 gives seed 0 the state 1.
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    float uniform(float scale) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        // The top 24 bits fit a float exactly, so u cannot round up to 1. With scale 0.05, u =
        // 0.75 gives (1.5 - 1) * 0.05 = 0.025.
        const auto u = static_cast<float>(s_ >> 40) / static_cast<float>(1ULL << 24);  // [0, 1)
        return (2.0F * u - 1.0F) * scale;
    }

private:
    std::uint64_t s_;
};

// Conv is kept apart from Matrix because its rows are 3 values long, too short for the blocks of a
// quantised type.
enum class Kind { F32, Conv, Matrix };

// The header and the decoder tensors both take their width from here, so they agree when
// n_text_state is 0.
std::int32_t text_state(const WhisperShape& s) { return s.n_text_state > 0 ? s.n_text_state : s.n_audio_state; }

class ModelWriter {
public:
    ModelWriter(Writer& w, const WhisperShape& s) : w_(w), s_(s), rng_(s.seed) {}

    // Writes one record: dimension count, name length, type, dimensions, name, data. ne[0] is the
    // length of a contiguous row, as in ggml, and must not be zero, since the row count is found
    // by dividing by it.
    void tensor(const std::string& name, std::vector<std::int64_t> ne, Kind kind, float scale = 0.05F,
                float offset = 0.0F) {
        ggml_type type = GGML_TYPE_F32;
        if (kind == Kind::Conv) type = s_.matrix_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (kind == Kind::Matrix) type = static_cast<ggml_type>(s_.matrix_type);
        w_.i32(static_cast<std::int32_t>(ne.size()));
        w_.i32(static_cast<std::int32_t>(name.size()));
        w_.i32(static_cast<std::int32_t>(type));
        std::int64_t n = 1;
        for (auto d : ne) {
            w_.i32(static_cast<std::int32_t>(d));
            n *= d;
        }
        w_.raw(name.data(), name.size());

        // Row by row, so a large tensor never sits in memory whole.
        const std::int64_t row = ne[0];
        const std::int64_t rows = n / row;
        // About a million values at a time, in whole rows: rows of 1280 give 819 per chunk, so
        // 51866 rows take 63 full chunks and one of 269. A row longer than that still gets a chunk
        // of 1.
        const std::int64_t rows_per_chunk = std::max<std::int64_t>(1, (1 << 20) / row);
        std::vector<float> src;
        std::vector<unsigned char> dst;
        for (std::int64_t r0 = 0; r0 < rows; r0 += rows_per_chunk) {
            const std::int64_t nr = std::min(rows_per_chunk, rows - r0);
            src.resize(static_cast<std::size_t>(nr * row));
            for (float& v : src) v = offset + rng_.uniform(scale);
            if (type == GGML_TYPE_F32) {
                w_.raw(src.data(), src.size() * sizeof(float));
            } else if (type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(src.size());
                ggml_fp32_to_fp16_row(src.data(), h.data(), static_cast<std::int64_t>(src.size()));
                w_.raw(h.data(), h.size() * sizeof(ggml_fp16_t));
            } else {
                // Quantised rows are packed in blocks, so the row length must be a multiple of the
                // block size: in q5_0, 1280 values make 40 blocks of 22 bytes, 880 in all. The
                // start is 0 because both buffers hold this chunk alone.
                dst.resize(ggml_row_size(type, row) * static_cast<std::size_t>(nr));
                const std::size_t bytes = ggml_quantize_chunk(type, src.data(), dst.data(), 0, nr, row, nullptr);
                w_.raw(dst.data(), bytes);
            }
        }
    }

    // p ends in a dot. cross marks a decoder block, which takes the text width and a second
    // attention group.
    void block(const std::string& p, bool cross) {
        const std::int64_t S = cross ? text_state(s_) : s_.n_audio_state;
        tensor(p + "mlp_ln.weight", {S}, Kind::F32, 0.05F, 1.0F);
        tensor(p + "mlp_ln.bias", {S}, Kind::F32);
        tensor(p + "mlp.0.weight", {S, 4 * S}, Kind::Matrix);
        tensor(p + "mlp.0.bias", {4 * S}, Kind::F32);
        tensor(p + "mlp.2.weight", {4 * S, S}, Kind::Matrix);
        tensor(p + "mlp.2.bias", {S}, Kind::F32);
        attention(p + "attn", S);
        if (cross) attention(p + "cross_attn", S);
    }

    // p has no final dot, because the normalisation joins it with an underscore: "attn_ln.weight"
    // beside "attn.query.weight". Whisper's key projection has no bias.
    void attention(const std::string& p, std::int64_t S) {
        tensor(p + "_ln.weight", {S}, Kind::F32, 0.05F, 1.0F);
        tensor(p + "_ln.bias", {S}, Kind::F32);
        tensor(p + ".query.weight", {S, S}, Kind::Matrix);
        tensor(p + ".query.bias", {S}, Kind::F32);
        tensor(p + ".key.weight", {S, S}, Kind::Matrix);
        tensor(p + ".value.weight", {S, S}, Kind::Matrix);
        tensor(p + ".value.bias", {S}, Kind::F32);
        tensor(p + ".out.weight", {S, S}, Kind::Matrix);
        tensor(p + ".out.bias", {S}, Kind::F32);
    }

private:
    Writer& w_;
    const WhisperShape& s_;
    Rng rng_;
};

}  // namespace

WhisperShape large_v3_turbo_q5_0_shape() {
    WhisperShape s;
    s.n_vocab = 51866;
    s.n_audio_ctx = 1500;
    s.n_audio_state = 1280;
    s.n_audio_head = 20;
    s.n_audio_layer = 32;
    s.n_text_ctx = 448;
    s.n_text_head = 20;
    s.n_text_layer = 4;
    s.n_mels = 128;
    s.matrix_type = GGML_TYPE_Q5_0;
    return s;
}

bool write_whisper_model(const std::filesystem::path& path, const WhisperShape& s, std::string* error) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        if (error) *error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    Writer w(f.get());
    w.u32(0x67676d6c);
    std::int32_t ftype = 1;
    if (s.matrix_type == GGML_TYPE_F32) ftype = GGML_FTYPE_ALL_F32;
    else if (s.matrix_type == GGML_TYPE_F16) ftype = GGML_FTYPE_MOSTLY_F16;
    else if (s.matrix_type == GGML_TYPE_Q5_0) ftype = GGML_FTYPE_MOSTLY_Q5_0;
    else if (s.matrix_type == GGML_TYPE_Q8_0) ftype = GGML_FTYPE_MOSTLY_Q8_0;
    else if (s.matrix_type == GGML_TYPE_Q4_0) ftype = GGML_FTYPE_MOSTLY_Q4_0;
    // The quantisation version is added as a multiple of the factor, so a reader splits the sum by
    // division and remainder.
    ftype += GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR * (s.matrix_type > GGML_TYPE_F16 ? 1 : 0);
    for (std::int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer,
                           s.n_text_ctx, text_state(s), s.n_text_head, s.n_text_layer, s.n_mels, ftype})
        w.i32(v);

    // Mel filters: small positive weights, so the spectrogram is finite.
    w.i32(s.n_mels);
    w.i32(201);
    const std::vector<float> filters(static_cast<std::size_t>(s.n_mels) * 201, 1.0F / 201.0F);
    w.raw(filters.data(), filters.size() * sizeof(float));

    // A few ordinary tokens (the blank among them); the loader names the rest itself.
    const char* tokens[] = {" ", "a", "b", " the", " и", "."};
    w.i32(static_cast<std::int32_t>(std::size(tokens)));
    for (const char* t : tokens) {
        // The length counts bytes, not characters: " и" is 3 in UTF-8.
        w.u32(static_cast<std::uint32_t>(std::strlen(t)));
        w.raw(t, std::strlen(t));
    }

    ModelWriter m(w, s);
    const std::int64_t S = s.n_audio_state, M = s.n_mels;
    m.tensor("encoder.positional_embedding", {S, s.n_audio_ctx}, Kind::F32);
    m.tensor("encoder.conv1.weight", {3, M, S}, Kind::Conv);
    m.tensor("encoder.conv1.bias", {1, S}, Kind::F32);
    m.tensor("encoder.conv2.weight", {3, S, S}, Kind::Conv);
    m.tensor("encoder.conv2.bias", {1, S}, Kind::F32);
    m.tensor("encoder.ln_post.weight", {S}, Kind::F32, 0.05F, 1.0F);
    m.tensor("encoder.ln_post.bias", {S}, Kind::F32);
    for (int i = 0; i < s.n_audio_layer; ++i) m.block("encoder.blocks." + std::to_string(i) + ".", false);
    const std::int64_t TS = text_state(s);
    m.tensor("decoder.positional_embedding", {TS, s.n_text_ctx}, Kind::F32);
    m.tensor("decoder.token_embedding.weight", {TS, s.n_vocab}, Kind::Matrix);
    m.tensor("decoder.ln.weight", {TS}, Kind::F32, 0.05F, 1.0F);
    m.tensor("decoder.ln.bias", {TS}, Kind::F32);
    for (int i = 0; i < s.n_text_layer; ++i) m.block("decoder.blocks." + std::to_string(i) + ".", true);

    // The flush brings out errors in bytes still buffered, which the closer would drop silently.
    if (!w.ok() || std::fflush(f.get()) != 0) {
        if (error) *error = path.string() + ": write failed";
        return false;
    }
    return true;
}

std::filesystem::path tiny_whisper_model(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto path = dir / "ggml-tiny-random.bin";
    // Existence is the whole check: after a change to the tiny shape, an old file must be deleted
    // to be made anew.
    if (!std::filesystem::exists(path)) {
        // Test processes run in parallel: each writes its own file, and the rename makes one of them win.
        const auto tmp = dir / ("ggml-tiny-random.bin.tmp." + std::to_string(::getpid()));
        if (write_whisper_model(tmp, tiny_whisper_shape())) std::filesystem::rename(tmp, path);
    }
    return path;
}

}  // namespace corvanta::testing

#pragma once
// Writes whisper model files with random weights in the legacy format whisper.cpp loads, so tests and
// the bench run the real recognition road without the published model.

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvanta::testing {

struct WhisperShape {
    std::int32_t n_vocab = 51865;  // 51865 or more: multilingual
    std::int32_t n_audio_ctx = 1500;
    std::int32_t n_audio_state = 64;
    std::int32_t n_audio_head = 1;
    std::int32_t n_audio_layer = 1;
    std::int32_t n_text_ctx = 448;
    std::int32_t n_text_state = 0;  // 0: n_audio_state, as in every published model
    std::int32_t n_text_head = 1;
    std::int32_t n_text_layer = 1;
    std::int32_t n_mels = 80;
    // Matrices: 0 all f32, 1 f16, or a ggml quantised type number (then convolutions are f16).
    std::int32_t matrix_type = 1;
    std::uint64_t seed = 1;
};

// The tiny shape above (runs in well under a second).
inline WhisperShape tiny_whisper_shape() { return {}; }

// The shape of large-v3-turbo, matrices q5_0: about the published file's 573 MB.
WhisperShape large_v3_turbo_q5_0_shape();

// Writes the model; false (with `error` set) when the file cannot be written.
bool write_whisper_model(const std::filesystem::path& path, const WhisperShape& shape, std::string* error = nullptr);

// A model file of the tiny shape under `dir` (written once per path).
std::filesystem::path tiny_whisper_model(const std::filesystem::path& dir);

}  // namespace corvanta::testing

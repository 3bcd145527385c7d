#pragma once
// Reading 16 kHz mono 16-bit tracks for recognition, also while they are still being written.
// Stateless; safe from any thread.

#include "core/error.h"
#include "pipeline/asr/word.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvanta::pipeline::asr {

inline constexpr const char* kWrongWavFormat = "ожидается WAV 16 кГц моно";

struct WavHeader {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint64_t data_offset = 0;  // byte position of the first sample
    std::uint64_t samples = 0;      // count the header reports, over all channels
};

// The header of a 16-bit PCM WAV file. Fails with the reader's own message on anything else.
Result<WavHeader> read_wav_header(const std::filesystem::path& path);

// Samples from `first` up to the length the header reports, each sample / 32768. Samples the file
// does not hold yet (its header ran ahead) read as 0.0, so exactly count - first come back; a header
// more than ten minutes ahead of the data is refused as broken.
Result<std::vector<float>> read_wav_tail(const std::filesystem::path& path, std::uint64_t first);

// Every sample the header reports that the file really holds (missing ones are skipped).
Result<std::vector<float>> read_wav_all(const std::filesystem::path& path);

}  // namespace corvanta::pipeline::asr

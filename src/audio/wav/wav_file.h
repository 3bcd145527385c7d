#pragma once
// Track files: 16 kHz mono 16-bit PCM WAV with the canonical 44-byte header, written while they grow
// and read by other threads and processes meanwhile. A WavWriter is used by one thread at a time.
//
// Layout: "RIFF", u32 file length - 8, "WAVE", "fmt ", u32 16, u16 1 (PCM), u16 1 channel,
// u32 16000, u32 32000, u16 2, u16 16, "data", u32 data length, then the samples as little-endian i16.
// The lengths lag the samples by at most the time between two header updates.

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvanta::audio {

inline constexpr std::uint32_t kTrackRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

class WavWriter {
public:
    // Creates (or replaces) the file with a header whose lengths are 0 and puts it on disk.
    static Result<WavWriter> create(const std::filesystem::path& path);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Closing without finish() still brings the header up to date (errors are lost then).
    ~WavWriter();

    // Appends one sample to the buffer; fails when handing a full buffer to the file fails. Every
    // sample keeps its place in the file: one lost in a failed write leaves a hole, not a shift.
    Result<> write(std::int16_t sample);
    // Hands the buffer to the file and rewrites the two lengths.
    Result<> update_header();
    // update_header(), then closes the file. The writer is unusable afterwards.
    Result<> finish();

    std::uint64_t samples() const noexcept { return samples_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    WavWriter(int fd, std::filesystem::path path);
    Result<> flush_buffer();
    Result<> write_at(const void* data, std::size_t size, std::uint64_t offset);
    void close_quietly() noexcept;

    int fd_ = -1;
    std::filesystem::path path_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_first_ = 0;  // index of the buffer's first sample in the track
    std::uint64_t samples_ = 0;       // samples handed to the writer
};

// The 44-byte header for a data chunk of `data_bytes` (lengths saturate at the 32-bit limit).
std::vector<std::uint8_t> wav_header(std::uint64_t data_bytes);

// The last `count` samples of a track file, read from its end whatever the header says (the header
// lags a growing file; any partial last sample left out). Fails when the file holds fewer than `count`
// samples after its header.
// Safe to call while a writer appends to the file.
Result<std::vector<std::int16_t>> read_track_tail(const std::filesystem::path& path, std::size_t count);

// The samples of a track file from sample `offset` to the current end of the file (any partial last
// sample left out), whatever the header says. Fails when the file is not a track file.
Result<std::vector<std::int16_t>> read_track_samples(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace corvanta::audio

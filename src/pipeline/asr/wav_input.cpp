/*
 * Reads 16-bit PCM WAV tracks into float samples, including files whose header and data disagree
 * in length. Both sample readers go through open_mono16k, which parses the header and hands back
 * the still open file, then measure the data on disk and seek before read_samples converts it.
 * They differ on samples the header counts but the file lacks: read_wav_tail fills them with zeros
 * within a limit, read_wav_all leaves them out.
 */
#include "pipeline/asr/wav_input.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <memory>

namespace corvanta::pipeline::asr {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Ten minutes of audio: far more than a header can lag behind or run ahead of a growing track.
constexpr std::uint64_t kMaxMissingSamples = 10ULL * 60 * kSampleRateHz;

// Built from single bytes, so the result does not depend on the host's byte order or on alignment:
// 80 3E 00 00 gives 0x3E80, which is 16000.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

Error io_error(const std::filesystem::path& path, int err) {
    return Error(std::format("{}: {}", path.string(), std::strerror(err)), ErrorKind::Io);
}

Result<File> open(const std::filesystem::path& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(io_error(path, errno));
    return f;
}

// Walks the chunks until data is found, passing over unknown ones, and leaves the file at the
// first sample. fmt must come before data, because the data branch relies on its bit depth.
Result<WavHeader> parse_header(std::FILE* f) {
    std::array<unsigned char, 12> riff{};
    if (std::fread(riff.data(), 1, riff.size(), f) != riff.size()) return fail("WAV: файл короче заголовка");
    if (std::memcmp(riff.data(), "RIFF", 4) != 0) return fail("WAV: нет метки RIFF");
    if (std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return fail("WAV: нет метки WAVE");

    WavHeader h;
    bool have_fmt = false;
    // Tracks the position by hand, starting after the 12-byte RIFF header. With a 16-byte fmt
    // chunk directly followed by data, data_offset is 12 + 8 + 16 + 8 = 44.
    std::uint64_t pos = 12;
    for (;;) {
        std::array<unsigned char, 8> chunk{};
        if (std::fread(chunk.data(), 1, chunk.size(), f) != chunk.size())
            return fail("WAV: нет блока данных");
        pos += 8;
        const std::uint32_t size = le32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
            if (size < 16) return fail("WAV: блок fmt слишком короткий");
            std::array<unsigned char, 16> fmt{};
            if (std::fread(fmt.data(), 1, fmt.size(), f) != fmt.size()) return fail("WAV: блок fmt обрезан");
            const std::uint16_t format = le16(fmt.data());
            h.channels = le16(fmt.data() + 2);
            h.sample_rate = le32(fmt.data() + 4);
            h.bits_per_sample = le16(fmt.data() + 14);
            // 1 is plain PCM; 0xFFFE (extensible) carries PCM too in what we read.
            if (format != 1 && format != 0xFFFE) return fail(std::format("WAV: формат {} не PCM", format));
            if (h.channels == 0) return fail("WAV: ноль каналов");
            have_fmt = true;
        } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
            if (!have_fmt) return fail("WAV: блок данных раньше блока fmt");
            if (h.bits_per_sample != 16)
                return fail(std::format("WAV: {} бит на отсчёт, читается только 16", h.bits_per_sample));
            h.data_offset = pos;
            // Counts 2-byte samples over all channels; an odd last byte is dropped.
            h.samples = size / 2;
            return h;
        }
        // Chunks are padded to an even length.
        const std::uint64_t skip = std::uint64_t{size} + (size & 1U);
        // Seeking from the chunk's own start works however much of it was read, such as 16 bytes
        // of a longer fmt. A seek past the end usually succeeds; the next chunk read then fails.
        if (std::fseek(f, static_cast<long>(pos + skip), SEEK_SET) != 0)
            return fail("WAV: нет блока данных");
        pos += skip;
    }
}

Result<std::pair<File, WavHeader>> open_mono16k(const std::filesystem::path& path) {
    auto f = open(path);
    if (!f) return fail(f.error());
    auto h = parse_header(f->get());
    if (!h) return fail(h.error());
    if (h->sample_rate != kSampleRateHz || h->channels != 1) return fail(kWrongWavFormat);
    return std::pair{std::move(*f), *h};
}

// Samples the file really holds after the header's data start.
Result<std::uint64_t> samples_on_disk(std::FILE* f, const WavHeader& h, const std::filesystem::path& path) {
    // Leaves the position at the end of the file, so callers must seek before reading samples.
    if (std::fseek(f, 0, SEEK_END) != 0) return fail(io_error(path, errno));
    const long size = std::ftell(f);
    if (size < 0) return fail(io_error(path, errno));
    const auto bytes = static_cast<std::uint64_t>(size);
    return bytes > h.data_offset ? (bytes - h.data_offset) / 2 : 0;
}

// Reads up to `count` samples; returns how many were read.
std::size_t read_samples(std::FILE* f, float* out, std::size_t count) {
    std::array<unsigned char, 8192> buf{};
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min(buf.size() / 2, count - done);
        // With an element size of 2, fread counts whole samples and a lone last byte is ignored.
        const std::size_t got = std::fread(buf.data(), 2, want, f);
        for (std::size_t i = 0; i < got; ++i) {
            // The cast restores the sign: 0x8000 becomes -32768 and then -1.0, while 0x7FFF ends
            // just under 1.0.
            const auto v = static_cast<std::int16_t>(le16(buf.data() + 2 * i));
            out[done + i] = static_cast<float>(v) / 32768.0F;
        }
        done += got;
        if (got < want) break;
    }
    return done;
}

}  // namespace

Result<WavHeader> read_wav_header(const std::filesystem::path& path) {
    auto f = open(path);
    if (!f) return fail(f.error());
    return parse_header(f->get());
}

Result<std::vector<float>> read_wav_tail(const std::filesystem::path& path, std::uint64_t first) {
    auto opened = open_mono16k(path);
    if (!opened) return fail(opened.error());
    auto& [f, h] = *opened;
    // Having nothing past first is an empty result, not an error, so a caller can ask again from
    // the same position as the track grows.
    if (first >= h.samples) return std::vector<float>{};
    // A header far ahead of the data is broken, not lagging; zero-filling it could exhaust memory.
    auto on_disk = samples_on_disk(f.get(), h, path);
    if (!on_disk) return fail(on_disk.error());
    // The limit is added on the right because the file may hold more samples than the header
    // reports, and an unsigned difference would then wrap.
    if (h.samples > *on_disk + kMaxMissingSamples)
        return fail(std::format("WAV: заголовок обещает {} отсчётов, в файле {}", h.samples, *on_disk));
    if (std::fseek(f.get(), static_cast<long>(h.data_offset + first * 2), SEEK_SET) != 0)
        return fail(io_error(path, errno));
    std::vector<float> out(static_cast<std::size_t>(h.samples - first), 0.0F);
    read_samples(f.get(), out.data(), out.size());  // what the file does not hold yet stays 0.0
    return out;
}

Result<std::vector<float>> read_wav_all(const std::filesystem::path& path) {
    auto opened = open_mono16k(path);
    if (!opened) return fail(opened.error());
    auto& [f, h] = *opened;
    auto on_disk = samples_on_disk(f.get(), h, path);
    if (!on_disk) return fail(on_disk.error());
    if (std::fseek(f.get(), static_cast<long>(h.data_offset), SEEK_SET) != 0)
        return fail(io_error(path, errno));
    std::vector<float> out(static_cast<std::size_t>(std::min(h.samples, *on_disk)));
    // A read that stops early must not leave zeros at the end, so the vector shrinks to the
    // samples delivered.
    out.resize(read_samples(f.get(), out.data(), out.size()));
    return out;
}

}  // namespace corvanta::pipeline::asr

/*
 * Turns the newest samples of a track into a loudness figure or a silence verdict. Both functions
 * fetch a fixed number of bytes through read_tail and decode them with sample_at; no state is kept
 * between calls.
 */
#include "audio/wav/wav_levels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace corvanta::audio {
namespace {

constexpr std::size_t kLevelBytes = 9600;     // 4,800 samples, 0.3 s at 16 kHz
constexpr std::size_t kSilenceBytes = 32000;  // 16,000 samples, 1 s

// The last `n` bytes of a file that its writer keeps open and growing; none when shorter or unreadable.
std::optional<std::vector<unsigned char>> read_tail(const std::filesystem::path& path, std::size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<unsigned char>> out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) >= n) {
        std::vector<unsigned char> buf(n);
        // The position is fixed from one size reading, so samples appended meanwhile do not shift
        // the window.
        const off_t at = st.st_size - static_cast<off_t>(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, buf.data() + got, n - got, at + static_cast<off_t>(got));
            // pread may return less than asked, hence the loop; an error or early end leaves the
            // result empty rather than partly filled.
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got == n) out = std::move(buf);
    }
    ::close(fd);
    return out;
}

std::int16_t sample_at(const std::vector<unsigned char>& bytes, std::size_t i) {
    // Joins low byte first whatever the host's byte order; the bytes FF FF give -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

}  // namespace

float wav_tail_level(const std::filesystem::path& wav) {
    auto tail = read_tail(wav, kLevelBytes);
    if (!tail) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < kLevelBytes / 2; ++i) {
        double x = sample_at(*tail, i) / 32768.0;
        sum += x * x;
    }
    const float rms = static_cast<float>(std::sqrt(sum / 4800.0));
    // The floor of 0.00001 (-100 dB) keeps log10 away from zero. An rms of 0.1 is -20 dB, and (-20
    // + 50) / 40 gives 0.75.
    const float level = (20.0f * std::log10(std::max(rms, 0.00001f)) + 50.0f) / 40.0f;
    return std::clamp(level, 0.0f, 1.0f);
}

bool is_digital_silence(const std::filesystem::path& wav) {
    auto tail = read_tail(wav, kSilenceBytes);
    if (!tail) return false;
    for (std::size_t i = 0; i < kSilenceBytes / 2; ++i) {
        // One sample of 3 or more in either direction settles the answer, so a sounding track
        // usually ends the scan early.
        if (std::abs(static_cast<int>(sample_at(*tail, i))) >= 3) return false;
    }
    return true;
}

}  // namespace corvanta::audio

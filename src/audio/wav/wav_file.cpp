/*
 * Writes and reads the track files: WAV with 16-bit mono PCM at the track rate. WavWriter gathers
 * samples in a small buffer and puts each block at the position its sample numbers give, while the
 * header at offset 0 is rewritten with the current sizes. The two readers go by the length of the
 * file rather than the sizes in the header, so they also work on a track that is still being
 * written. Errors from the system come back as results with the path in their text.
 */
#include "audio/wav/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <format>
#include <limits>
#include <system_error>

namespace corvanta::audio {
namespace {

// Small enough that the status levels, which read the file's last 0.3 s, see fresh audio.
constexpr std::size_t kBufferBytes = 4096;

Error io_error(std::string what, const std::filesystem::path& path, int err) {
    return Error(std::error_code(err, std::generic_category()).message(), ErrorKind::Io)
        .wrap(std::format("{} {}", what, path.string()));
}

void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v & 0xff);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Bytes are stored lowest first by shifting, as WAV requires, whatever the byte order of the
// machine.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

// WAV sizes have 32 bits; past 4 GiB the field stays at its maximum instead of wrapping round to a
// small size.
std::uint32_t saturate_u32(std::uint64_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    // pread may return fewer bytes than asked, so the rest is read in further rounds; zero means
    // the end of the file.
    while (size > 0) {
        ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct ReadFd {
    int fd = -1;
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::uint64_t> open_for_reading(const std::filesystem::path& path, ReadFd& file) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return fail(io_error("не удалось открыть", path, errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(io_error("не удалось прочитать", path, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::int16_t> decode(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(get_u16(&bytes[2 * i]));
    return out;
}

}  // namespace

// One second of track is 32,000 data bytes: the data size is then 32,000 and the RIFF size 32,036,
// as it leaves out the first 8 of the 44 header bytes. The format part states PCM, one channel,
// 32,000 bytes per second, 2 bytes per frame and 16 bits.
std::vector<std::uint8_t> wav_header(std::uint64_t data_bytes) {
    std::vector<std::uint8_t> h(kWavHeaderBytes);
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], saturate_u32(data_bytes + kWavHeaderBytes - 8));
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 1);
    put_u32(&h[24], kTrackRate);
    put_u32(&h[28], kTrackRate * 2);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], saturate_u32(data_bytes));
    return h;
}

WavWriter::WavWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kBufferBytes);
}

// The source is left with -1, so its destructor neither rewrites the header nor closes the
// descriptor.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      buffer_first_(other.buffer_first_),
      samples_(other.samples_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        close_quietly();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        buffer_ = std::move(other.buffer_);
        buffer_first_ = other.buffer_first_;
        samples_ = other.samples_;
    }
    return *this;
}

WavWriter::~WavWriter() { close_quietly(); }

// Errors are dropped, since a destructor or an assignment has nobody to give them to. After finish
// the descriptor is -1 and this does nothing.
void WavWriter::close_quietly() noexcept {
    if (fd_ < 0) return;
    (void)update_header();
    ::close(fd_);
    fd_ = -1;
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(io_error("не удалось создать", path, errno));
    WavWriter w(fd, path);
    auto header = wav_header(0);
    if (auto r = w.write_at(header.data(), header.size(), 0); !r) {
        ::close(std::exchange(w.fd_, -1));
        return fail(r.error());
    }
    return w;
}

// Writes at an explicit offset, so header rewrites and audio blocks need no shared file position.
// A zero return becomes EIO, or the loop could spin.
Result<> WavWriter::write_at(const void* data, std::size_t size, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error("не удалось записать", path_, errno));
        if (n == 0) return fail(io_error("не удалось записать", path_, EIO));
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<> WavWriter::flush_buffer() {
    if (buffer_.empty()) return {};
    // The buffer goes to its own place even when an earlier one was lost, so later audio keeps its time.
    auto r = write_at(buffer_.data(), buffer_.size(), kWavHeaderBytes + 2 * buffer_first_);
    // Emptied even after a failed write, so the buffer cannot grow; the lost block is not tried
    // again.
    buffer_.clear();
    buffer_first_ = samples_;
    return r;
}

Result<> WavWriter::write(std::int16_t sample) {
    if (fd_ < 0) return fail("файл дорожки закрыт");
    auto u = static_cast<std::uint16_t>(sample);
    buffer_.push_back(static_cast<std::uint8_t>(u & 0xff));
    buffer_.push_back(static_cast<std::uint8_t>(u >> 8));
    ++samples_;
    // 4096 bytes are 2048 samples, 0.128 s of track.
    if (buffer_.size() >= kBufferBytes) return flush_buffer();
    return {};
}

Result<> WavWriter::update_header() {
    if (fd_ < 0) return fail("файл дорожки закрыт");
    // Audio goes out before the header that counts it. The header is written even when the flush
    // failed, and the first error is the one returned.
    auto flushed = flush_buffer();
    auto header = wav_header(2 * samples_);
    auto written = write_at(header.data(), header.size(), 0);
    if (!flushed) return flushed;
    return written;
}

Result<> WavWriter::finish() {
    if (fd_ < 0) return fail("файл дорожки закрыт");
    auto r = update_header();
    // The descriptor is cleared before the result is known, so it is not closed twice. An error of
    // close is returned only when the header update succeeded.
    if (::close(std::exchange(fd_, -1)) != 0 && r) return fail(io_error("не удалось закрыть", path_, errno));
    return r;
}

Result<std::vector<std::int16_t>> read_track_tail(const std::filesystem::path& path, std::size_t count) {
    ReadFd file;
    auto size = open_for_reading(path, file);
    if (!size) return fail(size.error());
    const std::uint64_t want = 2 * static_cast<std::uint64_t>(count);
    // A torn last write can leave half a sample at the end; reading from there would pair the bytes
    // of neighbouring samples.
    const std::uint64_t end = *size < kWavHeaderBytes ? *size : *size - (*size - kWavHeaderBytes) % 2;
    if (end < kWavHeaderBytes + want) return fail(std::format("в {} меньше {} сэмплов", path.string(), count));
    std::vector<std::uint8_t> bytes(want);
    if (!read_exact(file.fd, bytes.data(), bytes.size(), end - want))
        return fail(io_error("не удалось прочитать", path, errno ? errno : EIO));
    return decode(bytes);
}

Result<std::vector<std::int16_t>> read_track_samples(const std::filesystem::path& path, std::uint64_t offset) {
    ReadFd file;
    auto size = open_for_reading(path, file);
    if (!size) return fail(size.error());
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    if (*size < kWavHeaderBytes || !read_exact(file.fd, h.data(), h.size(), 0) || std::memcmp(&h[0], "RIFF", 4) != 0 ||
        std::memcmp(&h[8], "WAVEfmt ", 8) != 0 || get_u16(&h[20]) != 1 || get_u16(&h[22]) != 1 ||
        get_u32(&h[24]) != kTrackRate || get_u16(&h[34]) != 16 || std::memcmp(&h[36], "data", 4) != 0)
        return fail(std::format("{} не является файлом дорожки", path.string()), ErrorKind::Io);
    const std::uint64_t available = (*size - kWavHeaderBytes) / 2;
    // Reading at or past the end gives an empty list, not an error: with 10 samples present,
    // offset 10 yields nothing and offset 4 yields six.
    if (offset >= available) return std::vector<std::int16_t>{};
    std::vector<std::uint8_t> bytes(2 * (available - offset));
    if (!read_exact(file.fd, bytes.data(), bytes.size(), kWavHeaderBytes + 2 * offset))
        return fail(io_error("не удалось прочитать", path, errno ? errno : EIO));
    return decode(bytes);
}

}  // namespace corvanta::audio

/*
 * Gives the audio tests a folder that disappears with its owner, and checks on track files that
 * read the raw bytes instead of trusting the writer. header_lengths takes the two size fields out
 * of file_bytes, and expect_finished_track compares them with the file's size and the expected
 * sample count.
 */
#pragma once
// Small helpers shared by the audio tests: a temporary folder and a look inside track files.

#include "audio/wav/wav_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace corvanta::audio::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("corvanta-audio-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    // The error code overload keeps a failed removal from throwing out of a destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct WavLengths {
    std::uint32_t riff = 0;
    std::uint32_t data = 0;
};

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline WavLengths header_lengths(const std::filesystem::path& p) {
    auto b = file_bytes(p);
    // A file too short for a header gives zero lengths, so the reads at offsets 4 and 40 stay in
    // bounds.
    if (b.size() < kWavHeaderBytes) return {};
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    };
    return {u32(4), u32(40)};
}

// A finished track: its header covers exactly the samples in the file.
inline void expect_finished_track(const std::filesystem::path& p, std::uint64_t samples) {
    const auto size = std::filesystem::file_size(p);
    EXPECT_EQ(size, kWavHeaderBytes + 2 * samples) << p;
    auto len = header_lengths(p);
    EXPECT_EQ(len.data, 2 * samples) << p;
    // The RIFF size leaves out its own field and the tag before it, 8 bytes together.
    EXPECT_EQ(len.riff, size - 8) << p;
}

// Whether a file descriptor of this process is open on `p` (a writer still holding its file).
inline bool held_open(const std::filesystem::path& p) {
    std::error_code ec;
    // The links under /proc hold resolved absolute paths, so a relative or symlinked path would
    // not match them as given.
    const auto want = std::filesystem::weakly_canonical(p, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == want) return true;
    }
    return false;
}

inline std::vector<std::int16_t> track_samples(const std::filesystem::path& p) {
    auto s = read_track_samples(p, 0);
    // ASSERT_TRUE needs a function returning void, so a failed read is recorded here and the
    // caller goes on with no samples.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain());
    return s ? *s : std::vector<std::int16_t>{};
}

}  // namespace corvanta::audio::testing

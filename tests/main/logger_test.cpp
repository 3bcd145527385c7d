/*
 * Checks how the log is rotated, where it is opened and how its level filter is read. The rotation
 * and sink tests work on real files in a temporary folder that is emptied before use and removed
 * afterwards. write_sized gives a file its length and a short word at its start, and head_of reads
 * that word back, so after a move or a reopening the test can tell which file it is looking at.
 * The filter test is a plain table and touches no disk.
 */
#include "main/logger.h"

#include <spdlog/sinks/basic_file_sink.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvanta::shell {
namespace {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("corvanta-logger-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The name holds only the seed and the test name, so each case of a loop gets the same
        // path again; whatever is left there has to go first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing a filesystem error, which
        // must not escape a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The inner block closes the stream before the resize, so the head is already written and the size
// set last is final. Bytes past the head read as zeros; a size below its length would cut it.
void write_sized(const fs::path& p, std::uintmax_t size, std::string_view head) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << head;
    }
    fs::resize_file(p, size);  // sparse: cheap even for 20 MB
}

std::string head_of(const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    // A file shorter than n gives a shorter string, not one padded with zero bytes.
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

TEST(LogRotation, OnlyALogOverTwentyMillionBytesIsMoved) {
    struct Case {
        std::string_view name;
        std::uintmax_t size;
        bool rotated;
    };
    const Case cases[] = {
        {"small", 10, false},
        {"exactly the limit", 20'000'000, false},
        {"one byte over", 20'000'001, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_sized(dir.path / "app.log", c.size, "current");
        write_sized(dir.path / "app.old.log", 5, "older");
        rotate_log(dir.path);
        if (c.rotated) {
            EXPECT_FALSE(fs::exists(dir.path / "app.log")) << c.name;
            EXPECT_EQ(fs::file_size(dir.path / "app.old.log"), c.size) << c.name;  // the older one replaced
            EXPECT_EQ(head_of(dir.path / "app.old.log", 7), "current") << c.name;
        } else {
            EXPECT_EQ(fs::file_size(dir.path / "app.log"), c.size) << c.name;
            EXPECT_EQ(head_of(dir.path / "app.old.log", 5), "older") << c.name;
        }
    }
}

TEST(LogRotation, NoLogIsNothingToDo) {
    TempDir dir;
    rotate_log(dir.path);
    EXPECT_FALSE(fs::exists(dir.path / "app.old.log"));
}

TEST(LogSinks, AppendsToAppLogAndFallsBackToTheErrorStream) {
    TempDir dir;
    // The logs folder is made with its parents, and an existing log is appended to.
    fs::path logs = dir.path / "corvanta-ai" / "logs";
    auto sinks = open_log_sinks(logs, std::nullopt);
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::basic_file_sink_mt>(sinks[0]), nullptr);
    // Letting go of the sinks closes the log before the test overwrites it.
    sinks.clear();
    write_sized(logs / "app.log", 4, "keep");
    sinks = open_log_sinks(logs, std::nullopt);
    sinks.clear();
    // Opening with truncation would have emptied the file, and head_of would return an empty
    // string.
    EXPECT_EQ(head_of(logs / "app.log", 4), "keep");

    // A file where the folder should be, or no folder at all: the standard error stream.
    write_sized(dir.path / "blocked", 1, "x");
    for (const auto& where : {std::optional<fs::path>(dir.path / "blocked" / "logs"), std::optional<fs::path>()}) {
        auto fallback = open_log_sinks(where, "never");
        ASSERT_EQ(fallback.size(), 1u);
        EXPECT_EQ(std::dynamic_pointer_cast<spdlog::sinks::basic_file_sink_mt>(fallback[0]), nullptr);
    }
}

TEST(LogFilter, PlainLevelNamesElseInfo) {
    struct Case {
        std::optional<std::string_view> filter;
        spdlog::level::level_enum want;
    };
    // WARN shows that case does not matter. An absent, empty or unknown filter gives info, and so
    // does corvanta=debug: its level part is not picked out.
    const Case cases[] = {
        {std::nullopt, spdlog::level::info}, {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"WARN", spdlog::level::warn},       {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"debug", spdlog::level::debug},     {"trace", spdlog::level::trace}, {"off", spdlog::level::off},
        {"", spdlog::level::info},           {"loud", spdlog::level::info},   {"corvanta=debug", spdlog::level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter(c.filter), c.want) << (c.filter ? *c.filter : "(none)");
}

}  // namespace
}  // namespace corvanta::shell

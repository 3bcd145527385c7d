// The record files of a recording folder and the pending list: record file writes and their failure modes.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "../support/log_capture.h"
#include "records/file_io.h"
#include "records/folder_records.h"
#include "test_util.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using records::Meta;
using records::Stage;

// The length is fixed apart from the stage: 119 bytes plus its name, so an eight-letter stage such
// as "recorded" gives 127 bytes on one line. The columns in the expected error texts below are
// counted from this, so changing a field here shifts them.
std::string meta_text(std::string_view stage) {
    return std::string(R"({"client_id":"c","started_at":"2024-05-01T10:00:00Z","stopped_at":"2024-05-01T10:00:00Z",)") +
           R"("has_system":false,"stage":")" + std::string(stage) + "\"}";
}

class FolderRecords : public ::testing::Test {
protected:
    testing::ScratchDir scratch;
    // Declared after scratch because it takes its path from it; members are built in this order
    // and destroyed in reverse.
    testing::EnvVar data{"XDG_DATA_HOME", scratch.path().string()};
    // This must match the place the program derives from XDG_DATA_HOME, or pending_recordings()
    // would look elsewhere. Nothing here creates the folder; only folder() does, parents included.
    fs::path dir = scratch.path() / "corvanta-ai" / "recordings";

    // nullopt leaves the folder without a meta.json, while an empty string writes an empty file.
    // The two cases differ: the first is skipped silently, the second gets a warning.
    fs::path folder(const std::string& name, std::optional<std::string> meta) {
        fs::path f = dir / name;
        fs::create_directories(f);
        if (meta) testing::spit(f / "meta.json", *meta);
        return f;
    }
};

TEST_F(FolderRecords, NoRecordingsFolderMeansNothingPending) { EXPECT_TRUE(records::pending_recordings().empty()); }

TEST_F(FolderRecords, PendingAreTheReadableUnfinishedOnes) {
    // Listed in name order, since the result is sorted before the comparison. The letter prefixes
    // keep that order obvious when a case is added.
    std::vector<fs::path> want = {
        folder("a-recording", meta_text("recording")),
        folder("b-recorded", meta_text("recorded")),
        folder("c-transcribed", meta_text("transcribed")),
        folder("d-line-feed-after", meta_text("recorded") + "\n"),
    };
    // Reads without error but is finished, so it is neither pending nor warned about.
    folder("e-uploaded", meta_text("uploaded"));
    folder("f-no-meta", std::nullopt);
    folder("g-empty-meta", "");
    folder("h-broken-meta", "{\"client_id\":");
    folder("i-unknown-stage", meta_text("Uploaded"));
    folder("j-text-after", meta_text("recorded") + "x");
    folder("k-meta-is-a-folder", std::nullopt);
    fs::create_directories(dir / "k-meta-is-a-folder" / "meta.json");
    // Neither a pipe nor an endless device may stall the walk.
    folder("l-meta-is-a-fifo", std::nullopt);
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo((dir / "l-meta-is-a-fifo" / "meta.json").c_str(), 0600), 0);
    folder("m-meta-is-a-device", std::nullopt);
    fs::create_symlink("/dev/zero", dir / "m-meta-is-a-device" / "meta.json");
    testing::spit(dir / "stray.json", meta_text("recorded"));

    test::LogCapture logs;
    auto got = records::pending_recordings();
    // Directory iteration has no defined order.
    std::ranges::sort(got);
    EXPECT_EQ(got, want);

    // Each folder whose meta.json is there but does not read is named once, with the reader's words;
    // a folder without meta.json (discarded) and a stray file are no recordings and stay silent.
    auto line = [&](const char* name, const char* why) {
        // The text says that the recording will not be sent because its meta.json does not read,
        // followed by the reason.
        return "Запись " + (dir / name).string() + " не будет отправлена: meta.json не читается: " + why;
    };
    // Column 126 is the closing quote of "Uploaded", where the whole name is known; column 128 is
    // the "x" right after the 127-byte document.
    std::vector<std::string> want_warns = {
        line("g-empty-meta", "EOF while parsing a value at line 1 column 0"),
        line("h-broken-meta", "EOF while parsing a value at line 1 column 13"),
        line("i-unknown-stage", "unknown variant `Uploaded`, expected one of `recording`, `recorded`, `transcribed`, `uploaded` at line 1 column 126"),
        line("j-text-after", "trailing characters at line 1 column 128"),
        line("k-meta-is-a-folder", "Is a directory (os error 21)"),
        line("l-meta-is-a-fifo", "Invalid argument (os error 22)"),
        line("m-meta-is-a-device", "Invalid argument (os error 22)"),
    };
    auto warns = logs.texts("corvanta_desktop", spdlog::level::warn);
    std::ranges::sort(warns);
    EXPECT_EQ(warns, want_warns);
    (void)records::pending_recordings();  // the list is built again later: no second line
    // The capture still holds the first walk's lines, so an unchanged count means the second walk
    // added none.
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::warn).size(), want_warns.size());
}

TEST_F(FolderRecords, MetaRoundTripsAndReadErrorsPassThrough) {
    fs::path f = folder("r", std::nullopt);
    auto missing = records::read_meta(f);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // Io marks a file that could not be read, Json one whose content was refused; the message
    // itself carries no path.
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

    Meta m = Meta::fresh("r", records::Timestamp{1700000000, 5000});
    ASSERT_TRUE(records::write_meta(f, m));
    auto back = records::read_meta(f);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    EXPECT_FALSE(fs::exists(f / "meta.json.tmp"));

    testing::spit(f / "meta.json", meta_text("recorded") + " x");
    auto bad = records::read_meta(f);
    ASSERT_FALSE(bad);
    // The document takes 127 bytes and the space is column 128, so the stray "x" is at 129.
    EXPECT_EQ(bad.error().message(), "trailing characters at line 1 column 129");
    EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
}

TEST_F(FolderRecords, WriteIntoMissingFolderFailsAndCreatesNothing) {
    // Even the parent is absent, as folder() was not called. A write must not bring a removed
    // recording folder back.
    fs::path f = dir / "gone";
    auto r = records::write_meta(f, Meta::fresh("gone", records::Timestamp{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(records::write_live_state(f, {}));
    EXPECT_FALSE(fs::exists(f));
}

TEST_F(FolderRecords, LeftoverTempFileIsIgnoredAndTruncated) {
    fs::path f = folder("t", meta_text("recorded"));
    // Longer than the new record on purpose: without truncation the leftover "z" bytes would
    // follow the JSON and the read below would fail on trailing characters.
    testing::spit(f / "meta.json.tmp", std::string(5000, 'z'));
    auto m = records::read_meta(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->stage, Stage::Recorded);
    m->stage = Stage::Uploaded;
    ASSERT_TRUE(records::write_meta(f, *m));
    EXPECT_EQ(records::read_meta(f)->stage, Stage::Uploaded);
    EXPECT_FALSE(fs::exists(f / "meta.json.tmp"));
}

TEST_F(FolderRecords, UnwritableInstantKeepsTheOldMeta) {
    fs::path f = folder("u", meta_text("recorded"));
    Meta m = Meta::fresh("u", records::Timestamp{300000000000, 0});
    // The refusal has to come before the existing file is touched, which the byte-for-byte
    // comparison below checks.
    EXPECT_FALSE(records::write_meta(f, m));
    EXPECT_EQ(testing::slurp(f / "meta.json"), meta_text("recorded"));
}

TEST_F(FolderRecords, FailedTempWriteLeavesOldRecordIntact) {
    fs::path f = folder("v", meta_text("recorded"));
    // The temporary file cannot be created: its name is taken by a folder.
    fs::create_directories(f / "meta.json.tmp");
    Meta m = Meta::fresh("v", records::Timestamp{});
    auto r = records::write_meta(f, m);
    ASSERT_FALSE(r);
    // Opening a folder for writing gives this error, and it reaches the caller unchanged.
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(testing::slurp(f / "meta.json"), meta_text("recorded"));
}

TEST_F(FolderRecords, WriteCutShortByFullDiskLeavesOldRecordIntact) {
    fs::path f = folder("w", std::nullopt);
    fs::path target = f / "live.json";
    testing::spit(target, "old record");
    // A child process with a tiny file-size limit stands in for a full disk.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process when a write passes the limit; ignored, the
        // write fails with EFBIG instead, which is error 27.
        std::signal(SIGXFSZ, SIG_IGN);
        // Of the 4096 bytes at most 64 fit, so the writer first gets a short write and meets the
        // error only when it goes on with the rest.
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The child reports through its exit code, because failed expectations in it would not
        // reach the parent. It leaves by _exit so that the fixture's destructors do not run on the
        // scratch folder the parent still uses.
        auto r = records::write_file_atomic(target, std::string(4096, 'n'));
        ::_exit(!r && r.error().message() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, in which case the exit code below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::slurp(target), "old record");
    EXPECT_FALSE(fs::exists(fs::path(target) += ".tmp"));  // no cut-off leftover beside it
}

TEST_F(FolderRecords, LiveStateReadsAsNoneForEveryFault) {
    fs::path f = folder("l", std::nullopt);
    EXPECT_EQ(records::read_live_state(f), std::nullopt);
    // In turn: an empty file, a cut-off object, valid JSON of the wrong shape, and an object with
    // text after it.
    for (const char* bad : {"", "{", "[]", "{\"offsets\":[0,0],\"next_seq\":0,\"marks_sent\":0,\"finished\":false} x"}) {
        testing::spit(f / "live.json", bad);
        EXPECT_EQ(records::read_live_state(f), std::nullopt) << bad;
    }
    // Neighbouring numbers differ, so swapped fields would show in the comparison.
    records::State s{"meet", {16000, 32000}, 3, 2, false};
    ASSERT_TRUE(records::write_live_state(f, s));
    EXPECT_EQ(records::read_live_state(f), s);
    // The indented form ends at the brace, with no line feed after it.
    EXPECT_TRUE(testing::slurp(f / "live.json").ends_with("\n}"));
}

// Only a missing file and one that holds no live state are "none" to the open of a live session: one
// that is there but cannot be read now must not be taken for a missing one.
TEST_F(FolderRecords, LoadingLiveStateTellsAnUnreadableFileFromAMissingOne) {
    fs::path f = folder("l", std::nullopt);
    auto missing = records::load_live_state(f);
    // Two layers: the outer result fails only when the file cannot be read, and the inner optional
    // is empty when it is missing or holds no live state.
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    testing::spit(f / "live.json", "{");
    auto broken = records::load_live_state(f);
    ASSERT_TRUE(broken);
    EXPECT_EQ(*broken, std::nullopt);
    fs::remove(f / "live.json");
    // The old file has to go first, as a link cannot replace an existing name. Reading through the
    // link then reaches a folder, so the name exists but its content cannot be had.
    fs::create_directory_symlink(dir, f / "live.json");
    auto unreadable = records::load_live_state(f);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().chain(), "Is a directory (os error 21)");
    // The simpler reader folds this same fault into "none", so a caller that must tell the cases
    // apart needs load_live_state.
    EXPECT_EQ(records::read_live_state(f), std::nullopt);
}

}  // namespace
}  // namespace corvanta

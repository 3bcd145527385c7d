// The recording folder's owner: names, creation, the discard mark and the folder lock.

#include <gtest/gtest.h>

#include "records/folder_records.h"
#include "records/recording_folder.h"
#include "../support/log_capture.h"
#include "test_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using records::FolderLock;
using records::RecordingFolder;

TEST(RecordingFolderTest, CreateMakesTheParentsAndNamesTheFiles) {
    testing::ScratchDir scratch;
    auto f = RecordingFolder::create(scratch.path() / "a" / "recordings", "0123abcd");
    ASSERT_TRUE(f);
    EXPECT_TRUE(fs::is_directory(f->path()));
    EXPECT_EQ(f->path(), scratch.path() / "a" / "recordings" / "0123abcd");
    EXPECT_EQ(f->meta_json(), f->path() / "meta.json");
    // The number is padded to six digits, so sorting by name gives number order up to 999999.
    EXPECT_EQ(f->chunk_file(3), f->path() / "chunks" / "000003.json");
    EXPECT_EQ(f->side_files()[0], f->mic_wav());
    // The order of side_files is pinned at both of these positions; reordering the list breaks the
    // test.
    EXPECT_EQ(f->side_files()[5], f->room_txt());

    testing::spit(scratch.path() / "file", "x");
    // A regular file cannot hold a folder, so creation below it has to fail.
    auto blocked = RecordingFolder::create(scratch.path() / "file", "0123abcd");
    ASSERT_FALSE(blocked);
    // Pins the context and the full target path at the front of the chain and leaves the text
    // after them open.
    EXPECT_TRUE(blocked.error().chain().starts_with("папка записи " + (scratch.path() / "file" / "0123abcd").string()))
        << blocked.error().chain();
}

TEST(RecordingFolderTest, ADiscardedFolderIsNoLongerPending) {
    testing::ScratchDir scratch;
    auto f = RecordingFolder::create(scratch.path(), "r");
    ASSERT_TRUE(f);
    ASSERT_TRUE(records::write_meta(f->path(), records::Meta::fresh("r", records::Timestamp{})));
    // Seeing the folder listed first shows that the empty list later comes from mark_discarded and
    // not from a record that did not count.
    ASSERT_EQ(records::pending_recordings_in(scratch.path()).size(), 1u);
    ASSERT_TRUE(f->mark_discarded());
    EXPECT_FALSE(fs::exists(f->meta_json()));
    EXPECT_TRUE(records::pending_recordings_in(scratch.path()).empty());
    EXPECT_TRUE(f->mark_discarded());  // already gone counts as done
    // A missing meta.json is accepted, but a missing folder is an error.
    EXPECT_FALSE(RecordingFolder(scratch.path() / "missing").mark_discarded());
}

TEST(FolderLockTest, OneHolderAtATime) {
    testing::ScratchDir scratch;
    // Three outcomes are possible: an error, a success without a lock when somebody else holds it,
    // and a success with the lock. Hence the double check on the next line.
    auto first = FolderLock::try_take(scratch.path());
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->folder(), scratch.path());

    auto second = FolderLock::try_take(scratch.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value()) << "a second descriptor of the same process must not get it";

    // Moving keeps the one lock; only the last owner's end frees it.
    FolderLock moved = std::move(**first);
    // Destroys the moved-from object, which must not release the lock that moved now owns.
    first->reset();
    EXPECT_FALSE(FolderLock::try_take(scratch.path())->has_value());
    {
        FolderLock gone = std::move(moved);
    }
    EXPECT_TRUE(FolderLock::try_take(scratch.path())->has_value());

    // A folder that is not there must come back as an error, not as a lock held elsewhere.
    auto missing = FolderLock::try_take(scratch.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// NFS, and SMB since Linux 5.5, emulate flock with byte-range locks, which refuse an exclusive lock on
// a folder opened read-only (EBADF); other file systems have no locks at all. Such a folder is taken
// with no lock between processes, said once; a busy folder stays busy and other failures stay errors.
int injected_errno = 0;

TEST(FolderLockTest, AFileSystemWithoutLocksGivesALockForThisProcessOnly) {
    struct Case {
        const char* name;
        int err;
        enum { Taken, Busy, Failed } want;
    };
    const Case cases[] = {
        {"emulated flock on a read-only descriptor", EBADF, Case::Taken},
        {"no lock records left", ENOLCK, Case::Taken},
        {"not supported", EOPNOTSUPP, Case::Taken},
        {"not supported (ENOTSUP)", ENOTSUP, Case::Taken},
        {"no such call", ENOSYS, Case::Taken},
        {"held elsewhere", EWOULDBLOCK, Case::Busy},
        {"an input/output error", EIO, Case::Failed},
    };
    testing::ScratchDir scratch;
    test::LogCapture logs;
    const records::LockCall before = records::replace_lock_call([](int, int) {
        errno = injected_errno;
        return -1;
    });
    for (const Case& c : cases) {
        injected_errno = c.err;
        auto got = FolderLock::try_take(scratch.path());
        switch (c.want) {
            case Case::Taken:
                ASSERT_TRUE(got && got->has_value()) << c.name;
                EXPECT_FALSE((*got)->between_processes()) << c.name;
                EXPECT_EQ((*got)->folder(), scratch.path()) << c.name;
                break;
            case Case::Busy:
                ASSERT_TRUE(got) << c.name;
                EXPECT_FALSE(got->has_value()) << c.name;
                break;
            case Case::Failed:
                ASSERT_FALSE(got) << c.name;
                EXPECT_EQ(got.error().chain(), "Input/output error (os error 5)") << c.name;
                break;
        }
    }
    records::replace_lock_call(before);
    const auto warns = logs.texts("corvanta_desktop", spdlog::level::warn);
    ASSERT_EQ(warns.size(), 1u) << "said once, not at every take";
    EXPECT_EQ(warns[0], "Папку записи " + scratch.path().string() +
                            " не заблокировать (Bad file descriptor (os error 9)): другие копии программы её не "
                            "увидят занятой, защита только внутри программы");

    // The real lock is back: a folder that locks is locked between processes again.
    auto real = FolderLock::try_take(scratch.path());
    ASSERT_TRUE(real && real->has_value());
    EXPECT_TRUE((*real)->between_processes());
}

TEST(FolderLockTest, AProgramStartedMeanwhileDoesNotKeepTheLock) {
    testing::ScratchDir scratch;
    auto lock = FolderLock::try_take(scratch.path());
    ASSERT_TRUE(lock && lock->has_value());
    // A child that execs keeps no descriptor of ours: once we let go, the folder is free at once.
    int exec_seen[2];
    // Both ends close on exec, which turns the pipe into a signal that the child has got past its
    // exec.
    ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
    // The child inherits a copy of the lock's descriptor. A flock belongs to the open file
    // description both copies share, so closing ours would not free it while the child's copy
    // stayed open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(exec_seen[1]);
    char c;
    // The parent's own write end had to be closed first, or this read would wait forever.
    EXPECT_EQ(::read(exec_seen[0], &c, 1), 0);  // end of file: the child's exec closed its copy
    ::close(exec_seen[0]);
    lock->reset();
    const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    // With LOCK_NB a lock still held fails at once instead of waiting for the sleeping child to
    // end.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    ::kill(child, SIGKILL);
    // The killed child stays a zombie until waitpid collects its status.
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace corvanta

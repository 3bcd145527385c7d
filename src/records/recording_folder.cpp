#include "records/recording_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <format>
#include <system_error>

#include "core/log.h"
#include "records/file_io.h"

namespace corvanta::records {
namespace fs = std::filesystem;

Result<RecordingFolder> RecordingFolder::create(const fs::path& recordings, std::string_view client_id) {
    fs::path dir = recordings / client_id;
    std::error_code ec;
    // A directory that already exists is no error, so creating the same recording twice succeeds.
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).wrap("папка записи " + dir.string()));
    return RecordingFolder(std::move(dir));
}

// Zero-padded so that names sort by number: 7 gives 000007.json, while 1234567 keeps its seven
// digits.
fs::path RecordingFolder::chunk_file(std::uint32_t seq) const { return chunks_dir() / std::format("{:06}.json", seq); }

std::array<fs::path, 6> RecordingFolder::side_files() const {
    return {mic_wav(), system_wav(), speakers_jsonl(), roster_jsonl(), window_txt(), room_txt()};
}

Result<void> RecordingFolder::mark_discarded() const {
    if (::unlink(meta_json().c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
    // Removing a name changes the directory, not the file, so it is the directory that has to be
    // opened and flushed.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    const int rc = ::fsync(fd);
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(io_error(err));
    return {};
}

// Only computes the name, 000007.json to 000007.rejected; nothing is renamed on disk.
fs::path rejected_chunk_name(const fs::path& chunk) {
    fs::path out = chunk;
    out.replace_extension("rejected");
    return out;
}

namespace {

std::atomic<LockCall> lock_call{&::flock};
std::atomic<bool> unsupported_told{false};

}  // namespace

bool lock_unsupported(int err) noexcept {
    return err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS;
}

LockCall replace_lock_call(LockCall call) noexcept {
    unsupported_told.store(false);
    return lock_call.exchange(call);
}

int call_lock(int fd, int operation) noexcept {
    const LockCall call = lock_call.load();
    int rc;
    do {
        rc = call(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

Result<std::optional<FolderLock>> FolderLock::try_take(const fs::path& folder) {
    // O_CLOEXEC: a program started from here (a file manager, a browser) must not keep the lock.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    const int rc = call_lock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<FolderLock>();
        if (!lock_unsupported(err)) return std::unexpected(io_error(err));
        // A guard of our own must not stop a recording: go on without a lock between processes.
        if (!unsupported_told.exchange(true))
            log::get(log::kApp)->warn(
                "Папку записи {} не заблокировать ({}): другие копии программы её не увидят занятой, "
                "защита только внутри программы",
                folder.string(), io_error(err).chain());
        return std::optional<FolderLock>(FolderLock(-1, folder));
    }
    return std::optional<FolderLock>(FolderLock(fd, folder));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_), folder_(std::move(other.folder_)) {
    // Without this both objects would close the same descriptor number.
    other.fd_ = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the other is taken over; the self-check above
        // keeps an object from closing its own descriptor.
        release();
        fd_ = other.fd_;
        folder_ = std::move(other.folder_);
        other.fd_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the lock ends it
    fd_ = -1;
}

}  // namespace corvanta::records

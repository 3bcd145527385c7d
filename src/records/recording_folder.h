#pragma once
// One recording folder: the names of what it holds, its creation, the discard mark, and the
// exclusive lock that lets one run at a time work on it. Paths are computed, never cached.
// Thread-safe: RecordingFolder is a plain value; a FolderLock belongs to one owner at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace corvanta::records {

class RecordingFolder {
public:
    explicit RecordingFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // <recordings>/<client_id>, made with any missing parents; whoever starts a recording makes it
    // before the recorder starts, which makes no folder. Fails with the file system's error under the
    // context "папка записи <path>".
    static Result<RecordingFolder> create(const std::filesystem::path& recordings, std::string_view client_id);

    const std::filesystem::path& path() const noexcept { return dir_; }
    std::filesystem::path mic_wav() const { return dir_ / "mic.wav"; }
    std::filesystem::path system_wav() const { return dir_ / "system.wav"; }
    std::filesystem::path meta_json() const { return dir_ / "meta.json"; }
    std::filesystem::path live_json() const { return dir_ / "live.json"; }
    std::filesystem::path window_txt() const { return dir_ / "window.txt"; }
    std::filesystem::path room_txt() const { return dir_ / "room.txt"; }
    std::filesystem::path speakers_jsonl() const { return dir_ / "speakers.jsonl"; }
    std::filesystem::path roster_jsonl() const { return dir_ / "roster.jsonl"; }
    std::filesystem::path transcript_json() const { return dir_ / "transcript.json"; }
    std::filesystem::path chunks_dir() const { return dir_ / "chunks"; }
    // chunks/<seq, at least six digits>.json
    std::filesystem::path chunk_file(std::uint32_t seq) const;
    // The files deleted after an upload when the audio is not kept, in the order they go.
    std::array<std::filesystem::path, 6> side_files() const;

    // Removes meta.json and flushes the folder, so that no resend and no live step picks the
    // recording up again, even after a crash. A meta.json already gone counts as done.
    Result<void> mark_discarded() const;

private:
    std::filesystem::path dir_;
};

// The name a refused chunk file keeps: its number with the extension "rejected".
std::filesystem::path rejected_chunk_name(const std::filesystem::path& chunk);

// An exclusive flock on a recording folder, held on a descriptor of the folder itself: nothing is
// written to disk and the lock dies with its process. A running recording holds one from its start
// to the end of its finishing; every other run tries the lock on a descriptor of its own and leaves
// a busy folder alone. Move-only; letting it go unlocks.
// Where the file system has no flock of its own (NFS and SMB emulate it with byte-range locks, which
// refuse an exclusive lock on a folder opened read-only; some have no locks at all) the take still
// succeeds, with a lock that keeps out nothing beyond this process: the first such take logs a warn
// line, and the list of folders being finished is the only guard then.
class FolderLock {
public:
    // Without waiting: none when another descriptor (in this or another process) holds the lock; an
    // error (kind Io) when the folder cannot be opened or the lock fails for another reason.
    static Result<std::optional<FolderLock>> try_take(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // False where the file system gave no lock: other processes are not kept out.
    bool between_processes() const noexcept { return fd_ >= 0; }

private:
    FolderLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
    void release() noexcept;
    int fd_ = -1;
    std::filesystem::path folder_;
};

// Whether a failed flock means the file system has no such locks (rather than a busy or broken folder).
bool lock_unsupported(int err) noexcept;

// The call that takes the lock: flock(2), unless a test plays a file system without locks (the call
// sets errno on failure). Gives the previous call back; replacing it also lets the warn line about
// missing locks come once more. Thread-safe.
using LockCall = int (*)(int fd, int operation);
LockCall replace_lock_call(LockCall call) noexcept;
// The call in place on `fd`, again after EINTR; 0, or -1 with errno set.
int call_lock(int fd, int operation) noexcept;

}  // namespace corvanta::records

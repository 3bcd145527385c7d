#include "records/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvanta::records {
namespace fs = std::filesystem;
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result: a delayed write error can surface here.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void sync_folder(const fs::path& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Best effort: the rename is already done; this only makes it survive a power cut sooner.
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Error io_error(int err) {
    return Error(std::system_category().message(err) + " (os error " + std::to_string(err) + ")", ErrorKind::Io);
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

Result<std::string> read_file(const fs::path& path) {
    // O_NONBLOCK: a FIFO in a record file's place must not stall start-up waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    std::string out;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    // Devices and pipes could be read forever; folders fail on the read below with EISDIR.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(io_error(EINVAL));
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view text) {
    fs::path tmp = path;
    tmp += ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The content must be on disk before the rename makes it the record.
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
    if (fd.close() != 0) return std::unexpected(io_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(io_error(errno));
    sync_folder(path);
    return {};
}

}  // namespace corvanta::records

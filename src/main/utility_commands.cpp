/*
 * Does the work behind the commands for links, saved texts and the log, and turns a failure's
 * chain into text for the answer. Saving runs in a fixed order: the name becomes a stem, numbered
 * candidates are tried until one can be created exclusively, the bytes are written and synced, and
 * only then is the launcher asked to show the file. Nothing is remembered between calls; the file
 * system itself decides which names are taken.
 */
#include "main/utility_commands.h"

#include "core/utf8.h"
#include "diag/diagnostics.h"
#include "platform/known_folders.h"
#include "records/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <format>

namespace corvanta::shell {
namespace fs = std::filesystem;
namespace {

// Judges one ASCII byte; bytes from 0x80 up answer false, so the caller has to test U+0080 to
// U+009F itself.
bool reserved_in_names(unsigned char c) {
    switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return c < 0x20 || c == 0x7F;
    }
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(records::io_error(errno));
        }
        // write may take fewer bytes than offered, so the view moves past what went out and the
        // loop offers the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk may show only when the data reaches it; a file system without fsync is no failure.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return fail(records::io_error(errno));
    return {};
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
    // The loop relies on valid UTF-8: each step covers a whole character, and s[i + 1] exists when
    // n is 2.
    const std::string valid = lossy_utf8(text);
    const std::string_view s = valid;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        const auto c0 = static_cast<unsigned char>(s[i]);
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
        const bool c1 = n == 2 && c0 == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        if ((n == 1 && reserved_in_names(c0)) || c1) {
            out += ' ';
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string file_stem(std::string_view name) {
    std::string stem(utf8_prefix(trim_unicode_space(sanitize_file_name(name)), kFileStemChars));
    return stem.empty() ? std::string(kDefaultStem) : stem;
}

std::string candidate_name(std::string_view stem, std::uint64_t n) {
    const std::string suffix = n <= 1 ? std::string(".md") : std::format(" ({}).md", n);
    // For n = 2 the suffix " (2).md" takes 7 bytes and leaves 248 for the stem; 80 characters of
    // four bytes each would need 320.
    const std::size_t room = suffix.size() < kFileNameBytes ? kFileNameBytes - suffix.size() : 0;
    return std::string(utf8_prefix_bytes(stem, room)) + suffix;
}

Result<fs::path> save_new_file(const fs::path& folder, std::string_view name, std::string_view content) {
    const std::string stem = file_stem(name);
    for (std::uint64_t n = 1;;) {
        const fs::path path = folder / candidate_name(stem, n);
        // O_EXCL: taken only when no entry of that name exists (a dangling link counts as one).
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            // An interrupted open tries the same number again; only a taken name moves on to the
            // next.
            if (errno == EINTR) continue;
            if (errno == EEXIST) {
                ++n;
                continue;
            }
            return fail(records::io_error(errno));
        }
        auto written = write_all(fd, content);
        // A close error counts only when the writing succeeded, so the first failure is the one
        // reported.
        if (::close(fd) != 0 && written && errno != EINTR) written = fail(records::io_error(errno));
        if (!written) {
            ::unlink(path.c_str());
            return std::unexpected(std::move(written.error()));
        }
        return path;
    }
}

Answer<void> open_url(platform::Launcher& launcher, const std::string& url) {
    if (!platform::is_web_link(url)) return std::unexpected(std::string(kOnlyWebLinks));
    if (auto r = launcher.open_url(url); !r) return std::unexpected(r.error().chain());
    return {};
}

Answer<std::string> save_text(platform::Launcher& launcher, const std::string& name, const std::string& content) {
    const auto folder = platform::save_dir();
    if (!folder) return std::unexpected(std::string(kNoSaveFolder));
    auto path = save_new_file(*folder, name, content);
    if (!path) return std::unexpected(path.error().chain());
    (void)launcher.show_in_folder(*path);  // the file is saved; not being shown changes nothing
    return path->string();
}

Answer<std::int64_t> send_log(AppState& state, const std::string& note) {
    auto id = diag::upload_log(*state.api, note);
    if (!id) return std::unexpected(id.error().chain());
    return *id;
}

nlohmann::json list_windows() { return nlohmann::json::array(); }

bool screen_access(bool /*open_settings*/) { return true; }

}  // namespace corvanta::shell

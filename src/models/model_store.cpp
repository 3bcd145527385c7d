/*
 * Keeps the speech model file in place: answers whether it is there and downloads it when it is
 * not. ensure_model_with takes the process-wide lock, tries the sources in order with a new
 * Download for each, and renames the temporary file to its final name only after the digest
 * matches. Within a Download the stream's handlers fill one buffer, and flush passes each piece to
 * the file and the digest, so both see the same bytes. An error of kind Json marks a source that
 * delivered the wrong content.
 */
#include "models/model_store.h"

#include "api/http.h"
#include "core/log.h"
#include "platform/data_folders.h"
#include "settings/defaults.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <memory>
#include <optional>

namespace corvanta::models {

namespace {

// The file name is appended directly to each of these prefixes, so the trailing slash has to stay.
constexpr std::string_view kHubUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
constexpr std::string_view kMirrorUrl = "https://hf-mirror.com/ggerganov/whisper.cpp/resolve/main/";
constexpr std::string_view kServicePath = "/models/";

constexpr const char* kCorrupt = "модель скачалась повреждённой (контрольная сумма не совпала)";

// errno arrives as a value, so building the text cannot change the code being reported.
Error fs_error(const std::filesystem::path& path, std::string_view what, int err) {
    return Error(std::format("{} {}: {}", what, path.string(), std::strerror(err)), ErrorKind::Io);
}
Error fs_error(const std::filesystem::path& path, const std::error_code& ec) {
    return Error(std::format("{}: {}", path.string(), ec.message()), ErrorKind::Io);
}

struct FileCloser {
    // Serves the error paths, where the result of closing no longer matters; the success path
    // releases the file and checks fclose itself.
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Two lower-case digits per byte, 0xA5 giving "a5". The result is compared as text, so the
// configured digest must be lower-case too.
std::string hex(const unsigned char* p, unsigned n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Compares the size only; the digest is checked just once, while downloading. A missing file sets
// the error code and counts as absent.
bool present(const std::filesystem::path& path, std::uint64_t size) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return !ec && n == size;
}

// One source into the temporary file: the body streamed through one piece buffer into the file and
// the digest at once.
class Download {
public:
    Download(const DownloadConfig& config, const std::filesystem::path& part, const ProgressFn& progress)
        : config_(config), part_(part), progress_(progress) {}

    Result<void> run(const std::string& url) {
        api::StreamConfig sc;
        sc.connect_timeout = std::chrono::seconds(15);
        sc.read_timeout = std::chrono::seconds(60);
        sc.ca_file = config_.ca_file;

        api::StreamHandlers handlers;
        handlers.on_headers = [&](int, std::optional<std::uint64_t> length) {
            // The file is created when the headers arrive, so a connection that fails earlier
            // creates none. Without a length the configured size stands in.
            expected_ = length.value_or(config_.size);
            return open();
        };
        handlers.on_chunk = [&](std::span<const char> bytes) { return take(bytes); };

        auto got = api::stream_get(url, sc, handlers);
        if (!got) {
            // A handler's own failure, such as a full disk, says more than the transfer error that
            // follows from stopping, so it is looked at first.
            if (failure_) return fail(*failure_);
            if (got.error().kind() == ErrorKind::Status) return fail(got.error().wrap("скачивание модели"));
            return fail(got.error());
        }
        if (failure_) return fail(*failure_);
        if (!file_) return fail(Error("скачивание модели: ответ без тела"));
        // The last piece is usually shorter than kPieceSize and still sits in the buffer; it must
        // reach the file and the digest before either is finished.
        if (!flush()) return fail(*failure_);
        // fclose writes out what stdio still holds, so a full disk may show only here. release()
        // keeps the deleter from closing the file twice.
        if (std::fclose(file_.release()) != 0) return fail(fs_error(part_, "запись", errno));

        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned md_len = 0;
        if (EVP_DigestFinal_ex(digest_.get(), md, &md_len) != 1) return fail("SHA-256 не посчитался");
        // A body that ended too early is caught here as well, since no other step compares the
        // received length with the expected one.
        if (hex(md, md_len) != config_.sha256) return fail(Error(kCorrupt, ErrorKind::Json));
        return {};
    }

private:
    bool open() {
        file_.reset(std::fopen(part_.c_str(), "wb"));  // an old .part is emptied: never resumed
        if (!file_) return failed(fs_error(part_, "создание", errno));
        digest_.reset(EVP_MD_CTX_new());
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            return failed(Error("SHA-256 не запустился"));
        buffer_.reserve(kPieceSize);
        return true;
    }

    bool take(std::span<const char> bytes) {
        if (!file_) return false;
        // More than expected can never be the model: stop at once instead of filling the disk first.
        received_ += bytes.size();
        // The smaller limit holds: with a size of 120, an announced 100 stops the transfer at byte
        // 101, and an announced 150 stops it at byte 121.
        if (received_ > std::min(expected_, config_.size))
            return failed(Error(std::format("модель длиннее ожидаемых {} байт", std::min(expected_, config_.size)),
                                ErrorKind::Json));
        while (!bytes.empty()) {
            // With pieces of 8 and 6 bytes waiting, a chunk of 5 gives 2 to fill and flush the
            // piece, and the other 3 start the next one.
            const std::size_t n = std::min(bytes.size(), kPieceSize - buffer_.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            if (buffer_.size() == kPieceSize && !flush()) return false;
        }
        return true;
    }

    bool flush() {
        if (buffer_.empty()) return true;
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get()) != buffer_.size())
            return failed(fs_error(part_, "запись", errno));
        if (EVP_DigestUpdate(digest_.get(), buffer_.data(), buffer_.size()) != 1)
            return failed(Error("SHA-256 не посчитался"));
        written_ += buffer_.size();
        buffer_.clear();
        // Reports once more than a step has gathered since the last report: with a step of 10 and
        // pieces of 4, the first comes at 12.
        if (progress_ && written_ - reported_ > kProgressStep) {
            progress_(written_, expected_);
            reported_ = written_;
        }
        return true;
    }

    // Returns false so that a handler can record its reason and stop the transfer in one
    // statement.
    bool failed(Error e) {
        failure_ = std::move(e);
        return false;
    }

    // References, not copies: the configuration, path and callback must outlive the Download.
    const DownloadConfig& config_;
    const std::filesystem::path& part_;
    const ProgressFn& progress_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
    std::vector<char> buffer_;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t reported_ = 0;
    std::optional<Error> failure_;
};

}  // namespace

std::vector<std::string> default_model_sources() {
    return {std::string(kHubUrl) + std::string(kModelFileName), std::string(kMirrorUrl) + std::string(kModelFileName),
            std::string(settings::kDefaultServerUrl) + std::string(kServicePath) + std::string(kModelFileName)};
}

std::filesystem::path default_model_path() { return platform::models_dir() / kModelFileName; }

std::optional<std::uint64_t> expected_model_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto standard = std::filesystem::absolute(default_model_path(), ec);
    const auto given = std::filesystem::absolute(path, ec);
    // Compares the paths as text after removing "." and ".." parts; links are not resolved, and
    // the file need not exist.
    if (ec || standard.lexically_normal() != given.lexically_normal()) return std::nullopt;
    return kModelSize;
}

bool model_present() { return present(default_model_path(), kModelSize); }

std::mutex& model_download_lock() {
    static std::mutex lock;
    return lock;
}

bool delivered_wrong_file(const Error& e) { return e.kind() == ErrorKind::Json; }

void emit_model_done(const ProgressFn& progress) {
    if (progress) progress(kModelSize, kModelSize);
}

Result<std::filesystem::path> ensure_model(const ProgressFn& progress) {
    return ensure_model_with(DownloadConfig{}, progress);
}

Result<std::filesystem::path> ensure_model_silent() { return ensure_model_with(DownloadConfig{}, nullptr); }

Result<std::filesystem::path> ensure_model_with(const DownloadConfig& config, const ProgressFn& progress) {
    // Held for the whole download, so a second caller waits and then finds the file present. The
    // mutex is not recursive: a progress callback, or a caller already holding this lock, must not
    // come back in here.
    std::lock_guard hold(model_download_lock());
    if (present(config.path, config.size)) return config.path;

    std::error_code ec;
    std::filesystem::create_directories(config.path.parent_path(), ec);
    if (ec) return fail(fs_error(config.path.parent_path(), ec));

    std::filesystem::path part = config.path;
    // Staying in the same folder keeps the later rename within one file system, where it replaces
    // the target in one step.
    part.replace_extension(".part");

    const auto logger = log::get(log::kModels);
    std::vector<std::string> failures;
    bool refused_file = false;
    bool done = false;
    for (const std::string& url : config.sources) {
        Download d(config, part, progress);
        auto got = d.run(url);
        if (got) {
            done = true;
            break;
        }
        const std::string text = got.error().chain();
        logger->warn("Модель с {}: {} — пробую следующий адрес", url, text);
        failures.push_back(text);
        // One wrong delivery is enough to give the joined error the Json kind, even if the other
        // sources failed on the network.
        refused_file = refused_file || got.error().kind() == ErrorKind::Json;
        std::filesystem::remove(part, ec);
    }
    if (!done) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : " | ") + f;
        return fail(Error("не удалось скачать модель распознавания ни с одного адреса: " + joined,
                          refused_file ? ErrorKind::Json : ErrorKind::Message));
    }

    // Reached only with a closed file whose digest matched, so a partial download never gets the
    // final name. A file of the wrong size already there is replaced.
    std::filesystem::rename(part, config.path, ec);
    if (ec) return fail(fs_error(config.path, ec));
    // The periodic reports may stop short of the end, so the full size is reported once here.
    if (progress) progress(config.size, config.size);
    return config.path;
}

}  // namespace corvanta::models

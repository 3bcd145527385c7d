#include "diag/diagnostics.h"

#include "core/log.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "platform/system_info.h"
#include "records/datetime.h"
#include "platform/data_folders.h"
#include "records/file_io.h"
#include "records/recording_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>


#include <cctype>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <thread>

namespace corvanta::diag {
namespace {

namespace fs = std::filesystem;

// Matched as a prefix, so module targets such as corvanta_desktop::api pass too, while the
// sender's own target "diag" does not.
constexpr std::string_view kOwnTargets = "corvanta_desktop";
constexpr std::size_t kOldTail = 1'000'000;
constexpr std::size_t kLogTail = 2'000'000;

std::string now_text() { return records::format_rfc3339_utc_offset(records::Timestamp::now()); }

// The DiagLogger: the file sink comes before it in the logger's sinks, so it only queues.
class DiagLogger final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Stays null for info and lower levels, which are not queued. The sink has a null mutex
        // because EventQueue::push does its own locking.
        const char* level = nullptr;
        if (msg.level == spdlog::level::warn) level = "warn";
        if (msg.level == spdlog::level::err || msg.level == spdlog::level::critical) level = "error";
        if (!level) return;
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (!target.starts_with(kOwnTargets)) return;
        event_queue().push(level, first_chars(std::string_view(msg.payload.data(), msg.payload.size()), kMessageChars));
    }
    void flush_() override {}
};

// The last `max` bytes of a file and its whole length; an unreadable file reads as empty.
std::string file_tail(const fs::path& path, std::size_t max, std::uintmax_t* length = nullptr) {
    if (length) *length = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    if (length) *length = static_cast<std::uintmax_t>(size);
    // A file of 2,500,000 bytes with max 2,000,000 is read from offset 500,000, while `length`
    // still reports 2,500,000.
    const auto from = static_cast<std::streamoff>(static_cast<std::size_t>(size) > max ? size - static_cast<std::streamoff>(max) : 0);
    in.seekg(from);
    std::string out(static_cast<std::size_t>(size - from), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // A read may return fewer bytes than the size measured above; this drops the unused zero
    // bytes.
    out.resize(static_cast<std::size_t>(in.gcount()));
    // Something that opens but cannot be read (a folder in the file's place) counts as empty.
    if (out.empty() && length) *length = 0;
    return out;
}

std::terminate_handler g_previous_terminate = nullptr;

// Rethrowing the current exception is the way to reach its text. The message stays empty when the
// exception is not a std::exception or when terminate was called without one. The abort covers a
// previous handler that is absent or returns.
[[noreturn]] void on_terminate() {
    std::string message;
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            message = x.what();
        } catch (...) {
        }
    }
    // An uncaught exception carries no source position; name the place it surfaced.
    panic_hook("std::terminate:0", message);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_panic_hook() {
    static std::once_flag once;
    // Installing twice would store on_terminate as its own predecessor, and it would then call
    // itself without end.
    std::call_once(once, [] { g_previous_terminate = std::set_terminate(&on_terminate); });
}

}  // namespace

std::string os_name() { return platform::os_and_arch(); }

nlohmann::json ClientEvent::to_json() const {
    return nlohmann::json{{"at", at}, {"level", level}, {"message", message}};
}

// ---- queue ----

void EventQueue::push(std::string level, std::string message) {
    std::lock_guard lock(mutex_);
    // When the queue is full the oldest event gives way to the new one.
    if (events_.size() >= kQueueCapacity) events_.pop_front();
    events_.push_back(ClientEvent{now_text(), std::move(level), std::move(message)});
}

std::vector<ClientEvent> EventQueue::take(std::size_t max) {
    std::lock_guard lock(mutex_);
    // Limiting n to the queue size keeps the iterators below within the deque.
    const std::size_t n = std::min(max, events_.size());
    std::vector<ClientEvent> out(std::make_move_iterator(events_.begin()),
                                 std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void EventQueue::put_back(std::vector<ClientEvent> batch) {
    std::lock_guard lock(mutex_);
    // Going from the newest event to the oldest while pushing to the front restores the original
    // order. When events logged during the send have left too little room, the oldest of the batch
    // are lost: with A, B, C and two free places, C and then B go back and A is dropped.
    for (auto it = batch.rbegin(); it != batch.rend() && events_.size() < kQueueCapacity; ++it)
        events_.push_front(std::move(*it));
}

std::vector<ClientEvent> EventQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

void EventQueue::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

EventQueue& event_queue() {
    static EventQueue* q = new EventQueue;  // never destroyed: threads may log during exit
    return *q;
}

spdlog::sink_ptr make_diag_sink() { return std::make_shared<DiagLogger>(); }

std::vector<spdlog::sink_ptr> wrap_diag_sinks(std::vector<spdlog::sink_ptr> sinks) {
    // Appended last, so the sinks passed in handle a line before it is queued.
    sinks.push_back(make_diag_sink());
    return sinks;
}

// ---- text ----

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        // Cuts at the first byte of the character after the limit, so no character is split. For
        // "héé" and a limit of 2 that is index 3, which leaves the three bytes of "hé".
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

// ---- crash marker, internal failures ----

namespace {

// The marker as this process claimed it last; a new claim lets the one before go.
struct Marker {
    std::mutex mutex;
    bool claimed = false;
    fs::path path;
    MarkerClaim claim = MarkerClaim::Unlockable;
    int fd = -1;               // the descriptor that holds the lock (Held)
    bool left_behind = false;  // a previous run's marker, unheld: that run ended unexpectedly
    std::string refusal;       // Unlockable: why
};

Marker& marker_state() {
    static Marker* m = new Marker;  // never destroyed: the lock lasts to the process's very end
    return *m;
}

void release_locked(Marker& m) {
    if (m.fd >= 0) ::close(m.fd);  // the only descriptor of the lock: closing it ends the lock
    m.fd = -1;
    m.claimed = false;
}

bool same_file(int fd, const fs::path& path) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void claim_locked(Marker& m, const fs::path& path) {
    release_locked(m);
    m.claimed = true;
    m.path = path;
    m.left_behind = false;
    m.refusal.clear();
    // A copy that quits removes its marker while others may be opening it: a lock on a file that is
    // no longer at the path keeps out nobody, so the claim starts over on what is there now.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool created = false;
        // Opened for writing: NFS emulates flock with byte-range locks, which need it.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            std::error_code ec;
            if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another start made it first
            created = fd >= 0;
        }
        if (fd < 0) {
            m.refusal = records::io_error(errno).chain();
            m.claim = MarkerClaim::Unlockable;
            m.left_behind = records::path_exists(path);
            return;
        }
        if (records::call_lock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                m.claim = MarkerClaim::HeldByCopy;
                return;
            }
            // No lock to be had here: the marker works as it did before locks.
            m.refusal = records::io_error(err).chain();
            m.claim = MarkerClaim::Unlockable;
            m.left_behind = !created;
            return;
        }
        if (!same_file(fd, path)) {
            ::close(fd);
            continue;
        }
        struct stat st {};
        // An empty marker is one that a start has only just made and not yet locked, not a crash.
        m.left_behind = !created && ::fstat(fd, &st) == 0 && st.st_size > 0;
        m.fd = fd;
        m.claim = MarkerClaim::Held;
        return;
    }
    m.refusal = "метка всё время заменяется";
    m.claim = MarkerClaim::Unlockable;
    m.left_behind = records::path_exists(path);
}

void write_start_time(const Marker& m) {
    const std::string text = now_text();
    if (m.claim == MarkerClaim::Held) {
        if (::ftruncate(m.fd, 0) == 0) (void)!::pwrite(m.fd, text.data(), text.size(), 0);
        return;
    }
    std::error_code ec;
    if (m.path.has_parent_path()) fs::create_directories(m.path.parent_path(), ec);
    std::ofstream out(m.path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

MarkerClaim claim_crash_marker() { return claim_crash_marker(platform::crash_marker_path()); }

MarkerClaim claim_crash_marker(const fs::path& marker) {
    Marker& m = marker_state();
    std::lock_guard lock(m.mutex);
    claim_locked(m, marker);
    return m.claim;
}

namespace {

// What start_diagnostics does with the marker that was claimed.
void report_claim(Marker& m) {
    bool left_behind = false;
    std::string refusal;
    fs::path path;
    {
        std::lock_guard lock(m.mutex);
        if (m.claim != MarkerClaim::HeldByCopy) {
            left_behind = m.left_behind;
            if (m.claim == MarkerClaim::Unlockable) refusal = m.refusal;
            path = m.path;
            write_start_time(m);
        }
    }
    if (left_behind)
        log::get(log::kDiag)->warn(
            "Прошлый запуск завершился неожиданно (вылет, принудительное закрытие или выключение компьютера без выхода)");
    if (!refusal.empty())
        log::get(log::kDiag)->warn(
            "Метку запуска {} не заблокировать ({}): вторая копия программы с этой папкой настроек запустится "
            "отдельно, а метку работающей копии примет за вылет",
            path.string(), refusal);
    install_panic_hook();
}

}  // namespace

void start_diagnostics() {
    Marker& m = marker_state();
    {
        std::lock_guard lock(m.mutex);
        if (!m.claimed) claim_locked(m, platform::crash_marker_path());
    }
    report_claim(m);
}

void start_diagnostics(const fs::path& marker) {
    Marker& m = marker_state();
    {
        std::lock_guard lock(m.mutex);
        claim_locked(m, marker);
    }
    report_claim(m);
}

void mark_clean_exit() {
    Marker& m = marker_state();
    std::lock_guard lock(m.mutex);
    // A start that found another copy running never made the marker its own.
    if (!m.claimed || m.claim == MarkerClaim::HeldByCopy) return;
    ::unlink(m.path.c_str());  // while still locked: a start that opens it now finds it gone
    release_locked(m);
}

void mark_clean_exit(const fs::path& marker) {
    Marker& m = marker_state();
    std::lock_guard lock(m.mutex);
    ::unlink(marker.c_str());
    if (m.claimed && m.path == marker) release_locked(m);
}

void panic_hook(std::string_view location, std::string_view message) {
    // Exceptions from logging stop here, so on_terminate can still go on to the previous handler.
    try {
        auto logger = log::get(log::kDiag);
        if (logger->should_log(spdlog::level::err))
            logger->error("Внутренняя ошибка (паника) в {}: {}", location, message);
    } catch (...) {
    }
}

void panic_hook(const std::source_location& where, std::string_view message) {
    panic_hook(std::string(where.file_name()) + ":" + std::to_string(where.line()), message);
}

// ---- device id ----

std::string load_device_id() { return load_device_id(platform::device_id_path()); }

std::string load_device_id(const fs::path& file) {
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto first = text.find_first_not_of(" \t\r\n\f\v");
            if (first != std::string::npos) {
                const auto last = text.find_last_not_of(" \t\r\n\f\v");
                std::string id = text.substr(first, last - first + 1);
                // An id counts from 8 bytes after trimming; "abc1234" with a newline trims to 7
                // and is replaced by a new one.
                if (id.size() > 7) return id;
            }
        }
    }
    std::string id = new_uuid_hex();
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << id;
    return id;
}

// ---- sending ----

std::size_t send_events_once(api::ApiClient& client, const std::string& device_id) {
    // Taking removes the events, so the queue stays unlocked and open to other threads during the
    // request. A result of 0 means either nothing to send or a failed send.
    std::vector<ClientEvent> batch = event_queue().take(kBatchSize);
    if (batch.empty()) return 0;
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : batch) events.push_back(e.to_json());
    nlohmann::json body = nlohmann::json::object();
    body["app_version"] = kAppVersion;
    body["device_id"] = device_id;
    body["events"] = std::move(events);
    body["os"] = os_name();
    auto sent = client.post_diag("/client/events", body);
    if (sent) return batch.size();
    // Under its own short target at debug level: a failing send must not feed the queue.
    log::get(log::kDiagSender)->debug("ошибки не отправлены (повторю): {}", sent.error().chain());
    event_queue().put_back(std::move(batch));
    return 0;
}

void events_sender(std::shared_ptr<api::ApiClient> client) {
    const std::string device_id = load_device_id();
    for (;;) {
        // Sleeping first puts the first send a minute after start and spaces retries by the same
        // minute; each round sends one batch at most.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        send_events_once(*client, device_id);
    }
}

void start_events_sender(std::shared_ptr<api::ApiClient> client) {
    // The lambda shares ownership of the client, which keeps it alive for the detached thread.
    spawn_thread("events_sender", [client = std::move(client)] { events_sender(client); });
}

std::string assemble_log_tail(const fs::path& logs_dir) {
    const fs::path current = logs_dir / "app.log";
    const fs::path old = logs_dir / "app.old.log";
    std::uintmax_t current_length = 0;
    std::string current_tail = file_tail(current, kLogTail, &current_length);
    std::string bytes;
    // With a current log of 300,000 bytes, up to 1,000,000 bytes of the old one go before it; from
    // 1,000,000 bytes on, the current log is sent alone.
    if (current_length < kOldTail) bytes = file_tail(old, kOldTail);
    bytes += current_tail;
    // A tail can begin in the middle of a character, and the JSON body needs valid UTF-8.
    return lossy_utf8(bytes);
}

Result<std::int64_t> upload_log(api::ApiClient& client, std::string_view note) {
    return upload_log(client, note, platform::logs_dir(), load_device_id());
}

Result<std::int64_t> upload_log(api::ApiClient& client, std::string_view note,
                                const std::optional<fs::path>& logs_dir, const std::string& device_id) {
    if (!logs_dir) return fail("нет папки журнала");
    nlohmann::json body = nlohmann::json::object();
    body["app_version"] = kAppVersion;
    body["device_id"] = device_id;
    body["log"] = assemble_log_tail(*logs_dir);
    body["note"] = first_chars(note, kMessageChars);
    body["os"] = os_name();
    auto reply = client.post_diag("/client/logs", body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The post itself succeeded, so a reply without a usable id gives 0 rather than an error.
    if (!reply->is_object()) return 0;
    auto it = reply->find("id");
    if (it == reply->end()) return 0;
    // is_number_integer() is also true for unsigned values, so this branch takes only those stored
    // as signed. Unsigned ones are range-checked below, because a value above the int64 maximum
    // would turn negative in the cast.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    }
    return 0;
}

}  // namespace corvanta::diag

#include "diag/diagnostics.h"

#include "core/log.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "platform/system_info.h"
#include "records/datetime.h"
#include "platform/data_folders.h"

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

constexpr std::string_view kOwnTargets = "corvanta_desktop";
constexpr std::size_t kOldTail = 1'000'000;
constexpr std::size_t kLogTail = 2'000'000;

std::string now_text() { return records::format_rfc3339_utc_offset(records::Timestamp::now()); }

// The DiagLogger: the file sink comes before it in the logger's sinks, so it only queues.
class DiagLogger final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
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
    const auto from = static_cast<std::streamoff>(static_cast<std::size_t>(size) > max ? size - static_cast<std::streamoff>(max) : 0);
    in.seekg(from);
    std::string out(static_cast<std::size_t>(size - from), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    // Something that opens but cannot be read (a folder in the file's place) counts as empty.
    if (out.empty() && length) *length = 0;
    return out;
}

std::terminate_handler g_previous_terminate = nullptr;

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
    if (events_.size() >= kQueueCapacity) events_.pop_front();
    events_.push_back(ClientEvent{now_text(), std::move(level), std::move(message)});
}

std::vector<ClientEvent> EventQueue::take(std::size_t max) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(max, events_.size());
    std::vector<ClientEvent> out(std::make_move_iterator(events_.begin()),
                                 std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void EventQueue::put_back(std::vector<ClientEvent> batch) {
    std::lock_guard lock(mutex_);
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
    sinks.push_back(make_diag_sink());
    return sinks;
}

// ---- text ----

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

// ---- crash marker, internal failures ----

void start_diagnostics() { start_diagnostics(platform::crash_marker_path()); }

void start_diagnostics(const fs::path& marker) {
    std::error_code ec;
    if (fs::exists(marker, ec))
        log::get(log::kDiag)->warn(
            "Прошлый запуск завершился неожиданно (вылет, принудительное закрытие или выключение компьютера без выхода)");
    if (marker.has_parent_path()) fs::create_directories(marker.parent_path(), ec);
    {
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        out << now_text();
    }
    install_panic_hook();
}

void mark_clean_exit() { mark_clean_exit(platform::crash_marker_path()); }

void mark_clean_exit(const fs::path& marker) {
    std::error_code ec;
    fs::remove(marker, ec);
}

void panic_hook(std::string_view location, std::string_view message) {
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
        std::this_thread::sleep_for(std::chrono::seconds(60));
        send_events_once(*client, device_id);
    }
}

void start_events_sender(std::shared_ptr<api::ApiClient> client) {
    spawn_thread("events_sender", [client = std::move(client)] { events_sender(client); });
}

std::string assemble_log_tail(const fs::path& logs_dir) {
    const fs::path current = logs_dir / "app.log";
    const fs::path old = logs_dir / "app.old.log";
    std::uintmax_t current_length = 0;
    std::string current_tail = file_tail(current, kLogTail, &current_length);
    std::string bytes;
    if (current_length < kOldTail) bytes = file_tail(old, kOldTail);
    bytes += current_tail;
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
    if (!reply->is_object()) return 0;
    auto it = reply->find("id");
    if (it == reply->end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    }
    return 0;
}

}  // namespace corvanta::diag

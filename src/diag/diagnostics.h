#pragma once
// Diagnostics: the program's own warnings and errors queued for the service, the sender that
// empties the queue every 60 s, the crash marker, the internal-failure hook, the device id and the
// log upload. Threading: everything here may be called from any thread; the queue has one lock,
// held only to drop/append an event or to take/put back a batch.

#include "api/client.h"
#include "core/error.h"
#include "core/version.h"

#include <spdlog/common.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::diag {

using corvanta::kAppVersion;  // sent as "app_version"
inline constexpr std::size_t kQueueCapacity = 300;
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::size_t kMessageChars = 2000;  // code points kept of a message or a note

// The operating system and processor family joined by one blank, e.g. "linux x86_64".
std::string os_name();

// One queued diagnostic event; `at` in RFC 3339 UTC with "+00:00".
struct ClientEvent {
    std::string at;
    std::string level;  // "error" or "warn"
    std::string message;
    nlohmann::json to_json() const;
    friend bool operator==(const ClientEvent&, const ClientEvent&) = default;
};

// The process-wide first-in-first-out queue of events, at most kQueueCapacity of them.
class EventQueue {
public:
    // Appends an event stamped with the current time (read under the lock); a full queue drops its
    // oldest event first.
    void push(std::string level, std::string message);
    // Takes out up to `max` of the oldest events, oldest first.
    std::vector<ClientEvent> take(std::size_t max);
    // Puts a batch that could not be sent back at the front, newest first, each only while the queue
    // holds fewer than kQueueCapacity events: the batch keeps its order ahead of newer events and
    // its oldest events are the ones dropped.
    void put_back(std::vector<ClientEvent> batch);
    std::vector<ClientEvent> snapshot() const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<ClientEvent> events_;
};

EventQueue& event_queue();

// The DiagLogger sink: queues every record of level warn or error (critical counts as error) whose
// target begins with "corvanta_desktop". Records the logger's level filters out never reach it.
spdlog::sink_ptr make_diag_sink();
// `sinks` with the diagnostics sink appended after them (so the file is written first); hand the
// result to log::configure at start-up.
std::vector<spdlog::sink_ptr> wrap_diag_sinks(std::vector<spdlog::sink_ptr> sinks);

// `text` cut to its first `max_chars` code points.
std::string first_chars(std::string_view text, std::size_t max_chars);

// ---- crash marker and internal failures ----

// What a start finds at the crash marker `running`. The running copy holds an flock on it from its
// start to its end, so a marker that is held belongs to a live copy and one left unheld is a crash.
enum class MarkerClaim {
    Held,          // this process holds the marker's lock now, until it ends or mark_clean_exit
    HeldByCopy,    // a live copy with the same settings folder holds it; nothing was written
    Unlockable,    // the file system refuses the lock (or the marker will not open): no guard, as
                   // before locks; start_diagnostics says so once
};

// Takes the marker's lock without waiting, creating the marker (and its folder) when missing; the
// first step of a start, before anything writes. Only the starts that get Held or Unlockable go on
// to start_diagnostics; a HeldByCopy start leaves the marker, its content and its folder as they
// were. A second claim in one process lets the first one go. Never fails.
MarkerClaim claim_crash_marker();
MarkerClaim claim_crash_marker(const std::filesystem::path& marker);

// Reports a crash marker that a previous run left unheld (a warning, so also queued), writes the start
// time into the marker claimed before (claiming it first when nothing was claimed), logs once when the
// lock is refused, and installs the internal-failure hook. Never fails.
void start_diagnostics();
void start_diagnostics(const std::filesystem::path& marker);
// At an orderly quit: deletes the marker this process claimed and lets its lock go. Nothing when this
// process claimed none or found it held by another copy. A failure is ignored.
void mark_clean_exit();
// Deletes the marker at `marker` (letting go of this process's lock when it is that one).
void mark_clean_exit(const std::filesystem::path& marker);

// Logs "Внутренняя ошибка (паника) в {file:line}: {message}" at error level under
// corvanta_desktop::diag when error logging is on. The terminate handler installed by
// start_diagnostics calls it and then the handler that was there before.
void panic_hook(std::string_view location, std::string_view message);
void panic_hook(const std::source_location& where, std::string_view message);

// ---- device id ----

// The id in `device_id` when its trimmed text is longer than 7 bytes; otherwise a new random id,
// written there (folder created) on a best-effort basis. Nothing is kept in memory.
std::string load_device_id();
std::string load_device_id(const std::filesystem::path& file);

// ---- sending ----

// One round of the sender: takes up to kBatchSize events and posts them to "/client/events"; on
// failure logs the debug line under "diag" and puts them back. Returns how many were sent.
std::size_t send_events_once(api::ApiClient& client, const std::string& device_id);
// The sender's body: reads the device id, then every 60 s one round. Never returns.
[[noreturn]] void events_sender(std::shared_ptr<api::ApiClient> client);
// Starts events_sender on a thread of its own (guarded, never joined).
void start_events_sender(std::shared_ptr<api::ApiClient> client);

// The log text of an upload from `logs_dir`: when app.log is under 1,000,000 bytes, the last
// 1,000,000 bytes of app.old.log first; then the last 2,000,000 bytes of app.log; unreadable files
// count as empty; invalid UTF-8 replaced.
std::string assemble_log_tail(const std::filesystem::path& logs_dir);
// Sends the log tail with the user's note to "/client/logs" (once); the report's number, or 0 when
// the reply's `id` is not an integer in the signed 64-bit range. Fails with "нет папки журнала" when
// there is no log folder, else only with the send's error.
Result<std::int64_t> upload_log(api::ApiClient& client, std::string_view note);
Result<std::int64_t> upload_log(api::ApiClient& client, std::string_view note,
                                const std::optional<std::filesystem::path>& logs_dir, const std::string& device_id);

}  // namespace corvanta::diag

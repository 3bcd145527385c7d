#pragma once
// The page bridge: the page's command calls and the program's events, independent of the web view.
// A page calls `window.__CORVANTA__.core.invoke(name, args)`; the host hands program commands to the
// dispatcher and answers framework commands ("plugin:…") itself, within the window's grant.
// Threading: PageBridge methods are called on the main thread; Reply is thread-safe.

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::platform {

// The page is served from this scheme; its origin is kAppOrigin and only that origin may call.
inline constexpr std::string_view kAppScheme = "corvanta";
inline constexpr std::string_view kAppOrigin = "corvanta://app";
inline constexpr std::string_view kStartUrl = "corvanta://app/index.html";
// The name of the script message channel the bridge script posts to.
inline constexpr std::string_view kMessageChannel = "corvanta";

// The events the program sends to the page; the page listens to these and no others.
inline constexpr std::string_view kModelProgressEvent = "model-progress";
inline constexpr std::string_view kModelReadyEvent = "model-ready";
inline constexpr std::string_view kModelErrorEvent = "model-error";
inline constexpr std::string_view kSummaryReadyEvent = "summary-ready";
// The settings file found at start could not be used: {"reason", "path", "kept_as"}.
inline constexpr std::string_view kSettingsRefusedEvent = "settings-refused";

// What a page must not miss of the events sent before it listened: a page starts after the program
// (a first download fails within a second of the start, the window opens later from the tray, a
// page is loaded again after its process died). The last model event stands for the download's
// state and is handed to every page that listens to it afterwards; "settings-refused" is told once
// a run, to the first page that listens to it, and to no page after that. Other events are not kept.
// Main thread only, like the pages' bridges that share it.
class KeptEvents {
public:
    // An event sent; `delivered` when a page listened to it and got it.
    void sent(std::string_view event, const nlohmann::json& payload, bool delivered);
    // The payload to hand a page that has just listened to `event`, if any (a told-once event is
    // forgotten here).
    std::optional<nlohmann::json> take_for(std::string_view event);

private:
    struct Kept {
        std::string event;
        nlohmann::json payload;
    };
    std::optional<Kept> model_;
    std::optional<nlohmann::json> refused_;
    bool refused_told_ = false;
};

// The one answer of a command call: a JSON value or an error text. Copies share the answer; the first
// completion is sent and later ones are ignored. Thread-safe.
class Reply {
public:
    // Receives the answer as JSON text that is also a safe JavaScript literal (ASCII only).
    using Sink = std::function<void(bool ok, std::string json_text)>;
    explicit Reply(Sink sink);

    // False when the call was already answered. `ordered_json` keeps its keys in insertion order
    // (records written in field order); `json` writes them sorted.
    bool ok(const nlohmann::json& value) const;
    bool ok(const nlohmann::ordered_json& value) const;
    // JSON text made elsewhere; text that is not JSON answers the error "ответ команды не является JSON".
    bool ok_text(std::string_view json_text) const;
    bool error(std::string_view text) const;
    bool answered() const noexcept;

private:
    struct Shared {
        std::atomic<bool> done{false};
        Sink sink;
    };
    bool complete(bool ok, std::string text) const;
    std::shared_ptr<Shared> shared_;
};

// One call of a program command as the dispatcher receives it.
struct CommandCall {
    std::string name;
    nlohmann::json args;       // always a JSON object (empty when the page gave none)
    std::string window_label;  // the calling window's label
    Reply reply;
};

// The handler of the program's own commands: true when it took the call, which it then answers exactly
// once (at once or later from any thread); false leaves the call to the host, which answers that the
// command is unknown. Set once at start-up.
using Dispatcher = std::function<bool(CommandCall)>;

// The grant of framework commands: (command, window label, call from the embedded page's own origin).
using Grant = std::function<bool(std::string_view command, std::string_view window_label, bool local)>;

// A command call as the page sends it: {"id": n, "cmd": "name", "args": {...}}.
struct PageMessage {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args;
};
// Fails with the reason when the text is not such a call; `id` is kept when it could be read.
Result<PageMessage> parse_page_message(std::string_view text, std::uint64_t* id_out = nullptr);

// Whether a page URL belongs to the embedded page's origin (scheme and host compared exactly).
bool is_app_origin(std::string_view url);

// The page bytes as served: HTML gets a charset and the content-security policy at the top of its head.
std::vector<std::uint8_t> with_page_policy(std::vector<std::uint8_t> html);
// The content type of a page file by its extension.
std::string_view content_type_of(std::string_view key);
// The content-security policy of the page: its own origin only, inline script and style allowed.
std::string_view page_policy();

// A colour of the page's style sheet.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
// The page's background colour, which the window shows before the page has drawn anything: the value
// of the first `--bg` custom property in the document (the root's colour token), written "#rgb" or
// "#rrggbb". None when the document declares no such value.
std::optional<Rgb> page_background(std::string_view html);

// Scripts run in the page: the bridge (injected before any page script), an answer, an event.
std::string_view bridge_script();
// `json_text` must be a safe literal (as Reply makes it).
std::string answer_script(std::uint64_t id, bool ok, std::string_view json_text);
std::string event_script(std::string_view event, const nlohmann::json& payload);
// Test hook: after the page's calls are answered and two frames are painted, posts
// {"hook":"rendered","title":…,"text":…,"storage":…} to the channel.
std::string_view rendered_probe_script();

// The host side of one loaded page. Created per window; dies with it.
class PageBridge {
public:
    // Runs a script in this page; may be called from any thread and must be a no-op once the page is gone.
    using Send = std::function<void(std::string script)>;
    // Test hook observer: every answer (command name, ok, JSON text) and every hook message; called
    // from whichever thread answers.
    using Observer = std::function<void(std::string_view what, bool ok, std::string_view json_text)>;

    // `kept` (may be null) is shared by the pages of one run: events sent before this page listened.
    PageBridge(std::string window_label, Dispatcher dispatcher, Grant grant, Send send,
               std::shared_ptr<KeptEvents> kept = nullptr);

    // A message posted by the page whose current address is `page_url`.
    void on_message(std::string_view text, std::string_view page_url);
    // Sends an event to the page when it listens to it, and tells the kept events either way.
    void emit(std::string_view event, const nlohmann::json& payload);
    bool listens(std::string_view event) const;
    void set_observer(Observer observer) { observer_ = std::move(observer); }

private:
    void answer(std::uint64_t id, const std::string& command, bool ok, const nlohmann::json& value);
    void framework_command(const PageMessage& msg, bool local);

    std::string label_;
    Dispatcher dispatcher_;
    Grant grant_;
    Send send_;
    Observer observer_;
    std::shared_ptr<KeptEvents> kept_;
    // listener id -> event name, as registered through plugin:event|listen
    std::map<std::int64_t, std::string> listeners_;
};

}  // namespace corvanta::platform

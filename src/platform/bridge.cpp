/*
 * Carries calls, answers and events between the embedded page and the program, and prepares the
 * page's HTML. The injected script posts numbered JSON calls; PageBridge checks the page's origin,
 * handles "plugin:" commands itself behind a grant check, and gives the rest to the dispatcher
 * with a one-time Reply. Answers and events travel back as short scripts that call into the
 * injected object. Events reach the page only while it listens, and KeptEvents holds a few of them
 * for a later listener. The functions at the end choose content types, read the page's background
 * colour and insert the content policy.
 */
#include "platform/bridge.h"

#include "core/log.h"

#include <algorithm>
#include <format>
#include <utility>

namespace corvanta::platform {
using nlohmann::json;

namespace {

// Dumped with only ASCII characters, a JSON text is also a safe JavaScript literal (no raw U+2028,
// no quote or line end unescaped); broken UTF-8 from elsewhere is replaced rather than thrown on.
template <class J>
std::string js_literal(const J& value) {
    return value.dump(-1, ' ', true, J::error_handler_t::replace);
}

// Each `invoke` stores its promise under a new number, and `__answer` settles and removes it, so a
// second answer to that number does nothing. Numbers start at 1, which leaves 0 free to mean "no
// number" on the program's side. `listen` puts the handler into its map before it asks the
// program, so an event sent right behind the answer finds it. The first line keeps a second
// injection from replacing the object and losing the calls that are still waiting.
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__CORVANTA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.corvanta : undefined;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) { reject('мост к программе недоступен'); return; }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args == null ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  async function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    listeners.set(id, { event: name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      listeners.delete(id);
      return invoke('plugin:event|unlisten', { event: name, eventId: id });
    };
  }
  function answer(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function deliver(event, payload) {
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  const bridge = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    __answer: answer,
    __event: deliver,
    __pending: () => pending.size,
  });
  Object.defineProperty(window, '__CORVANTA__', { value: bridge, writable: false, configurable: false });
})();)JS";

// Reports the page's title and visible text once no call is pending, looking every 50 ms and
// giving up the wait after 5 s. The `hook` key in its message makes `on_message` pass it to the
// observer instead of treating it as a call. `storage` is read before the mark is written, so it
// shows what an earlier load left behind, or null.
constexpr std::string_view kRenderedProbe = R"JS((() => {
  const started = Date.now();
  const report = () => {
    let storage = null;
    try { storage = localStorage.getItem('corvanta:test-hook'); localStorage.setItem('corvanta:test-hook', '1'); } catch (e) {}
    window.webkit.messageHandlers.corvanta.postMessage(JSON.stringify({
      hook: 'rendered', title: document.title,
      text: document.body ? document.body.innerText.slice(0, 4000) : '', storage }));
  };
  const wait = () => {
    const b = window.__CORVANTA__;
    if (b && b.__pending() > 0 && Date.now() - started < 5000) { setTimeout(wait, 50); return; }
    // WebKit paints a while after the DOM changes: two frames make sure the answer is on screen.
    setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(report)), 100);
  };
  wait();
})();)JS";

}  // namespace

// Copies of a Reply share this one state, so answering through one copy counts for the others.
Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

bool Reply::complete(bool ok, std::string text) const {
    // The atomic exchange lets exactly one caller through, even when two threads answer at once;
    // later callers get false and the sink is not run again.
    if (shared_->done.exchange(true)) return false;
    if (shared_->sink) shared_->sink(ok, std::move(text));
    return true;
}
bool Reply::ok(const json& value) const { return complete(true, js_literal(value)); }
bool Reply::ok(const nlohmann::ordered_json& value) const { return complete(true, js_literal(value)); }
// Parsing into `ordered_json` keeps the keys in the order of the text. Text that is not JSON
// becomes an error answer, so the returned bool tells whether this call gave the answer, not
// whether the text was good.
bool Reply::ok_text(std::string_view json_text) const {
    auto parsed = nlohmann::ordered_json::parse(json_text, nullptr, false);
    if (parsed.is_discarded()) return error("ответ команды не является JSON");
    return ok(parsed);
}
bool Reply::error(std::string_view text) const { return complete(false, js_literal(json(text))); }
bool Reply::answered() const noexcept { return shared_->done.load(); }

// Parses without exceptions; a malformed message comes back as a Json error.
Result<PageMessage> parse_page_message(std::string_view text, std::uint64_t* id_out) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("сообщение страницы не является объектом JSON", ErrorKind::Json);
    auto id = j.find("id");
    // Accepts 0 and positive whole numbers; -1, 1.5 and "7" are refused.
    if (id == j.end() || !id->is_number_unsigned()) return fail("в вызове нет номера", ErrorKind::Json);
    PageMessage m;
    m.id = id->get<std::uint64_t>();
    // The number is handed out before the remaining checks, so the caller can still reject the
    // right promise when the command or its arguments turn out wrong.
    if (id_out) *id_out = m.id;
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return fail("в вызове нет имени команды", ErrorKind::Json);
    m.command = cmd->get<std::string>();
    auto args = j.find("args");
    if (args == j.end() || args->is_null()) {
        m.args = json::object();
    } else if (args->is_object()) {
        m.args = std::move(*args);
    } else {
        return fail("аргументы вызова должны быть объектом", ErrorKind::Json);
    }
    return m;
}

bool is_app_origin(std::string_view url) {
    // "corvanta://app" followed by the end, a path, a query or a fragment; "corvanta://app.evil/" or
    // "corvanta://app@x/" are other origins.
    if (!url.starts_with(kAppOrigin)) return false;
    std::string_view rest = url.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view bridge_script() { return kBridgeScript; }
std::string_view rendered_probe_script() { return kRenderedProbe; }

// `json_text` goes into the script unchanged, so it must already be a JavaScript literal, as
// `js_literal` makes it. The `&&` guard turns the script into a no-op on a page without the bridge
// object.
std::string answer_script(std::uint64_t id, bool ok, std::string_view json_text) {
    return std::format("window.__CORVANTA__&&window.__CORVANTA__.__answer({},{},{});", id, ok ? "true" : "false",
                       json_text);
}

std::string event_script(std::string_view event, const json& payload) {
    return std::format("window.__CORVANTA__&&window.__CORVANTA__.__event({},{});", js_literal(json(event)),
                       js_literal(payload));
}

// Called for each event, delivered or not. The three model events share one slot, so "ready"
// replaces the last progress, and the slot stays filled after delivery. The settings refusal is
// kept only until it has been told once; after that, further ones are ignored here.
void KeptEvents::sent(std::string_view event, const json& payload, bool delivered) {
    if (event == kModelProgressEvent || event == kModelReadyEvent || event == kModelErrorEvent) {
        model_ = Kept{std::string(event), payload};
    } else if (event == kSettingsRefusedEvent && !refused_told_) {
        if (delivered) {
            refused_told_ = true;
            refused_.reset();
        } else {
            refused_ = payload;
        }
    }
}

// The model's event is copied out and stays, so a page that is loaded again gets it too. It
// matches by name: after "ready" a listener for progress gets nothing.
std::optional<json> KeptEvents::take_for(std::string_view event) {
    if (model_ && model_->event == event) return model_->payload;
    if (event == kSettingsRefusedEvent && refused_) {
        refused_told_ = true;
        // `std::exchange` empties the slot, so the refusal is given out once; a plain move would
        // leave the optional engaged.
        return std::exchange(refused_, std::nullopt);
    }
    return std::nullopt;
}

PageBridge::PageBridge(std::string window_label, Dispatcher dispatcher, Grant grant, Send send,
                       std::shared_ptr<KeptEvents> kept)
    : label_(std::move(window_label)), dispatcher_(std::move(dispatcher)), grant_(std::move(grant)),
      send_(std::move(send)), kept_(std::move(kept)) {}

void PageBridge::answer(std::uint64_t id, const std::string& command, bool ok, const json& value) {
    std::string text = js_literal(value);
    if (observer_) observer_(command, ok, text);
    send_(answer_script(id, ok, text));
}

void PageBridge::on_message(std::string_view text, std::string_view page_url) {
    const bool local = is_app_origin(page_url);
    if (!local) {
        // Only the embedded page may reach the program; a foreign page gets no answer at all.
        log::get(log::kApp)->warn("Вызов со страницы {} отклонён: это не страница программы", page_url);
        return;
    }
    // Probe reports carry no call number, so they are picked out before the call parser would
    // refuse them.
    json probe = json::parse(text, nullptr, false);
    if (probe.is_object() && probe.contains("hook")) {
        if (observer_) observer_("hook", true, js_literal(probe));
        return;
    }
    std::uint64_t id = 0;
    auto msg = parse_page_message(text, &id);
    if (!msg) {
        // `id` is still 0 when the message had no usable number, and then no promise can be named
        // to reject.
        if (id != 0) answer(id, "", false, json(msg.error().message()));
        return;
    }
    if (msg->command.starts_with("plugin:")) {
        framework_command(*msg, local);
        return;
    }
    // The closure holds copies and not `this`, so a command may answer after `on_message` has
    // returned without reaching back into the bridge.
    auto observer = observer_;
    auto send = send_;
    const std::uint64_t call_id = msg->id;
    std::string name = msg->command;
    Reply reply([observer, send, call_id, name](bool ok, std::string answer_text) {
        if (observer) observer(name, ok, answer_text);
        send(answer_script(call_id, ok, answer_text));
    });
    CommandCall call{msg->command, std::move(msg->args), label_, reply};
    bool taken = false;
    if (dispatcher_) {
        try {
            taken = dispatcher_(std::move(call));
        } catch (const std::exception& e) {
            log::get(log::kApp)->error("Внутренняя ошибка (паника) в команде {}: {}", name, e.what());
            // Has no effect if the command had already answered before it threw, because the Reply
            // accepts one answer.
            reply.error(std::format("внутренняя ошибка команды {}", name));
            return;
        }
    }
    // A dispatcher that returns false has not taken the command; a bridge without a dispatcher
    // ends here too, so the page's promise is rejected and does not hang.
    if (!taken) reply.error(std::format("неизвестная команда: {}", name));
}

void PageBridge::framework_command(const PageMessage& msg, bool local) {
    // An empty `grant_` refuses every framework command, so a window has to be granted each one,
    // `unlisten` included.
    if (!grant_ || !grant_(msg.command, label_, local)) {
        answer(msg.id, msg.command, false, json(std::format("команда {} не разрешена этому окну", msg.command)));
        return;
    }
    if (msg.command == "plugin:event|listen") {
        auto ev = msg.args.find("event");
        auto handler = msg.args.find("handler");
        if (ev == msg.args.end() || !ev->is_string() || ev->get<std::string>().empty() ||
            handler == msg.args.end() || !handler->is_number_integer()) {
            answer(msg.id, msg.command, false, json(std::format("неверные аргументы команды {}", msg.command)));
            return;
        }
        std::int64_t hid = handler->get<std::int64_t>();
        const std::string event = ev->get<std::string>();
        // The page picks the handler number, and a repeated number replaces the earlier entry. The
        // same number comes back later as `eventId`.
        listeners_[hid] = event;
        answer(msg.id, msg.command, true, json(hid));
        // The page's handler is in place before it asks; what it missed follows the answer.
        if (kept_) {
            if (auto payload = kept_->take_for(event)) send_(event_script(event, *payload));
        }
        return;
    }
    if (msg.command == "plugin:event|unlisten") {
        auto eid = msg.args.find("eventId");
        if (eid == msg.args.end() || !eid->is_number_integer()) {
            answer(msg.id, msg.command, false, json(std::format("неверные аргументы команды {}", msg.command)));
            return;
        }
        // Erasing an unknown number changes nothing and is still answered as a success.
        listeners_.erase(eid->get<std::int64_t>());
        answer(msg.id, msg.command, true, json(nullptr));
        return;
    }
    answer(msg.id, msg.command, false, json(std::format("команда {} не поддерживается", msg.command)));
}

bool PageBridge::listens(std::string_view event) const {
    for (const auto& [id, name] : listeners_)
        if (name == event) return true;
    return false;
}

void PageBridge::emit(std::string_view event, const json& payload) {
    // Taken before `sent`, because KeptEvents must know whether the event reaches a listener: a
    // refusal with no listener is stored and follows the next matching `listen`.
    const bool listened = listens(event);
    if (kept_) kept_->sent(event, payload, listened);
    if (listened) send_(event_script(event, payload));
}

}  // namespace corvanta::platform

namespace corvanta::platform {

// `default-src` covers the kinds of loading that have no entry of their own. The text is placed
// inside a double-quoted HTML attribute, so it must not contain a double quote.
std::string_view page_policy() {
    return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
           "font-src 'self'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-src 'none'";
}

// Compares endings with case, so "A.PNG" gets the fallback type.
std::string_view content_type_of(std::string_view key) {
    auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".css")) return "text/css";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".js")) return "text/javascript";
    if (ends(".json")) return "application/json";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// The first real `--bg` declaration decides: if its value is not a plain 3- or 6-digit hex colour
// the result is empty, and later declarations are not tried.
std::optional<Rgb> page_background(std::string_view html) {
    constexpr std::string_view name = "--bg";
    auto ident = [](char c) {
        // Bytes from 0x80 up belong to non-ASCII characters, which CSS allows in names. The cast
        // is needed because `char` may be signed.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t at = html.find(name); at != std::string_view::npos; at = html.find(name, at + 1)) {
        // A declaration of exactly this property: not "--bg2", "x--bg" or a use in var(--bg).
        if (at > 0 && ident(html[at - 1])) continue;
        std::size_t i = at + name.size();
        if (i < html.size() && ident(html[i])) continue;
        while (i < html.size() && space(html[i])) ++i;
        // A use such as `var(--bg)` is followed by ")" and not ":", so the search moves on.
        if (i >= html.size() || html[i] != ':') continue;
        ++i;
        while (i < html.size() && space(html[i])) ++i;
        if (i >= html.size() || html[i] != '#') return std::nullopt;
        std::size_t digits = 0;
        while (i + 1 + digits < html.size() && hex(html[i + 1 + digits]) >= 0) ++digits;
        const std::size_t end = i + 1 + digits;
        // A letter right after the digits, as in "#12345g", means this is no hex colour.
        if (end < html.size() && ident(html[end])) return std::nullopt;
        auto d = [&](std::size_t k) { return hex(html[i + 1 + k]); };
        // "#1a2b3c" gives 1*16+10 = 26, then 43 and 60.
        if (digits == 6)
            return Rgb{static_cast<std::uint8_t>(d(0) * 16 + d(1)), static_cast<std::uint8_t>(d(2) * 16 + d(3)),
                       static_cast<std::uint8_t>(d(4) * 16 + d(5))};
        // Each short digit stands for itself doubled, and 17 times the digit does that: "#fa0"
        // gives 255, 170 and 0, the same as "#ffaa00".
        if (digits == 3)
            return Rgb{static_cast<std::uint8_t>(d(0) * 17), static_cast<std::uint8_t>(d(1) * 17),
                       static_cast<std::uint8_t>(d(2) * 17)};
        // Another form (a name, rgb(), a colour with alpha): the window keeps the theme's colours.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> with_page_policy(std::vector<std::uint8_t> html) {
    std::string head = std::format("<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"{}\">",
                                   page_policy());
    // Right after the opening <head …> tag, so the policy is in force before any script or style; a page
    // without one gets it after its doctype (nothing may stand before that without quirks mode).
    auto lower = [](std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    // Only the page's bytes are lowered, so `needle` must be given in lower case. Adding the
    // needle's length on the left side keeps the test from wrapping round on a page shorter than
    // the needle.
    auto find_ci = [&](std::string_view needle, std::size_t from) -> std::size_t {
        for (std::size_t i = from; i + needle.size() <= html.size(); ++i) {
            bool same = true;
            for (std::size_t k = 0; k < needle.size() && same; ++k) same = lower(html[i + k]) == needle[k];
            if (same) return i;
        }
        return std::string::npos;
    };
    std::size_t at = std::string::npos;
    for (std::size_t from = 0;;) {
        std::size_t h = find_ci("<head", from);
        if (h == std::string::npos) break;
        std::size_t after = h + 5;
        // "<header" is not "<head".
        if (after < html.size() && (html[after] == '>' || html[after] == ' ' || html[after] == '\t' ||
                                    html[after] == '\n' || html[after] == '\r')) {
            std::size_t close = std::find(html.begin() + static_cast<std::ptrdiff_t>(after), html.end(), '>') - html.begin();
            // For "<head>" at byte 15 this gives 21, the byte after ">". A tag that is not closed
            // leaves `at` unset, and the doctype search below takes over.
            if (close < html.size()) at = close + 1;
            break;
        }
        // Goes on behind the rejected match; starting from the same place would find it again
        // without end.
        from = after;
    }
    if (at == std::string::npos) {
        std::size_t d = find_ci("<!doctype", 0);
        if (d != std::string::npos) {
            std::size_t close = std::find(html.begin() + static_cast<std::ptrdiff_t>(d), html.end(), '>') - html.begin();
            // "<!doctype html>" at the very start gives 15. With no closing ">", as with no
            // doctype at all, the policy goes to the front of the page.
            at = close < html.size() ? close + 1 : 0;
        } else {
            at = 0;
        }
    }
    html.insert(html.begin() + static_cast<std::ptrdiff_t>(at), head.begin(), head.end());
    return html;
}

}  // namespace corvanta::platform

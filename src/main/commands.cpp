/*
 * Answers the commands a page sends by name. invoke_handler looks the name up in a fixed table and
 * runs the command either on the calling thread or on a new one. Both ways go through perform,
 * which fetches the shared application state if the command needs it, calls the table's body and
 * turns the outcome into a reply. A body decodes its JSON arguments through Args, stops at the
 * first bad one, then calls the function that does the work and renders its answer as JSON text.
 * State parts touched directly here are locked by the body that uses them.
 */
#include "main/commands.h"

#include "core/log.h"
#include "core/thread.h"
#include "main/account_commands.h"
#include "main/app_state.h"
#include "main/meeting_commands.h"
#include "main/recording.h"
#include "main/recording_status.h"
#include "main/settings_commands.h"
#include "main/utility_commands.h"
#include "models/model_store.h"
#include "platform/wx/desktop_launcher.h"
#include "records/account.h"

#include <array>
#include <cstdint>
#include <exception>
#include <format>
#include <limits>
#include <optional>
#include <vector>

namespace corvanta::shell {
namespace {

using json = nlohmann::json;
// A command's answer: JSON text, or the error text the page shows.
using Out = std::expected<std::string, std::string>;

// Indent -1 gives compact text on one line. The replace handler puts U+FFFD where a string holds
// invalid UTF-8; the default handler would throw instead, and the command would fail over one bad
// byte.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// How a value that a kind refuses is named in the decoder's reason.
std::string describe(const json& v) {
    // Scalars are shown with their value, containers only by kind, so a large array or object does
    // not end up in the error text. Strings go through dump and so arrive quoted and escaped.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return std::format("integer `{}`", dump(v));
        case json::value_t::number_float: return std::format("floating point `{}`", dump(v));
        case json::value_t::string: return std::format("string {}", dump(v));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Passing true where a u32 is wanted gives "invalid type: boolean `true`, expected u32".
std::string wrong_type(const json& v, std::string_view expected) {
    return std::format("invalid type: {}, expected {}", describe(v), expected);
}

// Integers only as the JSON reader holds them: 1.0 is a floating point number, not an integer.
std::expected<std::int64_t, std::string> to_i64(const json& v) {
    // The unsigned case has to come first, because is_number_integer is also true for unsigned
    // values. A number such as 9223372036854775808, one above the i64 maximum, would otherwise be
    // converted to a negative value instead of being refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(wrong_type(v, "i64"));
}

// A value of the wrong kind gives "invalid type", while an integer outside 0 to 4294967295 gives
// "invalid value". So 1.5 and "7" fail on the first check, and 4294967296 and -1 fail on a range
// check.
std::expected<std::uint32_t, std::string> to_u32(const json& v) {
    if (!v.is_number_integer()) return std::unexpected(wrong_type(v, "u32"));
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(std::format("invalid value: integer `{}`, expected u32", u));
        return static_cast<std::uint32_t>(u);
    }
    // The JSON parser stores only negative numbers as signed, but a value built in code may be
    // signed and positive, so both ends of the range are checked here.
    auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::unexpected(std::format("invalid value: integer `{}`, expected u32", i));
    return static_cast<std::uint32_t>(i);
}

// The arguments of one call, decoded by key and kind; errors are the invalid-argument texts.
class Args {
public:
    // Keeps a reference to the JSON and a view of the name, not copies, so both must outlive this
    // object. perform meets that: the call and the table entry last longer than the body.
    Args(const json& args, std::string_view command) : args_(args), command_(command) {}

    std::expected<std::string, std::string> str(std::string_view key) const {
        const json* v = find(key);
        if (!v) return missing(key);
        if (!v->is_string()) return bad(key, wrong_type(*v, "a string"));
        return v->get<std::string>();
    }
    // An absent key and an explicit null both mean no value. A value of another kind is still an
    // error, so a number sent by mistake is not silently taken as absent.
    std::expected<std::optional<std::string>, std::string> opt_str(std::string_view key) const {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) return bad(key, wrong_type(*v, "a string"));
        return v->get<std::string>();
    }
    std::expected<bool, std::string> boolean(std::string_view key) const {
        const json* v = find(key);
        if (!v) return missing(key);
        if (!v->is_boolean()) return bad(key, wrong_type(*v, "a boolean"));
        return v->get<bool>();
    }
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const {
        const json* v = find(key);
        if (!v) return missing(key);
        auto n = to_u32(*v);
        if (!n) return bad(key, n.error());
        return *n;
    }
    // Follows the rule of opt_str: absent or null is no value, and anything else must pass the
    // full u32 check.
    std::expected<std::optional<std::uint32_t>, std::string> opt_u32(std::string_view key) const {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        auto n = to_u32(*v);
        if (!n) return bad(key, n.error());
        return *n;
    }
    std::expected<std::int64_t, std::string> i64(std::string_view key) const {
        const json* v = find(key);
        if (!v) return missing(key);
        auto n = to_i64(*v);
        if (!n) return bad(key, n.error());
        return *n;
    }
    // One bad element refuses the whole list, so the caller never works on a part of it: [1, "2"]
    // fails with the reason for "2". An empty array is accepted and gives an empty list. The error
    // names the key but not the position.
    std::expected<std::vector<std::int64_t>, std::string> i64_list(std::string_view key) const {
        const json* v = find(key);
        if (!v) return missing(key);
        if (!v->is_array()) return bad(key, wrong_type(*v, "a sequence"));
        std::vector<std::int64_t> out;
        out.reserve(v->size());
        for (const json& e : *v) {
            auto n = to_i64(e);
            if (!n) return bad(key, n.error());
            out.push_back(*n);
        }
        return out;
    }
    std::expected<settings::Settings, std::string> settings_record(std::string_view key) const {
        const json* v = find(key);
        if (!v) return missing(key);
        // The settings module decides what a valid record is; only its error chain is wrapped
        // here, so the page sees the same form of text as for a bad scalar.
        auto s = settings::settings_from_value(*v);
        if (!s) return bad(key, s.error().chain());
        return *s;
    }

private:
    // Arguments that are not an object count as having no keys: required ones are then reported
    // missing and optional ones are empty. The pointer returned points into args_ and is null when
    // the key is absent.
    const json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    // The reason is wrapped once more by bad, so the command name shows twice. For meetings_list
    // without limit: "invalid args `limit` for command `meetings_list`: command meetings_list
    // missing required key limit".
    std::unexpected<std::string> missing(std::string_view key) const {
        return bad(key, std::format("command {} missing required key {}", command_, key));
    }
    std::unexpected<std::string> bad(std::string_view key, std::string_view reason) const {
        return std::unexpected(invalid_args(command_, key, reason));
    }

    const json& args_;
    std::string_view command_;
};

// Lives for one call on the stack of perform. The state pointer does not own; it is null for table
// entries with takes_state false, so their bodies must not dereference it.
struct Ctx {
    platform::App& app;
    AppState* state;  // set for commands that take the state
    Args args;
    std::string_view name;
};

// Stops a body at the first argument that does not decode.
#define CORVANTA_ARG(var, expr)         \
    auto var = (expr);                  \
    if (!var) return std::unexpected(std::move(var.error()))

Out text(std::string_view s) { return dump(json(s)); }
// No value becomes the JSON literal null, which differs from an empty string, sent as two quotes.
Out opt_text(const std::optional<std::string>& s) { return s ? dump(json(*s)) : std::string("null"); }
// Commands without a result answer null on success, so the page still gets valid JSON.
Out null_or(const Answer<void>& a) {
    if (!a) return std::unexpected(a.error());
    return std::string("null");
}
// For calls whose error is an object with a chain of causes, flattened to text here. json_or is
// the counterpart for functions whose error is already the text to show.
Out value_or(const Result<json>& r) {
    if (!r) return std::unexpected(r.error().chain());
    return dump(*r);
}
Out json_or(const Answer<json>& a) {
    if (!a) return std::unexpected(a.error());
    return dump(*a);
}

// Serves commands that do not require the state, so they also work before it is registered. The
// fallback is made on the first such call, and static initialisation keeps two threads from making
// it twice.
platform::Launcher& launcher_for(Ctx& c) {
    if (auto st = find_state(c.app)) return st->launcher();
    static std::shared_ptr<platform::Launcher> fallback = platform::make_desktop_launcher();
    return *fallback;
}

using Run = Out (*)(Ctx&);
// An entry with at_once set runs on the thread that delivered the call, so its body must stay
// short. The bodies are lambdas without captures, which is what lets them convert to the plain
// function pointer; anything they need comes through Ctx.
struct Command {
    std::string_view name;
    bool at_once;
    bool takes_state;
    Run run;
};

// The table's order; arguments are decoded in the order listed in each body.
const std::array<Command, 35> kCommands{{
    {"me", false, true, [](Ctx& c) -> Out { return me(*c.state); }},
    {"login", false, true,
     [](Ctx& c) -> Out {
         // The macro declares an expected, so the decoded value is read with a star. It also holds
         // a return statement, so nothing after a failed argument runs.
         CORVANTA_ARG(email, c.args.str("email"));
         auto r = login(*c.state, *email);
         if (!r) return std::unexpected(r.error());
         return opt_text(*r);
     }},
    {"verify", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(email, c.args.str("email"));
         CORVANTA_ARG(code, c.args.str("code"));
         return null_or(verify(c.app, *c.state, *email, *code));
     }},
    {"password_auth", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(login_name, c.args.str("login"));
         CORVANTA_ARG(password, c.args.str("password"));
         CORVANTA_ARG(create, c.args.boolean("create"));
         return null_or(password_auth(c.app, *c.state, *login_name, *password, *create));
     }},
    {"telegram_login", false, true, [](Ctx& c) -> Out { return null_or(telegram_login(c.app, *c.state)); }},
    {"logout", true, true,
     [](Ctx& c) -> Out {
         // Has no failure to report, so the answer is null whatever happened inside.
         logout(*c.state);
         return std::string("null");
     }},
    {"telegram_link", false, true,
     [](Ctx& c) -> Out {
         auto r = telegram_link(*c.state);
         if (!r) return std::unexpected(r.error());
         return text(*r);
     }},
    {"recent_meetings", false, true, [](Ctx& c) -> Out { return json_or(recent_meetings(*c.state)); }},
    {"meetings_list", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(limit, c.args.u32("limit"));
         return json_or(meetings_list(*c.state, *limit));
     }},
    {"meeting_detail", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(id, c.args.str("id"));
         return json_or(meeting_detail(*c.state, *id));
     }},
    {"meeting_transcript", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(id, c.args.str("id"));
         CORVANTA_ARG(offset, c.args.u32("offset"));
         return json_or(meeting_transcript(*c.state, *id, *offset));
     }},
    {"rename_speaker", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(id, c.args.str("id"));
         CORVANTA_ARG(from, c.args.str("from"));
         CORVANTA_ARG(to, c.args.str("to"));
         return json_or(rename_speaker(*c.state, *id, *from, *to));
     }},
    {"set_topic", false, true,
     [](Ctx& c) -> Out {
         // The three keys are all optional, so this layer accepts a call with none of them; which
         // combinations make sense is left to set_topic.
         CORVANTA_ARG(series_id, c.args.opt_str("seriesId"));
         CORVANTA_ARG(new_name, c.args.opt_str("newName"));
         CORVANTA_ARG(meeting_id, c.args.opt_str("meetingId"));
         return null_or(set_topic(*c.state, *series_id, *new_name, *meeting_id));
     }},
    {"followups", false, true, [](Ctx& c) -> Out { return json_or(followups(*c.state)); }},
    {"unlink_previous", false, true, [](Ctx& c) -> Out { return null_or(unlink_previous(*c.state)); }},
    {"share_meeting", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(id, c.args.str("id"));
         CORVANTA_ARG(chat_ids, c.args.i64_list("chatIds"));
         return json_or(share_meeting(*c.state, *id, *chat_ids));
     }},
    {"topics", false, true, [](Ctx& c) -> Out { return value_or(c.state->api->topics()); }},
    {"all_tasks", false, true, [](Ctx& c) -> Out { return value_or(c.state->api->all_tasks()); }},
    {"chats", false, true,
     [](Ctx& c) -> Out {
         auto list = c.state->api->get_chats();
         if (!list) return std::unexpected(list.error().chain());
         return records::chats_to_json(*list);
     }},
    {"update_chat", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(id, c.args.i64("id"));
         CORVANTA_ARG(keywords, c.args.str("autoKeywords"));
         return null_or(update_chat(*c.state, *id, *keywords));
     }},
    {"remove_chat", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(id, c.args.i64("id"));
         auto r = c.state->api->delete_chat(*id);
         if (!r) return std::unexpected(r.error().chain());
         return std::string("null");
     }},
    {"open_url", true, false,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(url, c.args.str("url"));
         // Checked before the launcher is fetched, so a link of another kind is refused without
         // reaching the desktop.
         if (!platform::is_web_link(*url)) return std::unexpected(std::string("разрешены только http(s)-ссылки"));
         if (auto r = launcher_for(c).open_url(*url); !r) return std::unexpected(r.error().chain());
         return std::string("null");
     }},
    {"save_text", false, false,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(name, c.args.str("name"));
         CORVANTA_ARG(content, c.args.str("content"));
         auto path = save_text(launcher_for(c), *name, *content);
         if (!path) return std::unexpected(path.error());
         return text(*path);
     }},
    {"send_log", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(note, c.args.str("note"));
         auto id = send_log(*c.state, *note);
         if (!id) return std::unexpected(id.error());
         // A decimal number is already valid JSON and needs no dump.
         return std::to_string(*id);
     }},
    {"take_ready", true, true,
     [](Ctx& c) -> Out {
         std::optional<std::string> id;
         {
             std::lock_guard lock(c.state->ready_mutex);
             // Swapping with an empty optional reads and clears the id in one hold of the lock.
             // Two calls at once therefore cannot both get the same meeting; the later one answers
             // null.
             id.swap(c.state->ready_meeting);
         }
         return opt_text(id);
     }},
    {"model_ready", true, false, [](Ctx&) -> Out { return std::string(models::model_present() ? "true" : "false"); }},
    {"choose_window", true, true,
     [](Ctx& c) -> Out {
         // An absent or null windowId is valid and clears the earlier choice.
         CORVANTA_ARG(window, c.args.opt_u32("windowId"));
         {
             // The inner block releases window_choice before rec_state is taken. Holding both here
             // would take them in the reverse of the agreed order and could deadlock with code
             // that follows it.
             std::lock_guard lock(c.state->window_choice_mutex);
             c.state->window_choice = *window;
         }
         // Held across the write as well as the test, so the recording cannot end or change folder
         // between the two. When nothing is being recorded, only the stored choice changes.
         std::lock_guard lock(c.state->rec_state_mutex);
         if (c.state->rec_state_value.is_recording()) write_window_choice(c.state->rec_state_value.folder, *window);
         return std::string("null");
     }},
    {"list_windows", false, false, [](Ctx&) -> Out { return std::string("[]"); }},
    {"screen_access", true, false,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(open_settings, c.args.boolean("openSettings"));
         return std::string("true");
     }},
    {"get_settings", true, true, [](Ctx& c) -> Out { return get_settings(*c.state); }},
    {"save_settings", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(s, c.args.settings_record("settings"));
         return null_or(save_settings(*c.state, *s));
     }},
    {"set_ui_lang", false, true,
     [](Ctx& c) -> Out {
         CORVANTA_ARG(lang, c.args.str("lang"));
         return null_or(set_ui_lang(*c.state, *lang));
     }},
    {"start_recording_cmd", false, true,
     [](Ctx& c) -> Out {
         // The result is an optional error, so here a value means failure and an empty one
         // success, the opposite of the expected results used by other bodies.
         if (auto e = start_recording_cmd(c.app, *c.state)) return std::unexpected(*e);
         return std::string("null");
     }},
    {"stop_recording_cmd", false, true,
     [](Ctx& c) -> Out {
         if (auto e = stop_recording_cmd(c.app, *c.state)) return std::unexpected(*e);
         return std::string("null");
     }},
    {"recording_state", true, true,
     [](Ctx& c) -> Out { return write_recording_status(recording_state(*c.state)); }},
}};

#undef CORVANTA_ARG

// Names must match exactly, including case. The pointer refers to the constant table and stays
// valid for the rest of the program, which lets a command thread keep it.
const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// The command steps, the same at once and as a task; every road answers the call.
void perform(platform::App& app, const Command& cmd, const platform::CommandCall& call) {
    // This shared pointer keeps the state alive until the body has ended and the reply is sent,
    // while Ctx carries only the raw pointer.
    std::shared_ptr<AppState> state;
    if (cmd.takes_state) {
        state = find_state(app);
        if (!state) {
            call.reply.error(std::format("состояние приложения не зарегистрировано (команда {})", cmd.name));
            return;
        }
    }
    Out out;
    // Without these handlers an exception would leave the call unanswered, and the page would keep
    // waiting. Both are logged and turned into an ordinary error; the second covers thrown objects
    // that do not derive from std::exception and have no text.
    try {
        Ctx ctx{app, state.get(), Args(call.args, cmd.name), cmd.name};
        out = cmd.run(ctx);
    } catch (const std::exception& e) {
        log::get(log::kApp)->error("Внутренняя ошибка (паника) в команде {}: {}", cmd.name, e.what());
        out = std::unexpected(std::format("Внутренняя ошибка в команде {}: {}", cmd.name, e.what()));
    } catch (...) {
        log::get(log::kApp)->error("Внутренняя ошибка (паника) в команде {}", cmd.name);
        out = std::unexpected(std::format("Внутренняя ошибка в команде {}", cmd.name));
    }
    if (out) call.reply.ok_text(*out);
    else call.reply.error(out.error());
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return std::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::span<const std::string_view> command_names() {
    // Built on the first call and kept, so the span returned stays valid after the function ends.
    static const auto names = [] {
        std::array<std::string_view, kCommands.size()> n{};
        for (std::size_t i = 0; i < kCommands.size(); ++i) n[i] = kCommands[i].name;
        return n;
    }();
    return names;
}

std::span<const std::string_view> event_names() {
    static constexpr std::array<std::string_view, 4> names{kModelProgressEvent, kModelReadyEvent, kModelErrorEvent,
                                                           kSummaryReadyEvent};
    return names;
}

// False covers both a command with its own thread and an unknown name, so it does not show that
// the name exists.
bool runs_at_once(std::string_view name) {
    const Command* c = find_command(name);
    return c && c->at_once;
}

bool invoke_handler(platform::App& app, platform::CommandCall call) {
    const Command* cmd = find_command(call.name);
    if (!cmd) return false;
    if (cmd->at_once) {
        perform(app, *cmd, call);
        return true;
    }
    try {
        // The call is copied into the thread's function, not moved, because the handler below
        // still needs its name and reply if the thread cannot start. The application is captured
        // by reference and must outlive the thread.
        spawn_thread("команде " + call.name, [&app, cmd, call] { perform(app, *cmd, call); });
    } catch (const std::exception& e) {
        // Reached when starting the thread fails; exceptions from the command body are handled
        // inside perform. The call has been answered here, so the function still returns true.
        call.reply.error(std::format("Команда {} не запустилась: {}", call.name, e.what()));
    }
    return true;
}

}  // namespace corvanta::shell

/*
 * Takes a page call from its name to its reply. invoke_handler finds the name's row in one
 * constant table and runs perform on the calling thread or on a new one. perform looks up the
 * application state if the row needs it, builds a Ctx and calls the row's function, which decodes
 * arguments through Args, calls the command body and turns its Answer into JSON text with one of
 * the converters. command_names and runs_at_once read the same table, so a command's name, thread
 * and need for state are set in its row alone.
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

#include <array>
#include <exception>
#include <format>
#include <optional>

namespace corvanta::shell {

using json = nlohmann::json;

namespace {

// The strict handler that dump uses by default throws on broken UTF-8, so one bad byte in a reply
// would turn the whole command into an internal error. Indent -1 keeps the text on one line.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

CommandAnswer null_answer(const Answer<void>& a) {
    if (!a) return std::unexpected(a.error());
    return std::string("null");
}

CommandAnswer json_answer(const Answer<json>& a) {
    if (!a) return std::unexpected(a.error());
    return dump(*a);
}

CommandAnswer text_answer(const Answer<std::string>& a) {
    if (!a) return std::unexpected(a.error());
    // Going through json adds the quotes and escapes: the text a"b is answered as "a\"b". Text
    // that is JSON already belongs in json_text_answer, or the page would get it as one quoted
    // string.
    return dump(json(*a));
}

CommandAnswer opt_text_answer(const Answer<std::optional<std::string>>& a) {
    if (!a) return std::unexpected(a.error());
    // The first * opens the expected, the second the optional. An empty string is still a value
    // and gives a pair of quotes; only none gives null.
    return *a ? dump(json(**a)) : std::string("null");
}

CommandAnswer json_text_answer(const Answer<std::string>& a) { return a; }

CommandAnswer number_answer(const Answer<std::int64_t>& a) {
    if (!a) return std::unexpected(a.error());
    return std::to_string(*a);
}

CommandAnswer bool_answer(const Answer<bool>& a) {
    if (!a) return std::unexpected(a.error());
    return std::string(*a ? "true" : "false");
}

namespace {

// What one run of a command works with. It lives on perform's stack and args refers to the call
// held there, so a row must not keep any of it after returning.
struct Ctx {
    platform::App& app;
    // Null in rows whose takes_state is false; such a row must not read it.
    AppState* state;  // set for commands that take the state
    Args args;
};

// Stops a row at the first argument that does not decode.
#define CORVANTA_ARG(var, expr)         \
    auto var = (expr);                  \
    if (!var) return std::unexpected(std::move(var.error()))

platform::Launcher& launcher_for(Ctx& c) {
    if (auto st = find_state(c.app)) return st->launcher();
    // Reached only when no state is registered, which open_url and save_text allow by not taking
    // the state. Built at the first such call, and once only even if two command threads get here
    // together, as a local static is.
    static std::shared_ptr<platform::Launcher> fallback = platform::make_desktop_launcher();
    return *fallback;
}

using Run = CommandAnswer (*)(Ctx&);
// One row of the table. run is a plain function pointer, so a row's lambda cannot capture anything
// and gets all it needs through Ctx. A body that blocks must not be at_once, since it would hold
// up the thread that delivered the call.
struct Command {
    std::string_view name;
    bool at_once;
    bool takes_state;
    Run run;
};

// The table's order. Each row decodes its arguments in the order listed, calls its one body and
// turns the body's result into the page's answer.
const std::array<Command, 35> kCommands{{
    {"me", false, true, [](Ctx& c) { return json_text_answer(me(*c.state)); }},
    {"login", false, true,
     [](Ctx& c) -> CommandAnswer {
         // The macro leaves email as an expected that holds a value, hence the * in the call
         // below. Its early return is a std::unexpected and the last one a CommandAnswer, so a row
         // using it has to spell out its return type.
         CORVANTA_ARG(email, c.args.str("email"));
         return opt_text_answer(login(*c.state, *email));
     }},
    {"verify", false, true,
     [](Ctx& c) -> CommandAnswer {
         // With both arguments missing the page hears of email alone, because the first failure
         // ends the row before code is decoded.
         CORVANTA_ARG(email, c.args.str("email"));
         CORVANTA_ARG(code, c.args.str("code"));
         return null_answer(verify(c.app, *c.state, *email, *code));
     }},
    {"password_auth", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(login_name, c.args.str("login"));
         CORVANTA_ARG(password, c.args.str("password"));
         CORVANTA_ARG(create, c.args.boolean("create"));
         return null_answer(password_auth(c.app, *c.state, *login_name, *password, *create));
     }},
    {"telegram_login", false, true, [](Ctx& c) { return null_answer(telegram_login(c.app, *c.state)); }},
    {"logout", true, true,
     [](Ctx& c) {
         logout(*c.state);
         // The default argument is a successful Answer<void>, so the page gets null once logout
         // has returned.
         return null_answer();
     }},
    {"telegram_link", false, true, [](Ctx& c) { return text_answer(telegram_link(*c.state)); }},
    {"recent_meetings", false, true, [](Ctx& c) { return json_answer(recent_meetings(*c.state)); }},
    {"meetings_list", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(limit, c.args.u32("limit"));
         return json_answer(meetings_list(*c.state, *limit));
     }},
    {"meeting_detail", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(id, c.args.str("id"));
         return json_answer(meeting_detail(*c.state, *id));
     }},
    {"meeting_transcript", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(id, c.args.str("id"));
         CORVANTA_ARG(offset, c.args.u32("offset"));
         return json_answer(meeting_transcript(*c.state, *id, *offset));
     }},
    {"rename_speaker", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(id, c.args.str("id"));
         CORVANTA_ARG(from, c.args.str("from"));
         CORVANTA_ARG(to, c.args.str("to"));
         return json_answer(rename_speaker(*c.state, *id, *from, *to));
     }},
    {"set_topic", false, true,
     [](Ctx& c) -> CommandAnswer {
         // opt_str fails here only for a value of the wrong kind. A missing key passes as none,
         // and set_topic decides what a missing meetingId means.
         CORVANTA_ARG(series_id, c.args.opt_str("seriesId"));
         CORVANTA_ARG(new_name, c.args.opt_str("newName"));
         CORVANTA_ARG(meeting_id, c.args.opt_str("meetingId"));
         return null_answer(set_topic(*c.state, *series_id, *new_name, *meeting_id));
     }},
    {"followups", false, true, [](Ctx& c) { return json_answer(followups(*c.state)); }},
    {"unlink_previous", false, true, [](Ctx& c) { return null_answer(unlink_previous(*c.state)); }},
    {"share_meeting", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(id, c.args.str("id"));
         CORVANTA_ARG(chat_ids, c.args.i64_list("chatIds"));
         return json_answer(share_meeting(*c.state, *id, *chat_ids));
     }},
    {"topics", false, true, [](Ctx& c) { return json_answer(topics(*c.state)); }},
    {"all_tasks", false, true, [](Ctx& c) { return json_answer(all_tasks(*c.state)); }},
    {"chats", false, true, [](Ctx& c) { return json_text_answer(chats(*c.state)); }},
    {"update_chat", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(id, c.args.i64("id"));
         CORVANTA_ARG(keywords, c.args.str("autoKeywords"));
         return null_answer(update_chat(*c.state, *id, *keywords));
     }},
    {"remove_chat", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(id, c.args.i64("id"));
         return null_answer(remove_chat(*c.state, *id));
     }},
    {"open_url", true, false,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(url, c.args.str("url"));
         return null_answer(open_url(launcher_for(c), *url));
     }},
    {"save_text", false, false,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(name, c.args.str("name"));
         CORVANTA_ARG(content, c.args.str("content"));
         return text_answer(save_text(launcher_for(c), *name, *content));
     }},
    {"send_log", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(note, c.args.str("note"));
         return number_answer(send_log(*c.state, *note));
     }},
    {"take_ready", true, true, [](Ctx& c) { return opt_text_answer(c.state->take_ready_meeting()); }},
    {"model_ready", true, false, [](Ctx&) { return bool_answer(models::model_present()); }},
    {"choose_window", true, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(window, c.args.opt_u32("windowId"));
         // The value is itself optional: a missing or null windowId is handed on as none instead
         // of being refused.
         c.state->choose_window(*window);
         return null_answer();
     }},
    {"list_windows", false, false, [](Ctx&) { return json_answer(list_windows()); }},
    {"screen_access", true, false,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(open_settings, c.args.boolean("openSettings"));
         return bool_answer(screen_access(*open_settings));
     }},
    {"get_settings", true, true, [](Ctx& c) { return json_text_answer(get_settings(*c.state)); }},
    {"save_settings", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(s, c.args.settings_record("settings"));
         return null_answer(save_settings(*c.state, *s));
     }},
    {"set_ui_lang", false, true,
     [](Ctx& c) -> CommandAnswer {
         CORVANTA_ARG(lang, c.args.str("lang"));
         return null_answer(set_ui_lang(*c.state, *lang));
     }},
    {"start_recording_cmd", false, true, [](Ctx& c) { return null_answer(start_recording_cmd(c.app, *c.state)); }},
    {"stop_recording_cmd", false, true, [](Ctx& c) { return null_answer(stop_recording_cmd(c.app, *c.state)); }},
    {"recording_state", true, true,
     [](Ctx& c) { return json_text_answer(write_recording_status(recording_state(*c.state))); }},
}};

#undef CORVANTA_ARG

// Exact, case-sensitive search; if a name stood in two rows, the first would win. The result
// points into the constant table, so it stays valid for a thread that outlives the caller's frame.
const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// The command steps, the same at once and as a task; every road answers the call.
void perform(platform::App& app, const Command& cmd, const platform::CommandCall& call) {
    // Holds a share of the state until the reply is sent, so a long command keeps it alive even if
    // the application lets go of it meanwhile. Ctx gets only the bare pointer.
    std::shared_ptr<AppState> state;
    if (cmd.takes_state) {
        state = find_state(app);
        if (!state) {
            call.reply.error(std::format("состояние приложения не зарегистрировано (команда {})", cmd.name));
            return;
        }
    }
    // Starts as a success with empty text, which is not JSON; the row's result or one of the
    // catches replaces it before it is used.
    CommandAnswer out;
    try {
        Ctx ctx{app, state.get(), Args(call.args, cmd.name)};
        out = cmd.run(ctx);
    } catch (const std::exception& e) {
        log::get(log::kApp)->error("Внутренняя ошибка (паника) в команде {}: {}", cmd.name, e.what());
        out = std::unexpected(std::format("Внутренняя ошибка в команде {}: {}", cmd.name, e.what()));
    } catch (...) {
        // A thrown value that is not a std::exception has no text to pass on, so the log and the
        // page get only the command's name.
        log::get(log::kApp)->error("Внутренняя ошибка (паника) в команде {}", cmd.name);
        out = std::unexpected(std::format("Внутренняя ошибка в команде {}", cmd.name));
    }
    // Sent after the try block on purpose: if a reply inside it threw, the catch would go on to
    // answer the same call a second time.
    if (out) call.reply.ok_text(*out);
    else call.reply.error(out.error());
}

}  // namespace

std::span<const std::string_view> command_names() {
    // Copied out once because a span needs the names side by side, while the table has them inside
    // its rows. Being static, the copy outlives the call, and its size follows the table.
    static const auto names = [] {
        std::array<std::string_view, kCommands.size()> n{};
        for (std::size_t i = 0; i < kCommands.size(); ++i) n[i] = kCommands[i].name;
        return n;
    }();
    return names;
}

std::span<const std::string_view> event_names() {
    // The count is part of the type: a sixth name does not compile until 5 is raised, while a
    // removed one would leave an empty name at the end.
    static constexpr std::array<std::string_view, 5> names{kModelProgressEvent, kModelReadyEvent, kModelErrorEvent,
                                                           kSummaryReadyEvent, kSettingsRefusedEvent};
    return names;
}

bool runs_at_once(std::string_view name) {
    const Command* c = find_command(name);
    // False means either a command with its own thread or an unknown name; command_names tells the
    // two apart.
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
        // call is copied into the thread, not moved, since the catch below still needs its name
        // and reply when the thread cannot be started. app is held by reference and must outlive
        // the thread.
        spawn_thread("команде " + call.name, [&app, cmd, call] { perform(app, *cmd, call); });
    } catch (const std::exception& e) {
        call.reply.error(std::format("Команда {} не запустилась: {}", call.name, e.what()));
    }
    // True after a failed start as well: that call has had its error reply, and false would make
    // the host answer it again.
    return true;
}

}  // namespace corvanta::shell

// The command dispatcher: names, where each command runs, argument decoding by kind, answer forms.

#include "main/commands.h"
#include "shell_fixture.h"

#include <regex>
#include <set>
#include <thread>

namespace corvanta::shell::testing {
namespace {

using json = nlohmann::json;

// Adds nothing to the shared fixture beyond a suite name of its own. Each test decides for itself
// whether to sign in and whether to register state, because some of them need one of these to be
// absent.
class BridgeTest : public ShellTest {};

TEST_F(BridgeTest, ThirtyFiveNamesEightAtOnce) {
    auto names = command_names();
    EXPECT_EQ(names.size(), 35u);
    std::set<std::string_view> at_once;
    for (auto n : names)
        if (runs_at_once(n)) at_once.insert(n);
    // Whole sets are compared, so the test fails both when one of these commands becomes a task
    // and when another command starts to run at once.
    EXPECT_EQ(at_once, (std::set<std::string_view>{"logout", "open_url", "take_ready", "model_ready", "choose_window",
                                                   "screen_access", "get_settings", "recording_state"}));
    // A set drops repeats, so 35 entries here as well as 35 names above means that no name is
    // listed twice.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 35u);
}

TEST_F(BridgeTest, NamesAreMatchedExactly) {
    make_state();
    // Near misses of registered names: changed case, a space on either side, start_recording
    // without its _cmd ending, nothing at all, a trailing newline. None of them may be trimmed or
    // folded into a match.
    for (const char* name : {"Me", "me ", " me", "ME", "start_recording", "", "recording_state\n"})
        EXPECT_EQ(call(name).text, "<not taken>") << '"' << name << '"';
    // A correct name is taken on the same state, so the refusals above come from the names and not
    // from the setup.
    EXPECT_TRUE(call("list_windows").ok);
}

// What a call answers: an invalid-argument error for a key, or exactly this answer.
struct Want {
    // When this is set, ok and text are not looked at: the call must be refused, and its text must
    // begin with the invalid-argument message for this key.
    std::optional<std::string> invalid_key;
    bool ok = false;
    std::string text;
};
Want invalid(std::string key) { return {std::move(key), false, {}}; }
Want answer(bool ok, std::string text) { return {std::nullopt, ok, std::move(text)}; }

// Sign-in and state are both needed because the rows with accepted arguments run their commands
// through to a real answer. The rows with an invalid key must stop at decoding.
TEST_F(BridgeTest, ArgumentsByKind) {
    sign_in();
    make_state();
    // The number rows sit on the edges of their types. 4294967295 is the largest unsigned 32-bit
    // value and is taken, while 4294967296 is refused; 9223372036854775808 is one past the largest
    // signed 64-bit value. Numbers written 1.0 or 5.0 are held by the JSON library as floating
    // point and are refused although they are whole.
    struct Case {
        const char* what;
        const char* command;
        // Braces around key and value pairs become an object, so {{"id", 12}} is {"id":12}. Empty
        // braces would give null, which is why rows without arguments spell out json::object().
        json args;
        Want want;
    } cases[] = {
        // string
        {"string missing", "meeting_detail", json::object(), invalid("id")},
        {"string null", "meeting_detail", {{"id", nullptr}}, invalid("id")},
        {"string as number", "meeting_detail", {{"id", 12}}, invalid("id")},
        {"empty strings taken", "rename_speaker", {{"id", ""}, {"from", ""}, {"to", ""}}, answer(false, json("пустое имя").dump(-1, ' ', true))},
        // optional string
        {"optional strings absent or null", "set_topic", {{"seriesId", nullptr}}, answer(false, json("запись не идёт").dump(-1, ' ', true))},
        {"optional string as number", "set_topic", {{"newName", 5}}, invalid("newName")},
        // boolean
        {"boolean false", "screen_access", {{"openSettings", false}}, answer(true, "true")},
        {"boolean missing", "screen_access", json::object(), invalid("openSettings")},
        {"boolean as string", "screen_access", {{"openSettings", "true"}}, invalid("openSettings")},
        {"boolean as number", "screen_access", {{"openSettings", 1}}, invalid("openSettings")},
        {"boolean null", "screen_access", {{"openSettings", nullptr}}, invalid("openSettings")},
        // unsigned 32-bit
        {"u32 missing", "meetings_list", json::object(), invalid("limit")},
        {"u32 negative", "meetings_list", {{"limit", -1}}, invalid("limit")},
        {"u32 too large", "meetings_list", {{"limit", 4294967296ull}}, invalid("limit")},
        {"u32 written 1.0", "meetings_list", {{"limit", 1.0}}, invalid("limit")},
        {"u32 as string", "meetings_list", {{"limit", "12"}}, invalid("limit")},
        {"u32 zero taken", "meetings_list", {{"limit", 0}}, answer(true, "[]")},
        {"u32 second key", "meeting_transcript", {{"id", "m"}, {"offset", -2}}, invalid("offset")},
        // optional unsigned 32-bit
        {"opt u32 absent", "choose_window", json::object(), answer(true, "null")},
        {"opt u32 null", "choose_window", {{"windowId", nullptr}}, answer(true, "null")},
        {"opt u32 largest", "choose_window", {{"windowId", 4294967295u}}, answer(true, "null")},
        {"opt u32 negative", "choose_window", {{"windowId", -1}}, invalid("windowId")},
        {"opt u32 too large", "choose_window", {{"windowId", 4294967296ull}}, invalid("windowId")},
        {"opt u32 written 1.0", "choose_window", {{"windowId", 1.0}}, invalid("windowId")},
        // signed 64-bit
        {"i64 as digits string", "remove_chat", {{"id", "12"}}, invalid("id")},
        {"i64 written 5.0", "remove_chat", {{"id", 5.0}}, invalid("id")},
        {"i64 beyond range", "remove_chat", {{"id", 9223372036854775808ull}}, invalid("id")},
        {"i64 negative taken", "remove_chat", {{"id", -5}}, answer(true, "null")},
        {"i64 then string", "update_chat", {{"id", 3}, {"autoKeywords", nullptr}}, invalid("autoKeywords")},
        // list of signed 64-bit
        {"empty list taken", "share_meeting", {{"id", "m"}, {"chatIds", json::array()}}, answer(true, R"({"shared":[]})")},
        {"string in list", "share_meeting", {{"id", "m"}, {"chatIds", {1, "2"}}}, invalid("chatIds")},
        {"bare number for list", "share_meeting", {{"id", "m"}, {"chatIds", 5}}, invalid("chatIds")},
        {"list missing", "share_meeting", {{"id", "m"}}, invalid("chatIds")},
        // settings record
        {"settings missing", "save_settings", json::object(), invalid("settings")},
        {"settings as number", "save_settings", {{"settings", 5}}, invalid("settings")},
        {"settings null", "save_settings", {{"settings", nullptr}}, invalid("settings")},
        {"settings as string", "save_settings", {{"settings", "{}"}}, invalid("settings")},
        {"settings field of wrong type", "save_settings",
         {{"settings", {{"server_url", 1}, {"user_name", "a"}, {"model_path", ""}, {"keep_audio", false}}}},
         invalid("settings")},
        // the first failing key in table order is the one reported
        {"first failing key", "verify", {{"email", 5}}, invalid("email")},
        {"password_auth create last", "password_auth", {{"login", "a"}, {"password", "b"}, {"create", "no"}},
         invalid("create")},
        // extra keys are ignored
        {"extra keys", "list_windows", {{"x", 1}, {"windowId", "zz"}}, answer(true, "[]")},
    };
    for (const Case& c : cases) {
        Got a = call(c.command, c.args);
        if (c.want.invalid_key) {
            EXPECT_FALSE(a.ok) << c.what;
            // rfind from position 0 can match only at the very start, so this is a prefix test.
            // The last argument of invalid_args is empty, which leaves open whatever explanation
            // follows the key.
            EXPECT_EQ(str_of(a).rfind(invalid_args(c.command, *c.want.invalid_key, ""), 0), 0u)
                << c.what << ": " << str_of(a);
        } else {
            EXPECT_EQ(a.ok, c.want.ok) << c.what << ": " << a.text;
            EXPECT_EQ(a.text, c.want.text) << c.what;
        }
    }
    // Refused arguments never reached a body: the chat the server saw is only the one that was taken.
    EXPECT_EQ(server.count("DELETE", "/me/chats/-5"), 1u);
    // The string "12" was refused as an id, so it must not have been turned into a number and sent
    // either.
    EXPECT_EQ(server.requests("DELETE", "/me/chats/12").size(), 0u);
}

TEST_F(BridgeTest, AnswersKeepTheirKeyOrders) {
    sign_in();
    settings::Settings s{"https://x.example", "Анна", "", true, "en"};
    make_state(s);
    // ordered_json keeps the keys as they stand in the text. Plain json would sort them while
    // parsing and so lose the very order under test.
    auto keys = [](const std::string& text) {
        std::vector<std::string> out;
        for (auto& [k, _] : nlohmann::ordered_json::parse(text).items()) out.push_back(k);
        return out;
    };
    // The stray argument must not disturb a command that needs none.
    Got settings_answer = call("get_settings", {{"ignored", true}});
    ASSERT_TRUE(settings_answer.ok);
    EXPECT_EQ(keys(settings_answer.text),
              (std::vector<std::string>{"server_url", "user_name", "model_path", "keep_audio", "ui_lang"}));

    // Passed-through replies come out with their keys sorted.
    server.on("GET", "/series", test::Reply::json(200, json::parse(R"({"b":1,"a":{"d":1,"c":2}})")));
    // Sorting reaches nested objects as well: b before a, and d before c, come back as a, b and c,
    // d.
    EXPECT_EQ(call("topics").text, R"({"a":{"c":2,"d":1},"b":1})");
    server.on("GET", "/me/chats", test::Reply::json(200, json::array()));
    EXPECT_EQ(call("chats").text, "[]");

    EXPECT_EQ(call("telegram_link").text, R"("https://t.me/corvanta_bot?start=link")");
    EXPECT_EQ(call("take_ready").text, "null");
    // Reading takes the id away: null before one is set, "m-7" exactly once, then null again.
    state->set_ready_meeting("m-7");
    EXPECT_EQ(call("take_ready").text, R"("m-7")");
    EXPECT_EQ(call("take_ready").text, "null");
    EXPECT_EQ(call("model_ready").text, "false");
}

TEST_F(BridgeTest, ClientErrorsAreAnsweredAsTheirText) {
    sign_in();
    make_state();
    api->set_base_url(test::ServiceStandIn::closed_url());
    for (const char* name : {"telegram_link", "chats", "topics", "all_tasks"}) {
        Got a = call(name);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_FALSE(str_of(a).empty()) << name;
    }
    // The same text the client gives, nothing in front (curl's "after N ms" varies from call to call).
    auto direct = api->topics();
    ASSERT_FALSE(direct);
    const std::regex elapsed(R"(after \d+ ms)");
    // Both texts go through the same replacement, so "after 0 ms" and "after 3 ms" both become
    // "after N ms" while every other character still has to agree.
    EXPECT_EQ(std::regex_replace(str_of(call("topics")), elapsed, "after N ms"),
              std::regex_replace(direct.error().chain(), elapsed, "after N ms"));
}

TEST_F(BridgeTest, TasksDoNotHoldTheReceivingThread) {
    sign_in();
    make_state();
    Gate gate;
    // The script holds a plain pointer, so the gate has to outlive the start that waits on it.
    script.start_gate = &gate;
    // Atomic because the answer can arrive on another thread than the one polling it below.
    std::atomic<bool> answered{false};
    platform::Reply reply([&](bool, std::string) { answered = true; });
    // A true result says that the command was taken, not that it has finished; the outcome comes
    // later through reply.
    EXPECT_TRUE(invoke_handler(*app, platform::CommandCall{"start_recording_cmd", json::object(), "settings", reply}));
    // Waits until the start is really standing at the gate. Without this, the next check could
    // pass merely because the task had not begun yet.
    gate.await_waiters(1);
    EXPECT_FALSE(answered.load());
    // Light commands are answered before invoke_handler returns, even while the task is blocked.
    platform::Reply light([](bool, std::string) {});
    EXPECT_TRUE(invoke_handler(*app, platform::CommandCall{"recording_state", json::object(), "settings", light}));
    EXPECT_TRUE(light.answered());
    gate.open();
    // At most 500 waits of 10 ms, about 5 s, so a lost answer fails the check below instead of
    // hanging the test.
    for (int i = 0; i < 500 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered.load());
    // The start succeeded once the gate opened, so there is a recording to end. Its finalizing is
    // awaited as well, so that no work is left running when the fixture is torn down.
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
}

TEST_F(BridgeTest, InternalFailureStillAnswers) {
    sign_in();
    make_state();
    // The exception leaves the body of the command and must still become a reply: a failed one
    // that names the command and ends with the exception's own text.
    script.throw_on_start = true;
    test::LogCapture logs;
    Got a = call("start_recording_cmd");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(str_of(a), "Внутренняя ошибка в команде start_recording_cmd: сбой устройства (проверка)");
    // The start guard was released on the way out: the next start goes through.
    script.throw_on_start = false;
    EXPECT_EQ(call("start_recording_cmd").text, "null");
    EXPECT_TRUE(state->rec_state().is_recording());
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
}

TEST_F(BridgeTest, WithoutRegisteredStateOnlyStatelessCommandsRun) {
    // make_state has not been called, so a command that reads state must answer with an error
    // naming itself instead of touching something that is not there. The two calls after it need
    // no state and run as usual.
    Got a = call("get_settings");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(str_of(a).find("get_settings"), std::string::npos);
    EXPECT_EQ(call("list_windows").text, "[]");
    EXPECT_EQ(call("screen_access", {{"openSettings", true}}).text, "true");
}

TEST_F(BridgeTest, OpenUrlTakesOnlyWebLinks) {
    make_state();
    for (const char* bad : {"HTTPS://x.example", "ftp://x.example", "", "javascript:alert(1)", "file:///etc/passwd"}) {
        Got a = call("open_url", {{"url", bad}});
        EXPECT_EQ(str_of(a), "разрешены только http(s)-ссылки") << bad;
    }
    // The error text alone would not show that nothing was opened, so the launcher's own record is
    // checked too.
    EXPECT_TRUE(launcher->urls.empty());
    EXPECT_EQ(call("open_url", {{"url", "https://x.example/a?b"}}).text, "null");
    // Exactly one entry, with path and query unchanged.
    EXPECT_EQ(launcher->urls, std::vector<std::string>{"https://x.example/a?b"});
}

}  // namespace
}  // namespace corvanta::shell::testing

/*
 * Checks the path between a page's script and the program without any window: a message text and
 * the page's address go into PageBridge, which drops the message, answers it itself or hands it to
 * a dispatcher. Answers and events come out as script text through a callback, and the tests
 * record that text in vectors. A KeptEvents object shared by several bridges carries events over
 * to pages that listen later. The remaining tests cover the pieces around this path: message
 * parsing, the origin check, the one-time reply, and the policy, content type and background
 * colour of the page's document.
 */
#include "platform/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::platform {
namespace {
using nlohmann::json;

TEST(PageMessage, ReadsCallsAndRefusesOtherShapes) {
    auto ok = parse_page_message(R"({"id":7,"cmd":"get_settings","args":{"a":1}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, 7u);
    EXPECT_EQ(ok->command, "get_settings");
    EXPECT_EQ(ok->args, json({{"a", 1}}));
    auto no_args = parse_page_message(R"({"id":1,"cmd":"me"})");
    ASSERT_TRUE(no_args);
    // Missing arguments become an empty object, so a command can look up keys without first asking
    // whether there were arguments.
    EXPECT_EQ(no_args->args, json::object());

    struct Case {
        std::string_view name;
        std::string_view text;
        std::uint64_t want_id;  // 0: no id could be read
    };
    // A fault in the command or the arguments still yields the id, so that the refusal can be sent
    // to the waiting call. An id must be a non-negative number: -1 and "1" both count as
    // unreadable.
    const Case bad[] = {
        {"not JSON", "{", 0},
        {"not an object", "[1,2]", 0},
        {"no id", R"({"cmd":"me"})", 0},
        {"negative id", R"({"id":-1,"cmd":"me"})", 0},
        {"id as text", R"({"id":"1","cmd":"me"})", 0},
        {"no command", R"({"id":3})", 3},
        {"command not text", R"({"id":4,"cmd":5})", 4},
        {"arguments not an object", R"({"id":5,"cmd":"me","args":[1]})", 5},
    };
    for (const auto& c : bad) {
        // Set afresh for each case, so an id read from an earlier message cannot pass for this
        // one's.
        std::uint64_t id = 0;
        EXPECT_FALSE(parse_page_message(c.text, &id)) << c.name;
        EXPECT_EQ(id, c.want_id) << c.name;
    }
}

TEST(AppOrigin, OnlyTheEmbeddedPageItself) {
    struct Case {
        std::string_view url;
        bool want;
    };
    const Case cases[] = {
        {"corvanta://app/index.html", true},
        {"corvanta://app", true},
        {"corvanta://app/", true},
        {"corvanta://app?x=1", true},
        {"corvanta://app.evil/index.html", false},
        {"corvanta://app@evil/index.html", false},
        {"corvanta://application/index.html", false},
        {"CORVANTA://app/index.html", false},
        {"https://app/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.url), c.want) << c.url;
}

TEST(Scripts, AnswersAreSafeAsciiLiterals) {
    // Hostile text in an answer must stay data: no raw quote, line end or U+2028 reaches the script.
    json value = {{"t", "\"); alert(1); (\"\n\u2028</script>"}};
    std::string text;
    Reply reply([&](bool, std::string t) { text = std::move(t); });
    ASSERT_TRUE(reply.ok(value));
    // The loop variable is unsigned on purpose: where char is signed, bytes of 0x80 and above
    // would be negative and pass the comparison.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
    EXPECT_EQ(json::parse(text), value);
    // The answer text is pasted into the call as it stands, so it must already be a complete
    // literal. The && guard turns the script into a no-op on a page that has not set up its
    // object.
    std::string script = answer_script(9, true, text);
    EXPECT_EQ(script, "window.__CORVANTA__&&window.__CORVANTA__.__answer(9,true," + text + ");");

    // The event's name is escaped like its data: the quote inside it arrives as \" and does not
    // end the literal.
    std::string ev = event_script("summary-ready\"", json("id\n"));
    EXPECT_EQ(ev, R"(window.__CORVANTA__&&window.__CORVANTA__.__event("summary-ready\"","id\n");)");
}

// Copies of a Reply share one completion, so whichever copy finishes first is the only one
// delivered.
TEST(ReplyTest, AnswersOnceWhicheverThreadCompletes) {
    std::vector<std::pair<bool, std::string>> got;
    std::mutex m;
    Reply reply([&](bool ok, std::string t) {
        std::lock_guard lock(m);
        got.emplace_back(ok, std::move(t));
    });
    std::vector<std::thread> threads;
    // Each thread owns a copy of the reply. Which number wins is open, so the test checks the
    // count and the success flag but not the value.
    for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply.ok(json(i)); });
    for (auto& t : threads) t.join();
    // Completing an answered reply returns false and never reaches the callback, so the list still
    // holds one entry.
    EXPECT_FALSE(reply.error("later"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].first);
}

TEST(ReplyTest, KeepsFieldOrderAndChecksJsonText) {
    std::string text;
    bool ok = false;
    // ordered_json keeps the order of insertion. The plain json type sorts its keys and would put
    // keep_audio before server_url.
    nlohmann::ordered_json rec;
    rec["server_url"] = "x";
    rec["keep_audio"] = false;
    Reply(([&](bool o, std::string t) { ok = o, text = std::move(t); })).ok(rec);
    EXPECT_EQ(text, R"({"server_url":"x","keep_audio":false})");

    // Ready-made JSON text keeps its own key order: parsing it into plain json and writing it out
    // again would put "a" first.
    Reply(([&](bool o, std::string t) { ok = o, text = std::move(t); })).ok_text("{\"b\":1,\"a\":2}");
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, R"({"b":1,"a":2})");
    // Text that is not JSON would run as code once pasted into the answer script, so it is
    // replaced by a failed answer with an error message.
    Reply(([&](bool o, std::string t) { ok = o, text = std::move(t); })).ok_text("alert(1)");
    EXPECT_FALSE(ok);
    EXPECT_EQ(json::parse(text), json("ответ команды не является JSON"));
}

// A page bridge wired to a recording dispatcher and grant.
struct Harness {
    std::vector<std::string> scripts;
    std::vector<CommandCall> calls;
    // What the dispatcher returns: false means that it does not know the command, and the bridge
    // then answers with an error itself.
    bool take = true;
    std::vector<std::string> granted{"plugin:event|listen", "plugin:event|unlisten", "plugin:window|title"};
    // Declared after the members its callbacks use, so they are built before it and destroyed
    // after it.
    PageBridge bridge{"settings",
                      [this](CommandCall c) {
                          // Keeping the call also keeps its reply, which lets a test answer long
                          // after on_message has returned.
                          calls.push_back(c);
                          return take;
                      },
                      [this](std::string_view cmd, std::string_view label, bool local) {
                          // Three things must hold together: a local page, the right window label
                          // and a listed command.
                          return local && label == "settings" && std::ranges::find(granted, cmd) != granted.end();
                      },
                      [this](std::string s) { scripts.push_back(std::move(s)); }};

    void call(std::string_view text, std::string_view url = kStartUrl) { bridge.on_message(text, url); }
    // An empty string means that no script was sent, which is how the tables below express "no
    // answer".
    std::string last() const { return scripts.empty() ? std::string() : scripts.back(); }
};

TEST(PageBridgeTest, ProgramCommandsGoToTheDispatcherAndAnswerByCallId) {
    Harness h;
    h.call(R"({"id":12,"cmd":"get_settings","args":{"x":true}})");
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0].name, "get_settings");
    EXPECT_EQ(h.calls[0].args, json({{"x", true}}));
    EXPECT_EQ(h.calls[0].window_label, "settings");
    EXPECT_TRUE(h.scripts.empty());  // not answered until the command answers

    // The command answers from another thread, after on_message has returned. The join is needed
    // before the scripts are read, since the harness does not lock them. The id 12 travels with
    // the reply, so the command never handles it.
    std::thread([reply = h.calls[0].reply] { reply.ok(json{{"a", 1}}); }).join();
    ASSERT_EQ(h.scripts.size(), 1u);
    EXPECT_EQ(h.last(), R"(window.__CORVANTA__&&window.__CORVANTA__.__answer(12,true,{"a":1});)");
}

TEST(PageBridgeTest, RefusalsAndUnknownCommands) {
    struct Case {
        std::string_view name;
        std::string_view message;
        std::string_view url;
        bool take;
        std::size_t want_dispatched;
        std::string want_script;  // empty: no answer at all
    };
    const Case cases[] = {
        {"unknown command answered by the host", R"({"id":1,"cmd":"Get_settings"})", kStartUrl, false, 1,
         R"(window.__CORVANTA__&&window.__CORVANTA__.__answer(1,false,"\u043d\u0435\u0438\u0437\u0432\u0435\u0441\u0442\u043d\u0430\u044f \u043a\u043e\u043c\u0430\u043d\u0434\u0430: Get_settings");)"},
        {"foreign page: dropped unanswered", R"({"id":2,"cmd":"get_settings"})", "https://evil.example/", true, 0, ""},
        {"lookalike origin: dropped", R"({"id":3,"cmd":"get_settings"})", "corvanta://app.evil/", true, 0, ""},
        {"framework command outside the grant", R"({"id":4,"cmd":"plugin:notification|notify"})", kStartUrl, true, 0,
         R"(window.__CORVANTA__&&window.__CORVANTA__.__answer(4,false,"\u043a\u043e\u043c\u0430\u043d\u0434\u0430 plugin:notification|notify \u043d\u0435 \u0440\u0430\u0437\u0440\u0435\u0448\u0435\u043d\u0430 \u044d\u0442\u043e\u043c\u0443 \u043e\u043a\u043d\u0443");)"},
        {"granted but not served", R"({"id":5,"cmd":"plugin:window|title"})", kStartUrl, true, 0,
         R"(window.__CORVANTA__&&window.__CORVANTA__.__answer(5,false,"\u043a\u043e\u043c\u0430\u043d\u0434\u0430 plugin:window|title \u043d\u0435 \u043f\u043e\u0434\u0434\u0435\u0440\u0436\u0438\u0432\u0430\u0435\u0442\u0441\u044f");)"},
        {"malformed call with an id", R"({"id":6,"cmd":"me","args":"x"})", kStartUrl, true, 0,
         R"(window.__CORVANTA__&&window.__CORVANTA__.__answer(6,false,"\u0430\u0440\u0433\u0443\u043c\u0435\u043d\u0442\u044b \u0432\u044b\u0437\u043e\u0432\u0430 \u0434\u043e\u043b\u0436\u043d\u044b \u0431\u044b\u0442\u044c \u043e\u0431\u044a\u0435\u043a\u0442\u043e\u043c");)"},
        {"malformed call without an id: nothing to answer", R"({"cmd":"me"})", kStartUrl, true, 0, ""},
    };
    for (const auto& c : cases) {
        // A new harness for each case, so last() cannot return the script of the case before.
        Harness h;
        h.take = c.take;
        h.call(c.message, c.url);
        EXPECT_EQ(h.calls.size(), c.want_dispatched) << c.name;
        EXPECT_EQ(h.last(), c.want_script) << c.name;
    }
}

TEST(PageBridgeTest, ListenedEventsReachThePageAndOthersDoNot) {
    Harness h;
    h.bridge.emit("model-ready", nullptr);
    EXPECT_TRUE(h.scripts.empty());

    h.call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"model-ready","target":{"kind":"Any"},"handler":3}})");
    // The answer to a listen call is the handler number the page sent, here 3, and the page hands
    // the same number back as eventId to stop listening.
    EXPECT_EQ(h.last(), "window.__CORVANTA__&&window.__CORVANTA__.__answer(1,true,3);");
    EXPECT_TRUE(h.bridge.listens("model-ready"));
    h.bridge.emit("model-ready", nullptr);
    EXPECT_EQ(h.last(), R"(window.__CORVANTA__&&window.__CORVANTA__.__event("model-ready",null);)");
    // Compared by count, because an unwanted script with the same text as the last one would
    // escape a look at last().
    std::size_t before = h.scripts.size();
    h.bridge.emit("summary-ready", "m1");
    EXPECT_EQ(h.scripts.size(), before);

    h.call(R"({"id":2,"cmd":"plugin:event|unlisten","args":{"event":"model-ready","eventId":3}})");
    EXPECT_FALSE(h.bridge.listens("model-ready"));

    // An empty event name is refused with an answer, so the page's call does not stay open.
    h.call(R"({"id":3,"cmd":"plugin:event|listen","args":{"event":"","handler":1}})");
    EXPECT_NE(h.last().find("__answer(3,false"), std::string::npos);
}

// One load of the page: a bridge on the run's kept events, and the scripts sent to that page.
struct PageLoad {
    std::vector<std::string> scripts;
    PageBridge bridge;
    // The dispatcher takes nothing and only the listen command is granted, so every script is
    // either an answer to a listen call or an event.
    explicit PageLoad(std::shared_ptr<KeptEvents> kept)
        : bridge("settings", [](CommandCall) { return false; },
                 [](std::string_view cmd, std::string_view, bool local) { return local && cmd == "plugin:event|listen"; },
                 [this](std::string s) { scripts.push_back(std::move(s)); }, std::move(kept)) {}
    // Listens as the page's start does; gives the events the page got along with the answers.
    std::vector<std::string> listen(const std::vector<std::string_view>& events) {
        // Only scripts sent from here on are looked at, so events delivered before this call are
        // not reported again.
        const std::size_t from = scripts.size();
        std::int64_t id = 0;
        for (auto e : events) {
            // Ids start at 1, since 0 stands for an unreadable id; the same number serves as the
            // handler.
            ++id;
            const json call{{"id", id}, {"cmd", "plugin:event|listen"},
                            {"args", {{"event", e}, {"target", {{"kind", "Any"}}}, {"handler", id}}}};
            bridge.on_message(call.dump(), kStartUrl);
        }
        std::vector<std::string> got;
        for (std::size_t i = from; i < scripts.size(); ++i)
            if (scripts[i].find("__event(") != std::string::npos) got.push_back(scripts[i]);
        return got;
    }
};

const std::vector<std::string_view> kPageEvents{"model-progress", "model-ready", "model-error", "summary-ready",
                                                "settings-refused"};

TEST(KeptEventsTest, TheModelsLastEventReachesEveryPageThatListensLater) {
    // The events go straight into the store, and the final false says that no page has received
    // them.
    auto kept = std::make_shared<KeptEvents>();
    // Before any window: the download progressed, then failed; a summary came too.
    kept->sent("model-progress", json::array({4194304, 574041195}), false);
    const std::string failed = "не удалось скачать модель распознавания ни с одного адреса: нет сети";
    kept->sent("model-error", failed, false);
    kept->sent("summary-ready", "m1", false);

    PageLoad first(kept);
    // The model's events share one place in the store, so the error has replaced the progress
    // although the page listens for progress first. The summary is missing from the result because
    // it is not kept at all.
    EXPECT_EQ(first.listen(kPageEvents), (std::vector<std::string>{event_script("model-error", json(failed))}));
    // The page loaded again (its process died) is told too.
    PageLoad reloaded(kept);
    EXPECT_EQ(reloaded.listen(kPageEvents), (std::vector<std::string>{event_script("model-error", json(failed))}));

    // The retry's events replace it: a page sent them as they came, and a later page gets only the newest.
    reloaded.bridge.emit("model-progress", json::array({8388608, 574041195}));
    EXPECT_NE(reloaded.scripts.back().find(R"(__event("model-progress",[8388608,574041195]))"), std::string::npos);
    EXPECT_EQ(PageLoad(kept).listen(kPageEvents),
              (std::vector<std::string>{R"(window.__CORVANTA__&&window.__CORVANTA__.__event("model-progress",[8388608,574041195]);)"}));
    reloaded.bridge.emit("model-ready", nullptr);
    EXPECT_EQ(PageLoad(kept).listen(kPageEvents),
              (std::vector<std::string>{R"(window.__CORVANTA__&&window.__CORVANTA__.__event("model-ready",null);)"}));
    // A page that listens to nothing of the model is handed nothing.
    EXPECT_TRUE(PageLoad(kept).listen({"summary-ready"}).empty());
}

// Unlike the model's state, this event is used up by its first delivery. The three blocks differ
// in when it is sent: before any page exists, to a listening page, and to a page that has not
// begun to listen.
TEST(KeptEventsTest, ARefusedSettingsFileIsToldToOnePageOfTheRun) {
    const json file{{"path", "/home/u/.config/corvanta-ai/settings.json"},
                    {"reason", "invalid type: string \"yes\", expected a boolean at line 5 column 21"},
                    {"kept_as", "/home/u/.config/corvanta-ai/settings.json.bad"}};
    const std::string told = event_script("settings-refused", file);
    {
        // Sent before the window was built: the first page that listens gets it, a reloaded one does not.
        auto kept = std::make_shared<KeptEvents>();
        kept->sent("settings-refused", file, false);
        PageLoad first(kept);
        EXPECT_EQ(first.listen(kPageEvents), (std::vector<std::string>{told}));
        // A second load on the same store gets nothing, since the first has taken the event out.
        EXPECT_TRUE(PageLoad(kept).listen(kPageEvents).empty());
    }
    {
        // Sent to a page that listened already: told there, kept for no other.
        auto kept = std::make_shared<KeptEvents>();
        PageLoad first(kept);
        EXPECT_TRUE(first.listen(kPageEvents).empty());
        // A direct delivery counts as the one telling, so nothing is kept for the load that
        // follows.
        first.bridge.emit("settings-refused", file);
        EXPECT_EQ(first.scripts.back(), told);
        EXPECT_TRUE(PageLoad(kept).listen(kPageEvents).empty());
    }
    {
        // Sent while the page was loading, before it listened: it gets it once it listens.
        auto kept = std::make_shared<KeptEvents>();
        PageLoad loading(kept);
        // With no listener the event goes into the store instead of being lost, and the listen
        // call below fetches it.
        loading.bridge.emit("settings-refused", file);
        EXPECT_TRUE(loading.scripts.empty());
        EXPECT_EQ(loading.listen(kPageEvents), (std::vector<std::string>{told}));
        EXPECT_TRUE(PageLoad(kept).listen(kPageEvents).empty());
    }
}

TEST(PageBridgeTest, ADispatcherThatThrowsAnswersAnError) {
    std::vector<std::string> scripts;
    // The return type has to be written out: a lambda that only throws is deduced as void and
    // would not fit a callback returning bool. The bridge catches the exception and fails the call
    // under its own id, so the page is not left waiting.
    PageBridge bridge("settings", [](CommandCall) -> bool { throw std::runtime_error("boom"); },
                      [](std::string_view, std::string_view, bool) { return false; },
                      [&](std::string s) { scripts.push_back(std::move(s)); });
    bridge.on_message(R"({"id":1,"cmd":"me"})", kStartUrl);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("__answer(1,false"), std::string::npos);
}

TEST(PagePolicy, InsertedAtTheTopOfTheHead) {
    // A policy given in a meta element applies only to what follows it, so it has to come before
    // the page's first script; nothing but the charset goes ahead of it.
    const std::string meta = std::string("<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"") +
                             std::string(page_policy()) + "\">";
    struct Case {
        std::string_view name;
        std::string_view in;
        std::string want;
    };
    // The place falls back step by step: after the opening head tag, else after the doctype, else
    // at the very start. The tag's name is matched whole and without regard to case, so <HEAD
    // lang="ru"> counts and <header> does not.
    const Case cases[] = {
        {"plain head", "<!doctype html><html><head><script>x</script></head>",
         "<!doctype html><html><head>" + meta + "<script>x</script></head>"},
        {"head with attributes, upper case", "<HTML><HEAD lang=\"ru\"><title>t</title>",
         "<HTML><HEAD lang=\"ru\">" + meta + "<title>t</title>"},
        {"a header element is not the head", "<!DOCTYPE html><body><header>h</header>",
         "<!DOCTYPE html>" + meta + "<body><header>h</header>"},
        {"no doctype and no head", "<p>x</p>", meta + "<p>x</p>"},
    };
    for (const auto& c : cases) {
        auto out = with_page_policy(std::vector<std::uint8_t>(c.in.begin(), c.in.end()));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.name;
    }
    EXPECT_EQ(page_policy().find("'unsafe-eval'"), std::string_view::npos);
    EXPECT_NE(page_policy().find("default-src 'self'"), std::string_view::npos);
}

// The type follows from the file's extension; a path without one is served as plain bytes.
TEST(PagePolicy, ContentTypes) {
    EXPECT_EQ(content_type_of("/index.html"), "text/html");
    EXPECT_EQ(content_type_of("/fonts/fonts.css"), "text/css");
    EXPECT_EQ(content_type_of("/fonts/Onest-normal-cyr-lo.woff2"), "font/woff2");
    EXPECT_EQ(content_type_of("/x"), "application/octet-stream");
}

TEST(PageBackground, TheRootColourTokenOfTheDocument) {
    struct Case {
        std::string_view name;
        std::string_view html;
        std::optional<Rgb> want;
    };
    // The name must match in full and be followed by a colon, so --bg2, --page-bg and var(--bg)
    // are passed over. Three digits are doubled one by one, #fa0 giving ff, aa, 00, and six are
    // read in pairs. Any other length, a non-hex digit, a colour name or a function gives no
    // colour, and so does text that ends early.
    const Case cases[] = {
        {"the page's token", "<style>:root {\n  color-scheme: dark;\n  --bg: #121210;\n  --panel: #1b1a17;\n}</style>",
         Rgb{0x12, 0x12, 0x10}},
        {"no blanks, upper case", ":root{--bg:#A0b0C0}", Rgb{0xa0, 0xb0, 0xc0}},
        {"short form", ":root { --bg : #fa0 }", Rgb{0xff, 0xaa, 0x00}},
        {"uses before the declaration are skipped", "body{background:var(--bg)} :root{--bg2:#000;--bg:#010203}",
         Rgb{1, 2, 3}},
        {"the first declaration wins", ":root{--bg:#111111} .x{--bg:#222222}", Rgb{0x11, 0x11, 0x11}},
        {"another property ending in bg", ":root{--page-bg:#ffffff}", std::nullopt},
        {"no token", "<style>body{background:#121210}</style>", std::nullopt},
        {"a colour name", ":root{--bg:black}", std::nullopt},
        {"a function", ":root{--bg:rgb(1,2,3)}", std::nullopt},
        {"with alpha", ":root{--bg:#12121080}", std::nullopt},
        {"too short", ":root{--bg:#12}", std::nullopt},
        {"not hex", ":root{--bg:#12121g}", std::nullopt},
        {"cut off", ":root{--bg:#12", std::nullopt},
        {"cut off after the name", "--bg", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = page_background(c.html);
        // An assertion that stops the test, because the comparison below dereferences both
        // optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            // The int() casts make the channels print as numbers in the failure message.
            EXPECT_TRUE(*got == *c.want) << c.name << ": " << int(got->r) << "," << int(got->g) << "," << int(got->b);
        }
    }
}

}  // namespace
}  // namespace corvanta::platform

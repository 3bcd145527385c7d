// The meetings and tasks panes in a real window against the service stand-in: a meeting opened from
// the list with its summary, participants and transcript; dates in both languages; the summary saved
// into the Downloads folder; a done tick that outlives the window; the prompt dialog of WebKitGTK
// answering a rename and a new topic; screenshots of the list, a meeting and the tasks pane.

#include "page_window.h"
#include "window/x_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <format>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kMainShown =
    "!document.getElementById('main-view').classList.contains('hidden')";

// The path starts at the source directory, so the working directory does not matter. A missing or
// malformed file makes json::parse throw, which fails the test at once.
json fixture(const std::string& name) {
    std::ifstream in(fs::path(CORVANTA_SOURCE_DIR) / "tests/page/fixtures" / (name + ".json"));
    return json::parse(in);
}

// Binary mode keeps the bytes as written, so line ends can be compared exactly. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The service's meetings, topics, tasks and transcripts, from the page tests' fixtures.
void script_meetings(ServiceStandIn& server) {
    json rows = json::array();
    json row = fixture("meeting_row")["full"];
    rows.push_back(row);
    // The first row is already copied into the list, so these changes make a second meeting that
    // shares whatever fields are not overwritten here.
    row["id"] = "m-2";
    row["title"] = "Собеседование на роль тестировщика с длинным названием встречи";
    row["status"] = "processing";
    row["series_id"] = "s-2";
    row["series_name"] = "Найм";
    rows.push_back(row);
    // A third row from the fixture's "missing" variant puts a sparse meeting in the list as well.
    // The tests wait for exactly three rows, so adding or dropping one here means changing those
    // waits.
    json sparse = fixture("meeting_row")["missing"];
    rows.push_back(sparse);
    server.on("GET", "/meetings", Reply::json(200, rows));
    server.on("GET", "/series", Reply::json(200, json::array({{{"id", "s-1"}, {"name", "Релизы"}, {"count", 4}},
                                                              {{"id", "s-2"}, {"name", "Найм"}, {"count", 1}}})));
    json detail = fixture("meeting_detail")["full"];
    // Answers for whichever meeting is asked by echoing the id from the path: "/meetings/m-1"
    // gives "m-1". The detail is captured by value because the handler runs after this function
    // has returned.
    server.on("GET", "/meetings/*", [detail](const RecordedRequest& req) {
        json d = detail;
        d["id"] = req.path.substr(std::string_view("/meetings/").size());
        return Reply::json(200, d);
    });
    json segs = json::array();
    // Every third line, from 0 on, is Анна Петрова's: 14 of the 40, with 26 for Олег. Lines start
    // 17 seconds apart, so the last starts at 39 * 17 = 663 seconds, the 11:03 that the saved file
    // is checked for.
    for (int i = 0; i < 40; ++i)
        segs.push_back({{"speaker", i % 3 ? "Олег" : "Анна Петрова"}, {"start", i * 17}, {"end", i * 17 + 12},
                        {"text", "Реплика " + std::to_string(i) + ": обсуждаем релиз, тесты и сроки"}});
    server.on("GET", "/meetings/*/transcript", Reply::json(200, {{"total", segs.size()}, {"segments", segs}}));
    json tasks = json::array();
    json entry = fixture("task_entry")["full"];
    // One due date long past, one far ahead and one empty, so the result does not hang on the day
    // the test is run. The first entry names the tuple type, which lets the others be plain
    // braces.
    for (auto [idx, task, due, owner] : {std::tuple{0, "Подготовить релиз", "2020-01-10", "Анна Петрова"},
                                         {1, "Написать тесты", "2099-01-20", "Олег"},
                                         {2, "Разослать итоги", "", "Мария"}}) {
        json e = entry;
        // All three tasks belong to m-1, the meeting the tests open; idx counts from 0 and comes
        // back in the page's "done:m-1:1" key.
        e["meeting_id"] = "m-1";
        e["idx"] = idx;
        e["task"] = task;
        e["due_date"] = due;
        e["owner"] = owner;
        tasks.push_back(e);
    }
    server.on("GET", "/meetings/tasks", Reply::json(200, tasks));
}

// A signed-in window over the scripted meetings, with a Downloads folder of its own, running `steps`
// once the main view is shown.
void with_meetings(const std::function<void(PageWindow&)>& steps) {
    PageWindowOptions o;
    o.signed_in = true;
    PageWindow w(o);
    script_meetings(w.server());
    fs::create_directories(w.root() / "Downloads");
    // Points the XDG downloads folder into the test's own root, so the save does not land in the
    // user's real one. The temporary stream closes at the end of the statement, so the file is
    // complete before the window runs. A stream creates no directories: "config" has to exist by
    // now.
    std::ofstream(w.root() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (w.root() / "Downloads").string() << "\"\n";
    w.run([&steps](PageWindow& p) {
        // A failed ASSERT returns from this lambda, so the steps do not run against a page that
        // never reached its main view.
        ASSERT_TRUE(p.wait_until(kMainShown));
        steps(p);
    });
}

// A tab by its button, as a user opens it.
void open_tab(PageWindow& p, std::string_view name) {
    // The name goes unescaped into a quoted selector inside a quoted script, so it must be a plain
    // tab name without quotes.
    p.eval(std::format("document.querySelector(\"#tabs .tab[data-tab='{}']\").click()", name));
}

// Waits for the rows before clicking, as the selector finds nothing until the list reply is drawn,
// and for the title after it, so callers can read the opened meeting straight away. It needs the
// three rows of script_meetings.
void open_first_meeting(PageWindow& p) {
    open_tab(p, "meetings");
    ASSERT_TRUE(p.wait_until("document.querySelectorAll('#m-items .mt').length === 3"));
    p.eval("document.querySelector('#m-items .mt').click()");
    ASSERT_TRUE(p.wait_until("document.querySelector('#m-view .mv-title')?.textContent === 'Планёрка'"));
}

TEST(PageMeetingsWindow, AMeetingItsViewsDatesAndItsSavedSummary) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    with_meetings([](PageWindow& p) {
        open_tab(p, "meetings");
        // open_first_meeting waits for the same rows, but the list is photographed before any
        // meeting is opened.
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('#m-items .mt').length === 3"));
        EXPECT_FALSE(p.screenshot("meetings-list-980x700", 980, 700).empty());
        EXPECT_FALSE(p.screenshot("meetings-list-760x560", 760, 560).empty());

        open_first_meeting(p);
        EXPECT_EQ(p.eval("$('mv-topic-name').textContent"), "📂 Релизы ▾");
        const json ru = p.eval("document.querySelector('.mv-meta span').textContent");
        // Looks for the month and the length separately, which leaves the rest of the line's
        // wording and layout free.
        EXPECT_NE(ru.get<std::string>().find("декабря"), std::string::npos) << ru;
        EXPECT_NE(ru.get<std::string>().find("60 мин"), std::string::npos) << ru;
        EXPECT_FALSE(p.screenshot("meeting-760x560", 760, 560).empty());
        EXPECT_FALSE(p.screenshot("meeting-980x700", 980, 700).empty());

        // The buttons of the segment control are picked by position: 1 shows the people, 2 the
        // transcript. Reordering them in the page breaks these indexes.
        p.eval("document.querySelectorAll('.seg button')[1].click()");
        EXPECT_EQ(p.eval("[...document.querySelectorAll('.person .p-top b')].map((b) => b.textContent)"),
                  json({"Анна Петрова", "Олег"}));
        EXPECT_EQ(p.eval("document.querySelector('.person .p-top small').textContent"), "менеджер · 33% · 1 мин");
        EXPECT_FALSE(p.screenshot("meeting-people-980x700", 980, 700).empty());

        p.eval("document.querySelectorAll('.seg button')[2].click()");
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('#m-view .line').length === 40"));
        EXPECT_EQ(p.eval("document.querySelector('.tx-count').textContent"), "40");
        // Showing the 40 lines took one request: the transcript comes whole, not in pages.
        EXPECT_EQ(p.server().requests("GET", "/meetings/m-1/transcript").size(), 1u);
        EXPECT_FALSE(p.screenshot("meeting-transcript-760x560", 760, 560).empty());

        // English dates follow the flag.
        p.eval("document.querySelector('.flag[data-lang=\"en\"]').click()");
        const json en = p.eval("document.querySelector('.mv-meta span').textContent");
        EXPECT_NE(en.get<std::string>().find("December"), std::string::npos) << en;
        EXPECT_NE(en.get<std::string>().find("60 min"), std::string::npos) << en;
        // The rows of the list must change language too, not just the open meeting.
        EXPECT_NE(p.eval("document.querySelector('#m-items .mt small').textContent").get<std::string>().find("Dec"),
                  std::string::npos);
        // Back to Russian before saving, because the message and the transcript heading checked
        // below are in Russian.
        p.eval("document.querySelector('.flag[data-lang=\"ru\"]').click()");

        // The summary and the whole transcript go into a file of the Downloads folder.
        p.eval("document.querySelectorAll('.mv-actions > .btn')[1].click()");  // the save action
        // The "err" element carries the success message too, so its text is printed if the wait
        // fails. The file is read after this message has appeared.
        ASSERT_TRUE(p.wait_until("$('err').textContent.startsWith('Сохранено: ')")) << p.eval("$('err').textContent");
        // The file is named by the same longer title that heads its text, not by the "Планёрка"
        // shown in the view.
        const fs::path saved = p.root() / "Downloads" / "Планёрка по релизу.md";
        EXPECT_EQ(p.eval("$('err').textContent"), "Сохранено: " + saved.string());
        const std::string text = read_file(saved);
        EXPECT_TRUE(text.starts_with("# Планёрка по релизу\n\n\nКратко\n• Релиз переносится на пятницу\n")) << text;
        EXPECT_NE(text.find("## Расшифровка\n\n**[00:00] Анна Петрова:** Реплика 0: обсуждаем релиз, тесты и сроки  \n"),
                  std::string::npos);
        // Segment 39 starts at 663 seconds, 11 * 60 + 3, and 39 divides by 3, hence Анна Петрова.
        // The two spaces before the line end are a Markdown line break.
        EXPECT_TRUE(text.ends_with("**[11:03] Анна Петрова:** Реплика 39: обсуждаем релиз, тесты и сроки  \n")) << text;

        open_tab(p, "tasks");
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('#t-list .trow').length === 3"));
        // The badge shows 1 although three rows are listed, so it is not a plain count of the
        // tasks.
        EXPECT_EQ(p.eval("[$('tasks-n').textContent, $('tasks-n').classList.contains('hidden')]"), json({"1", false}));
        EXPECT_FALSE(p.screenshot("tasks-980x700", 980, 700).empty());
        EXPECT_FALSE(p.screenshot("tasks-760x560", 760, 560).empty());
    });
    end_window_test("PageMeetingsWindow.AMeetingItsViewsDatesAndItsSavedSummary");
}

// WebKit lays the topic pill's native list out as wide as its longest name: a topic named by one long
// word made the meeting view scroll sideways into blank space, in every view and at both sizes.
TEST(PageMeetingsWindow, ALongTopicNameScrollsNoViewSideways) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    std::string word;
    // Appended in a loop because "Ж" takes two bytes in UTF-8 and std::string's fill constructor
    // repeats a single char. The word has no spaces, so there is no ordinary place to wrap it.
    for (int i = 0; i < 3000; ++i) word += "Ж";
    PageWindowOptions o;
    o.signed_in = true;
    PageWindow w(o);
    json row = fixture("meeting_row")["full"];
    row["series_name"] = word;
    w.server().on("GET", "/meetings", Reply::json(200, json::array({row})));
    w.server().on("GET", "/series", Reply::json(200, json::array({{{"id", "s-1"}, {"name", word}, {"count", 1}}})));
    json detail = fixture("meeting_detail")["full"];
    detail["series_name"] = word;
    w.server().on("GET", "/meetings/*", Reply::json(200, detail));
    // The long word is also the speaker and the spoken text, so the people and transcript views
    // are put to the same test as the topic picker.
    w.server().on("GET", "/meetings/*/transcript", Reply::json(200, {{"total", 1}, {"segments", json::array({
        {{"speaker", word}, {"start", 0}, {"end", 5}, {"text", word}}})}}));
    // The document and every box a user can scroll sideways: those wider inside than they are.
    constexpr std::string_view kSideways = R"JS([...document.querySelectorAll('*')].filter((e) => {
        if (e.closest('.hidden') || !e.getClientRects().length) return false;
        const x = getComputedStyle(e).overflowX;
        return (x === 'auto' || x === 'scroll' || e === document.documentElement || e === document.body) &&
               e.scrollWidth > e.clientWidth;
    }).map((e) => e.id || e.className))JS";
    w.run([&](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kMainShown));
        open_tab(p, "meetings");
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('#m-items .mt').length === 1"));
        p.eval("document.querySelector('#m-items .mt').click()");
        // Waits for the picker's options as well as the title: it is the filled list that grows
        // wide, and measuring before that would pass without testing anything.
        ASSERT_TRUE(p.wait_until("document.querySelector('#m-view .mv-title') && $('mv-topic-sel').options.length > 1"));
        for (int view : {0, 1, 2}) {
            p.eval(std::format("document.querySelectorAll('#m-view .seg button')[{}].click()", view));
            // The transcript lines arrive after the click, so this view is measured once a line is
            // there.
            if (view == 2) {
                ASSERT_TRUE(p.wait_until("document.querySelector('#m-view .line')"));
            }
            for (auto [width, height] : {std::pair{980, 700}, {760, 560}}) {
                EXPECT_FALSE(p.screenshot(std::format("long-topic-{}-{}x{}", view, width, height), width, height).empty());
                // Measured after the screenshot call, which is what brings the window to this
                // size. A failure prints the id or class of the boxes that scroll.
                EXPECT_EQ(p.eval(kSideways), json::array()) << "view " << view << " at " << width << "x" << height;
            }
        }
    });
    end_window_test("PageMeetingsWindow.ALongTopicNameScrollsNoViewSideways");
}

// Left open after the hook's name, so a line matches whatever fields follow it.
constexpr std::string_view kRendered = "hook ok {\"hook\":\"rendered\"";

TEST(PageMeetingsWindow, ADoneTickOutlivesTheWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    with_meetings([](PageWindow& p) {
        open_first_meeting(p);
        // The second checkbox is the task with index 1, which gives the key "done:m-1:1".
        p.eval("document.querySelectorAll('#m-view .task .cb')[1].click()");
        EXPECT_EQ(p.eval("localStorage.getItem('done:m-1:1')"), "1");

        // As the program does: closing the last window leaves it running.
        platform::DesktopApp& app = p.app();
        std::atomic<bool> kept{false};
        app.post([&app, &kept] {
            // Only an exit without a code is cancelled, the kind that closing the last window asks
            // for. An exit with a code still goes through, so the program can be ended.
            app.set_run_event_handler([](platform::RunEvent& ev) {
                if (!ev.exit_code) ev.cancel_exit = true;
            });
            kept = true;
        });
        // The handler is set by work posted to the app, so the test waits up to two seconds (100 *
        // 20 ms) for it. Closing the window before it is in place could end the program.
        for (int i = 0; i < 100 && !kept; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(kept);

        // Counted before the close, since the first page's lines stay in the log: the new page is
        // there when one more than this has appeared.
        const std::size_t before = p.hook_lines(kRendered);
        XSession x;
        // Matched by title and process id, so a window of another running copy is not closed by
        // mistake.
        auto win = x.viewable_window("Corvanta AI", ::getpid());
        ASSERT_TRUE(win);
        x.close(*win);
        for (int i = 0; i < 100 && x.viewable_window("Corvanta AI", ::getpid()); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(x.viewable_window("Corvanta AI", ::getpid()));
        ASSERT_FALSE(p.app().window_exists());
        std::this_thread::sleep_for(500ms);
        app.post([&app] { app.build_window(); });
        ASSERT_TRUE(p.wait_hook(kRendered, before + 1));

        ASSERT_TRUE(p.wait_until(kMainShown));
        EXPECT_EQ(p.eval("localStorage.getItem('done:m-1:1')"), "1");
        open_first_meeting(p);
        // The tick must be drawn on the second task alone, not just be kept in storage.
        EXPECT_EQ(p.eval("[...document.querySelectorAll('#m-view .task')].map((r) => r.classList.contains('done'))"),
                  json({false, true, false}));
        open_tab(p, "tasks");
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('#t-list .trow').length === 3"));
        // The ticked task sits in the group of done tasks and still counts among the three rows
        // waited for above.
        EXPECT_EQ(p.eval("document.querySelectorAll('#t-list details.done-grp .trow').length"), 1);
    });
    end_window_test("PageMeetingsWindow.ADoneTickOutlivesTheWindow");
}

// The window as it is on screen, without asking the page (whose script waits while a dialog is open).
fs::path raw_screenshot(const std::string& name) {
    // Returns an empty path when the window is not found or ImageMagick's import fails; callers
    // check for that.
    XSession x;
    auto win = x.viewable_window("Corvanta AI", ::getpid());
    if (!win) return {};
    fs::create_directories(window_output_dir());
    const fs::path out = window_output_dir() / (name + ".png");
    const std::string cmd = std::format("import -window {} '{}'", *win, out.string());
    return std::system(cmd.c_str()) == 0 ? out : fs::path();
}

// True once the page's script stops answering because it waits in a dialog: a probe posted to the
// page then gets no answer within a second.
bool wait_for_dialog(PageWindow& p) {
    // Success here is silence. Each try has a tag of its own, so a late answer to an earlier probe
    // cannot be taken for an answer to this one. Gives up after 30 tries, about 30 seconds.
    for (int k = 0; k < 30; ++k) {
        const std::string tag = "dialog-probe-" + std::to_string(k);
        p.app().run_test_script("window.webkit.messageHandlers.corvanta.postMessage(JSON.stringify({ hook: '" + tag +
                                "' }))");
        std::this_thread::sleep_for(1s);
        if (p.hook_lines("hook ok {\"hook\":\"" + tag + "\"") == 0) return true;
    }
    return false;
}

// Types a text and presses Enter into the program's window, as a user answering its dialog.
void type_and_enter(const std::string& ascii) {
    XSession x;
    auto win = x.viewable_window("Corvanta AI", ::getpid());
    ASSERT_TRUE(win);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // XTest events carry no target window and go to whichever has the focus, so it is set first.
    // The request gets no reply, hence the flush and the short pause before typing.
    XSetInputFocus(d, *win, RevertToParent, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(100ms);
    auto press = [d](KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d, sym);
        // Press and release go as a pair; a key left down would start repeating.
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
        std::this_thread::sleep_for(30ms);
    };
    // XStringToKeysym takes key names: a letter is its own name, but a space is called "space", so
    // it is mapped by hand. No Shift is pressed, so the text should be lower-case letters, digits
    // and spaces.
    for (char c : ascii) press(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
    press(XK_Return);
    XCloseDisplay(d);
}

TEST(PageMeetingsWindow, ThePromptAnswersARenameAndANewTopic) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    with_meetings([](PageWindow& p) {
        open_first_meeting(p);
        p.eval("document.querySelectorAll('.seg button')[1].click()");
        // The click opens the dialog; the page's script waits in it until it is answered.
        p.eval("setTimeout(() => document.querySelector('.person .icon-btn').click(), 0)");
        ASSERT_TRUE(wait_for_dialog(p));
        // Taken through X, as the page cannot answer while its dialog is open.
        EXPECT_FALSE(raw_screenshot("rename-prompt-980x700").empty());
        type_and_enter("anna");
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('.person').length === 2"));
        // One typed name leads to two PATCH requests, so this waits up to five seconds for both;
        // their order is checked below.
        for (int i = 0; i < 100 && p.server().requests("PATCH", "/meetings/m-1/speakers").size() < 2; ++i)
            std::this_thread::sleep_for(50ms);
        const auto renames = p.server().requests("PATCH", "/meetings/m-1/speakers");
        ASSERT_EQ(renames.size(), 2u);
        EXPECT_NE(renames[0].body.find("Спикер 1"), std::string::npos) << renames[0].body;
        EXPECT_NE(renames[1].body.find("anna"), std::string::npos) << renames[1].body;

        // The rename reopens the meeting; the new topic is chosen on the reopened view's picker.
        for (int i = 0; i < 100 && p.server().requests("GET", "/meetings/m-1").size() < 2; ++i)
            std::this_thread::sleep_for(50ms);
        // The view is redrawn after the rename, so the picker may be absent for a moment, hence
        // the "?.". The people view must still be the chosen one.
        ASSERT_TRUE(p.wait_until("document.querySelectorAll('#m-view .seg button')[1].classList.contains('on') && $('mv-topic-sel')?.querySelector('option[value=\"__new\"]')"));
        // Setting a select's value from script fires no change event, so one is dispatched. The
        // timer lets eval return before the dialog blocks the script.
        p.eval("setTimeout(() => { const s = $('mv-topic-sel'); s.value = '__new'; s.dispatchEvent(new Event('change')); }, 0)");
        ASSERT_TRUE(wait_for_dialog(p));
        EXPECT_FALSE(raw_screenshot("topic-prompt-980x700").empty());
        type_and_enter("budget");
        for (int i = 0; i < 100 && p.server().requests("POST", "/meetings/m-1/series").empty(); ++i)
            std::this_thread::sleep_for(50ms);
        const auto topics = p.server().requests("POST", "/meetings/m-1/series");
        // Exactly one request: answering the prompt once must not send the topic twice.
        ASSERT_EQ(topics.size(), 1u);
        EXPECT_NE(topics[0].body.find("budget"), std::string::npos) << topics[0].body;
    });
    end_window_test("PageMeetingsWindow.ThePromptAnswersARenameAndANewTopic");
}

}  // namespace
}  // namespace corvanta::test

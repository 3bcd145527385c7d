// The recording pane and the settings dialog in a real window: a recording started from the page with
// a tone on the session's null sink (timer and meters move), the settings saved into settings.json,
// sign-out back to the sign-in view, and screenshots of the pane and the dialog at both sizes. The
// whole road (chunks and the close on the service, the ready summary opening the meeting) is last.

#include "page_window.h"

#include "support/tone_wav.h"

#include "platform/data_folders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kMainShown = "!$('main-view').classList.contains('hidden')";
constexpr std::string_view kLoginShown = "!$('login-view').classList.contains('hidden')";

// Plays the tone into the default sink while it lives.
class Tone {
public:
    explicit Tone(const fs::path& file) : player_([file] {
        const int rc = std::system(("paplay '" + file.string() + "'").c_str());
        EXPECT_EQ(rc, 0) << "paplay";
    }) {}
    ~Tone() { player_.join(); }

private:
    std::thread player_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void both_sizes(PageWindow& p, const std::string& name) {
    EXPECT_FALSE(p.screenshot(name + "-760x560", 760, 560).empty());
    EXPECT_FALSE(p.screenshot(name + "-980x700", 980, 700).empty());
}

// Starts a recording from the page's button and waits until the timer and the others' meter move.
json record_with_tone(PageWindow& p) {
    p.eval("$('rec-btn').click()");
    EXPECT_TRUE(p.wait_until("$('rec-btn').classList.contains('live')")) << p.eval("$('err').textContent").dump();
    EXPECT_TRUE(p.wait_until("$('rec-time').textContent >= '00:00:03'", 20s)) << p.eval("$('rec-time').textContent");
    EXPECT_TRUE(p.wait_until("$('bars-sys').classList.contains('on')", 20s));
    return p.eval(
        "({ chip: $('rec-chip').textContent, live: document.body.classList.contains('live'),"
        " dot: !$('tab-live').classList.contains('hidden'), sys: $('m-sys-s').textContent,"
        " tall: [...document.querySelectorAll('#bars-sys i')].filter((i) => i.getBoundingClientRect().height >"
        " 0.2 * $('bars-sys').getBoundingClientRect().height).length })");
}

TEST(PageRecordingWindow, RecordingFromThePageWithATone) {
    if (!in_sound_session()) GTEST_SKIP() << "needs the test session's X server and null sink (scripts/test-session)";
    PageWindow w;
    const fs::path tone = w.root() / "tone.wav";
    write_tone(tone, 8.0);
    w.run([&](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kLoginShown));
        p.eval("(() => { $('pw-login').value = 'anna'; $('pw-pass').value = 'secret1'; $('pw-in').click(); })()");
        ASSERT_TRUE(p.wait_until(kMainShown)) << p.eval("$('err').textContent").dump();
        EXPECT_EQ(p.eval("[document.querySelector('#tabs .tab.on').dataset.tab, $('rec-chip').textContent, $('rec-time').textContent, $('rec-btn').disabled]"),
                  json({"rec", "Готово к записи", "00:00:00", false}));
        both_sizes(p, "recording-idle");

        Tone playing(tone);
        const json live = record_with_tone(p);
        EXPECT_EQ(live.value("chip", ""), "● Идёт запись") << live;
        EXPECT_TRUE(live.value("live", false)) << live;
        EXPECT_TRUE(live.value("dot", false)) << live;
        EXPECT_EQ(live.value("sys", ""), "слышно") << live;
        EXPECT_GT(live.value("tall", 0), 0) << live;
        both_sizes(p, "recording-live");

        p.eval("$('rec-btn').click()");
        EXPECT_TRUE(p.wait_until("$('rec-chip').textContent === 'Готово к записи'", 60s));
        EXPECT_EQ(p.eval("[$('rec-chip').textContent, $('rec-time').textContent, document.body.classList.contains('live')]"),
                  json({"Готово к записи", "00:00:00", false}));
    });
    end_window_test("PageRecordingWindow.RecordingFromThePageWithATone");
}

TEST(PageRecordingWindow, SettingsSavedThenSignOut) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    PageWindow w({.signed_in = true, .root = {}});
    w.run([](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kMainShown));
        p.eval("$('open-settings').click()");
        ASSERT_TRUE(p.wait_until("$('acc-name').textContent !== '' && $('chats').children.length > 0"));
        p.eval("(() => { const n = $('name'); n.value = 'Анна Проверка'; n.dispatchEvent(new Event('input'));"
               " $('keep').checked = true; $('keep').dispatchEvent(new Event('change')); $('save').click(); })()");
        ASSERT_TRUE(p.wait_until("$('saved').textContent === 'Сохранено ✓'")) << p.eval("$('err').textContent").dump();
        // what the program now answers the page
        EXPECT_EQ(p.eval("window.__CORVANTA__.core.invoke('get_settings').then((s) => s.user_name)"), "Анна Проверка");
        both_sizes(p, "settings");
        const json file = json::parse(read_file(platform::settings_path()), nullptr, false);
        EXPECT_EQ(file.value("user_name", ""), "Анна Проверка") << file;
        EXPECT_EQ(file.value("keep_audio", false), true) << file;
        EXPECT_EQ(file.value("ui_lang", ""), "ru") << file;
        EXPECT_EQ(file.value("server_url", ""), p.server().base_url()) << file;
        // the label goes after its 1.5 s
        EXPECT_TRUE(p.wait_until("$('saved').textContent === ''", 5s));

        p.eval("(() => { $('pw-login').value = 'anna'; $('logout').click(); })()");
        ASSERT_TRUE(p.wait_until(kLoginShown));
        EXPECT_EQ(p.eval("[$('pw-login').value, $('settings').classList.contains('hidden'), $('acc-name').textContent, $('chats').children.length]"),
                  json({"anna", true, "", 0}));
    });
    end_window_test("PageRecordingWindow.SettingsSavedThenSignOut");
}

// The whole road: the live transcription uploads chunks while the page records, the stop closes the
// meeting on the service, and the summary poller's "summary-ready" opens the meeting on the page. The
// generated tiny model stands in for the real one.
TEST(PageRecordingWindow, WholeRoadFromTheRecordButtonToTheOpenMeeting) {
    if (!in_sound_session()) GTEST_SKIP() << "needs the test session's X server and null sink (scripts/test-session)";
    const fs::path root = fs::temp_directory_path() / ("corvanta-page-road-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ASSERT_FALSE(write_recording_root(root).empty());
    const fs::path tone = root / "tone.wav";
    write_tone(tone, 8.0);

    PageWindow w({.signed_in = true, .root = root});
    w.server().on("GET", "/meetings/*", Reply::json(200, {{"id", "meeting-1"}, {"title", "Созвон"}, {"status", "done"},
                                                          {"started_at", "2024-05-01T10:00:00Z"}, {"duration_sec", 6},
                                                          {"result", {{"title", "Созвон"}, {"summary", "Итог встречи"}}}}));
    w.run([&](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kMainShown));
        {
            Tone playing(tone);
            record_with_tone(p);
            p.eval("$('rec-btn').click()");
            EXPECT_TRUE(p.wait_until("!$('rec-btn').classList.contains('live')"));
        }
        // The service got the live chunks and the close of the meeting.
        const auto until = std::chrono::steady_clock::now() + 150s;
        while (p.server().count("POST", "/meetings/meeting-1/finish") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200ms);
        EXPECT_GE(p.server().count("POST", "/meetings/meeting-1/chunks"), 1u);
        EXPECT_EQ(p.server().count("POST", "/meetings/meeting-1/finish"), 1u);
        // The summary is done on the service: "summary-ready" opens the meeting on the page.
        EXPECT_TRUE(p.wait_until("document.querySelector('#tabs .tab.on').dataset.tab === 'meetings' && document.querySelector('#m-view .mv-title')?.textContent === 'Созвон'", 150s))
            << p.eval("[document.querySelector('#tabs .tab.on').dataset.tab, document.querySelector('#m-view').textContent.slice(0, 80), $('rec-chip').textContent, $('rec-info').textContent]").dump();
        EXPECT_EQ(p.eval("$('rec-chip').textContent"), "Готово к записи");
    });
    fs::remove_all(root);
    end_window_test("PageRecordingWindow.WholeRoadFromTheRecordButtonToTheOpenMeeting");
}

}  // namespace
}  // namespace corvanta::test

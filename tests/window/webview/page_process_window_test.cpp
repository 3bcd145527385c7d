// The window around its page: the page loaded again when its web process dies, and the window and the
// view painted in the page's own background colour where the page has not drawn (no white flash).

#include "page_window.h"
#include "window/x_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <format>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kLoginShown = "!document.getElementById('login-view').classList.contains('hidden')";
constexpr std::string_view kMainShown = "!document.getElementById('main-view').classList.contains('hidden')";

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Kills every web process of the window and waits until the page has been loaded and drawn again.
void kill_page_and_wait(PageWindow& p, std::size_t times) {
    const auto before = p.kill_page_and_wait();
    ASSERT_FALSE(before.empty()) << "after kill " << times;
    for (int pid : p.web_processes()) EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0) << pid;
    EXPECT_EQ(count_containing(p.logged(spdlog::level::warn), "Процесс страницы завершился (сбой)"), times);
}

TEST(PageProcessWindow, ThePageIsLoadedAgainWhenItsProcessDies) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    PageWindow w;
    w.run([](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kLoginShown));
        p.eval("window.__oldPage = true");

        kill_page_and_wait(p, 1);
        // A new page, not the old one revived: it started over and its calls are answered.
        ASSERT_TRUE(p.wait_until(kLoginShown));
        EXPECT_EQ(p.eval("[location.href, typeof window.__oldPage]"), json({"corvanta://app/index.html", "undefined"}));
        EXPECT_EQ(count_containing(p.logged(spdlog::level::warn), "Процесс страницы завершился (сбой) — загружаю страницу заново"),
                  1u);
        p.eval("(() => { $('pw-login').value = 'anna'; $('pw-pass').value = 'secret1'; $('pw-in').click(); })()");
        ASSERT_TRUE(p.wait_until(kMainShown)) << p.eval("$('err').textContent").dump();
        EXPECT_EQ(p.server().count("POST", "/auth/password"), 1u);
        // The program's events reach the new page's listeners.
        p.app().emit("model-progress", json::array({50, 100}));
        EXPECT_TRUE(p.wait_until("$('model-text').textContent.includes('50%')")) << p.eval("$('model-text').textContent");
        EXPECT_FALSE(p.screenshot("reloaded-main-980x700", 980, 700).empty());

        // Dying again soon after a reload waits a little before the next one; the page still comes back.
        kill_page_and_wait(p, 2);
        EXPECT_EQ(count_containing(p.logged(spdlog::level::warn), "загружаю страницу заново через 1 с"), 1u);
        ASSERT_TRUE(p.wait_until(kMainShown));
        EXPECT_EQ(p.eval("document.querySelector('#tabs .tab.on').dataset.tab"), "rec");
    });
    end_window_test("PageProcessWindow.ThePageIsLoadedAgainWhenItsProcessDies");
}

// Both pages number their calls from 1: an answer meant for the page that died must not resolve a call
// of the new one.
TEST(PageProcessWindow, AnAnswerForTheDeadPageDoesNotReachTheNewOne) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    std::mutex m;
    std::vector<platform::Reply> held;  // the calls of "test_hold", answered when the test says
    auto held_count = [&] {
        std::lock_guard lock(m);
        return held.size();
    };
    auto wait_held = [&](std::size_t n) {
        for (int i = 0; i < 600 && held_count() < n; ++i) std::this_thread::sleep_for(50ms);
        return held_count() >= n;
    };
    PageWindow w({.root = {}, .index_html = std::nullopt, .command = [&](platform::CommandCall& call) {
                      if (call.name != "test_hold") return false;
                      std::lock_guard lock(m);
                      held.push_back(call.reply);
                      return true;
                  }});
    w.run([&](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kLoginShown));
        // The old page's call numbers go past those the new page spends on its start.
        p.eval("(async () => { for (let i = 0; i < 100; i++) await window.__CORVANTA__.core.invoke('model_ready'); })()");
        p.eval("(() => { window.__CORVANTA__.core.invoke('test_hold'); })()");
        ASSERT_TRUE(wait_held(1));

        kill_page_and_wait(p, 1);
        // The new page's held calls cover every number the old one could have had.
        p.eval("(() => { window.__got = []; for (let i = 0; i < 300; i++)"
               " window.__CORVANTA__.core.invoke('test_hold').then((v) => window.__got.push(v)); })()");
        ASSERT_TRUE(wait_held(301));
        std::vector<platform::Reply> replies;
        {
            std::lock_guard lock(m);
            replies.swap(held);
        }
        replies[0].ok(json("for the dead page"));
        replies[1].ok(json("for the new page"));  // sent after the first: once it is there, so would the first be
        ASSERT_TRUE(p.wait_until("window.__got.length > 0"));
        EXPECT_EQ(p.eval("window.__got"), json({"for the new page"}));
        for (std::size_t i = 2; i < replies.size(); ++i) replies[i].ok(json(nullptr));
    });
    end_window_test("PageProcessWindow.AnAnswerForTheDeadPageDoesNotReachTheNewOne");
}

// Where the page draws nothing, the view shows its own background: the colour of the page's token,
// as the whole window does before the page has drawn.
TEST(PageProcessWindow, WhereThePageHasNotDrawnTheWindowShowsThePageColour) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    // An unusual colour, so nothing else (a theme, a default) can pass for it.
    PageWindow w({.root = {}, .index_html = "<!doctype html><html><head><title>Corvanta AI</title>"
                                "<style>:root { --bg: #2a4b6c; }</style></head><body></body></html>"});
    w.run([](PageWindow& p) {
        EXPECT_EQ(p.eval("getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
        const auto shot = p.capture("undrawn-page");
        ASSERT_FALSE(shot.empty());
        auto picture = Picture::read(shot);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 980);
        EXPECT_EQ(picture->height, 700);
        EXPECT_EQ(picture->unlike(0x2a4b6c, 1), 0u) << std::format("{:06x}", picture->commonest().first);
    });
    end_window_test("PageProcessWindow.WhereThePageHasNotDrawnTheWindowShowsThePageColour");
}

// The real page from the moment its window appears: until the page has drawn, the window is all the
// page's colour, never the theme's grey or the view's white.
TEST(PageProcessWindow, TheWindowWearsThePageColourFromItsFirstFrame) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    std::atomic<bool> drawn{false};
    std::vector<fs::path> shots;
    // Screenshots as fast as they come, from the window's first appearance until the page reports it
    // has drawn; how many show the page not yet drawn depends on the machine.
    std::thread camera([&] {
        XSession x;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!drawn.load() && shots.size() < 40 && std::chrono::steady_clock::now() < end) {
            auto win = x.viewable_window("Corvanta AI", static_cast<long>(::getpid()));
            if (!win) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            fs::create_directories(window_output_dir());
            const fs::path out = window_output_dir() / std::format("first-frames-{:02}.png", shots.size());
            fs::remove(out);
            if (std::system(std::format("import -window {} '{}' 2>/dev/null", *win, out.string()).c_str()) == 0 &&
                fs::exists(out))
                shots.push_back(out);
        }
    });
    PageWindow w;
    w.run([&](PageWindow& p) {
        drawn.store(true);
        EXPECT_EQ(p.eval("getComputedStyle(document.body).backgroundColor"), "rgb(18, 18, 16)");
    });
    drawn.store(true);
    camera.join();
    for (const auto& shot : shots) {
        auto picture = Picture::read(shot);
        if (!picture) continue;  // caught while the window was being mapped
        const auto [colour, most] = picture->commonest();
        // One colour everywhere: nothing of the page drawn yet.
        if (most == picture->pixels.size()) {
            EXPECT_EQ(colour, 0x121210u) << shot << std::format(": #{:06x}", colour);
        }
        EXPECT_GT(picture->unlike(0xffffff, 15) * 2, picture->pixels.size()) << shot << ": mostly white";
    }
    end_window_test("PageProcessWindow.TheWindowWearsThePageColourFromItsFirstFrame");
}

}  // namespace
}  // namespace corvanta::test

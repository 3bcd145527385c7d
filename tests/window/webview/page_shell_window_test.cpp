// The page shell in a real window: the page from the asset table with its fonts, the five event
// subscriptions, signed out → the sign-in view, a password sign-in → the main view, the language
// kept across a restart, and screenshots at the window's two sizes.

#include "page_window.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLoginShown =
    "!document.getElementById('login-view').classList.contains('hidden')";
constexpr std::string_view kMainShown =
    "!document.getElementById('main-view').classList.contains('hidden')";

// Every face of the font sheet loads from the asset table: 20 files, none failing.
constexpr std::string_view kAllFonts =
    "Promise.all([...document.fonts].map((f) => f.load().then(() => f.family + ':' + f.status,"
    " () => f.family + ':error')))";

// Every symbol of the toast and the topic pill, where the screenshot shows it: something is drawn in
// its box (a missing glyph can be blank), and the coloured emoji are in colour, as only the colour
// font draws them (a missing one is a grey box).
void expect_symbols_drawn(PageWindow& p, const fs::path& shot) {
    const json boxes = p.eval(
        "(() => { const out = []; for (const id of ['err', 'rec-topic-name']) {"
        " const walk = document.createTreeWalker($(id), NodeFilter.SHOW_TEXT);"
        " for (let n; (n = walk.nextNode()); ) for (let i = 0; i < n.data.length; ) {"
        " const len = n.data.codePointAt(i) > 0xffff ? 2 : 1; const ch = n.data.slice(i, i + len);"
        " if (/[^\\p{L}\\p{N}\\s\\p{Pd}]/u.test(ch)) { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + len);"
        " const b = r.getBoundingClientRect(); out.push({ ch, x: b.x, y: b.y, w: b.width, h: b.height }); }"
        " i += len; } } return out; })()");
    ASSERT_TRUE(boxes.is_array()) << boxes.dump();
    std::string seen;
    for (const auto& b : boxes) seen += b.at("ch").get<std::string>();
    EXPECT_EQ(seen, "✓⚠✦✕📂➕✨▭✓📂▾");
    auto picture = Picture::read(shot);
    ASSERT_TRUE(picture);
    const std::set<std::string> coloured{"📂", "✨"};  // ➕ is a grey emoji
    for (const auto& b : boxes) {
        const std::string ch = b.at("ch");
        const Picture glyph = picture->crop({static_cast<int>(b.at("x").get<double>()), static_cast<int>(b.at("y").get<double>()),
                                             static_cast<int>(b.at("w").get<double>() + 1.5),
                                             static_cast<int>(b.at("h").get<double>() + 1.5)});
        ASSERT_GT(glyph.pixels.size(), 20u) << ch << " has no box: " << b.dump();
        const std::size_t ink = glyph.unlike(glyph.commonest().first, 40);
        EXPECT_GE(ink, 8u) << ch << " is not drawn";
        if (coloured.contains(ch)) {
            EXPECT_GE(glyph.saturated(), 8u) << ch << " is not drawn by the colour font";
        }
    }
}

TEST(PageShellWindow, SignedOutThenPasswordSignIn) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    PageWindow w;
    w.run([](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kLoginShown));
        EXPECT_EQ(p.eval("location.href"), "corvanta://app/index.html");
        const json fonts = p.eval(kAllFonts);
        ASSERT_TRUE(fonts.is_array()) << fonts.dump();
        EXPECT_EQ(fonts.size(), 20u) << fonts.dump();
        for (const auto& f : fonts) EXPECT_TRUE(f.get<std::string>().ends_with(":loaded")) << f;
        EXPECT_EQ(p.hook_lines("plugin:event|listen ok"), 5u);
        EXPECT_EQ(p.hook_lines("plugin:event|listen error"), 0u);
        EXPECT_EQ(p.eval("[document.documentElement.lang, document.querySelector('#login-view h2').textContent]"), json({"ru", "Вход"}));
        EXPECT_FALSE(p.screenshot("signin-980x700", 980, 700).empty());
        EXPECT_FALSE(p.screenshot("signin-760x560", 760, 560).empty());
        // The card alone at the narrow size.
        EXPECT_EQ(p.eval("getComputedStyle(document.querySelector('.login-pitch')).display"), "none");

        p.eval("(() => { $('pw-login').value = 'anna'; $('pw-pass').value = 'secret1'; $('pw-in').click(); })()");
        ASSERT_TRUE(p.wait_until(kMainShown)) << p.eval("$('err').textContent").dump();
        EXPECT_EQ(p.eval("[$('pw-pass').value, $('err').textContent, document.querySelector('#tabs .tab.on').dataset.tab]"), json({"", "", "rec"}));
        EXPECT_EQ(p.server().count("POST", "/auth/password"), 1u);
        EXPECT_FALSE(p.screenshot("main-760x560", 760, 560).empty());
        EXPECT_FALSE(p.screenshot("main-980x700", 980, 700).empty());
        // The page's symbols, drawn from the system's fonts, in the toast and on the topic pill.
        // The toast stays up while it is measured.
        p.eval("(() => { toast('✓ ⚠ ✦ ✕ 📂 ➕ ✨ ▭ — Итог готов ✓'); clearTimeout(helpers.errTimer);"
               " $('rec-topic').classList.remove('hidden'); })()");
        const auto symbols = p.screenshot("symbols-980x700", 980, 700);
        ASSERT_FALSE(symbols.empty());
        expect_symbols_drawn(p, symbols);
        p.eval("$('open-settings').click()");
        EXPECT_FALSE(p.screenshot("settings-760x560", 760, 560).empty());
    });
    end_window_test("PageShellWindow.SignedOutThenPasswordSignIn");
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PageShellWindow, TheLanguageChosenSurvivesARestart) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    const fs::path root = fs::temp_directory_path() / ("corvanta-lang-" + std::to_string(::getpid()));
    fs::remove_all(root);
    {
        PageWindow w({.root = root});
        w.run([](PageWindow& p) {
            ASSERT_TRUE(p.wait_until(kLoginShown));
            p.eval("document.querySelector('.flag[data-lang=\"en\"]').click()");
            EXPECT_EQ(p.eval("document.querySelector('#login-view h2').textContent"), "Sign in");
            // The program has stored it before the page goes.
            ASSERT_TRUE(p.wait_hook("set_ui_lang ok"));
        });
    }
    EXPECT_NE(read_file(root / "config/corvanta-ai/settings.json").find("\"ui_lang\": \"en\""), std::string::npos);

    // The restart: a new process, the same folders.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PageShellWindow.RestartedPageComesUpInTheStoredLanguage";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("CORVANTA_WINDOW_ROOT=" + root.string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restarted page did not come up in English";
    fs::remove_all(root);
    end_window_test("PageShellWindow.TheLanguageChosenSurvivesARestart");
}

// The second half of the test above, run by it in a process of its own.
TEST(PageShellWindow, RestartedPageComesUpInTheStoredLanguage) {
    const char* root = std::getenv("CORVANTA_WINDOW_ROOT");
    if (!root) GTEST_SKIP() << "run by TheLanguageChosenSurvivesARestart";
    PageWindow w({.root = root});
    w.run([](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kLoginShown));
        EXPECT_EQ(p.eval("[$('pw-login').placeholder, document.documentElement.lang,"
                         " document.querySelector('#login-view h2').textContent, document.querySelector('.flag.on').dataset.lang]"),
                  json({"Username", "en", "Sign in", "en"}));
        EXPECT_FALSE(p.screenshot("signin-en-760x560", 760, 560).empty());
        EXPECT_FALSE(p.screenshot("signin-en-980x700", 980, 700).empty());
    });
    end_window_test("PageShellWindow.RestartedPageComesUpInTheStoredLanguage");
}

}  // namespace
}  // namespace corvanta::test

// What happened before the page existed reaches it in a real window: the first model download that
// failed before the window was built shows as failed (also on a page loaded again after its process
// died), and a settings file refused at start is told once a run, with its reason and where it goes.

#include "page_window.h"

#include "models/model_store.h"
#include "pipeline/workers/maintenance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kModelText = "$('model-text').textContent";
constexpr std::string_view kNoticeShown = "!$('settings-notice').classList.contains('hidden')";
const std::string kModelErr = "Не удалось скачать модель распознавания — попробую ещё раз через несколько минут.";

// The page has followed all five events (what the program kept comes right after the answers).
void wait_listening(PageWindow& p, std::size_t pages) {
    ASSERT_TRUE(p.wait_hook("plugin:event|listen ok", 5 * pages)) << p.hook_lines("plugin:event|listen ok");
}

fs::path write_settings(const fs::path& root, std::string_view text) {
    const fs::path file = root / "config" / "corvanta-ai" / "settings.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

fs::path fresh_root(std::string_view name) {
    const fs::path root = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

TEST(PageNoticesWindow, AModelDownloadThatFailedBeforeThePageLoadedShowsAsFailed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    PageWindowOptions o;
    // The first download at start, with no source to be reached, ends before the window is built.
    o.before_window = [](platform::DesktopApp& app) {
        pipeline::workers::WorkerHost host = pipeline::workers::default_host();
        host.emit = [&app](std::string event, json payload) { app.emit(std::move(event), std::move(payload)); };
        pipeline::workers::ModelKeeper::Config config;
        config.download = [](const models::ProgressFn& progress) {
            models::DownloadConfig c;
            c.sources = {"http://127.0.0.1:9/ggml-large-v3-turbo-q5_0.bin"};
            return models::ensure_model_with(c, progress);
        };
        pipeline::workers::ModelKeeper keeper(std::move(config));
        pipeline::workers::initial_model_download(host, keeper);
    };
    PageWindow w(std::move(o));
    w.run([](PageWindow& p) {
        wait_listening(p, 1);
        ASSERT_EQ(p.eval("invoke('model_ready')"), false);
        ASSERT_TRUE(p.wait_until(std::string(kModelText) + " === " + json(kModelErr).dump()))
            << p.eval(kModelText).dump();
        EXPECT_EQ(p.eval("[$('model-banner').classList.contains('hidden'), $('model-prog').parentElement.classList.contains('hidden')]"),
                  json({false, true}));

        // A page loaded again learns it as well.
        p.kill_page_and_wait();
        wait_listening(p, 2);
        ASSERT_TRUE(p.wait_until(std::string(kModelText) + " === " + json(kModelErr).dump()))
            << p.eval(kModelText).dump();
        EXPECT_FALSE(p.screenshot("model-failed-980x700", 980, 700).empty());
    });
    end_window_test("PageNoticesWindow.AModelDownloadThatFailedBeforeThePageLoadedShowsAsFailed");
}

TEST(PageNoticesWindow, ARefusedSettingsFileIsToldOnceARun) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    const fs::path root = fresh_root("corvanta-page-notice-refused-");
    const fs::path file = write_settings(
        root, "{\n  \"server_url\": \"https://s.test\",\n  \"user_name\": \"Анна\",\n  \"model_path\": \"\",\n"
              "  \"keep_audio\": \"yes\",\n  \"ui_lang\": \"ru\"\n}");
    PageWindow w({.root = root});
    w.run([&](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kNoticeShown)) << p.eval("$('settings-notice-text').textContent").dump();
        const std::string text = p.eval("$('settings-notice-text').textContent");
        EXPECT_NE(text.find("Файл настроек " + file.string() + " не подошёл"), std::string::npos) << text;
        EXPECT_NE(text.find("invalid type: string \"yes\", expected a boolean at line 5"), std::string::npos) << text;
        EXPECT_NE(text.find("будет сохранён как " + file.string() + ".bad"), std::string::npos) << text;
        // The fields show the defaults, which the notice is about.
        EXPECT_EQ(p.eval("$('name').value"), "Я");
        EXPECT_FALSE(p.screenshot("settings-refused-980x700", 980, 700).empty());
        // In English the program's own words follow; the reason stays as the program logged it.
        p.eval("document.querySelector('.flag[data-lang=\"en\"]').click()");
        const std::string en = p.eval("$('settings-notice-text').textContent");
        EXPECT_TRUE(en.starts_with("⚠ The settings file " + file.string() + " could not be used (invalid type")) << en;
        EXPECT_NE(en.find("keeps the old file as " + file.string() + ".bad"), std::string::npos) << en;
        // Closed, it is gone; a page loaded again within the run does not tell it a second time.
        p.eval("$('settings-notice-close').click()");
        EXPECT_EQ(p.eval(kNoticeShown), false);
        p.kill_page_and_wait();
        wait_listening(p, 2);
        EXPECT_TRUE(p.wait_until("!$('login-view').classList.contains('hidden')"));
        EXPECT_EQ(p.eval(kNoticeShown), false);
    });
    fs::remove_all(root);
    end_window_test("PageNoticesWindow.ARefusedSettingsFileIsToldOnceARun");
}

TEST(PageNoticesWindow, AGoodSettingsFileTellsNothing) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    const fs::path root = fresh_root("corvanta-page-notice-good-");
    write_settings(root, R"({"server_url":"https://s.test","user_name":"Анна","model_path":"","keep_audio":true})");
    PageWindow w({.root = root});
    w.run([](PageWindow& p) {
        wait_listening(p, 1);
        ASSERT_TRUE(p.wait_until("!$('login-view').classList.contains('hidden')"));
        EXPECT_EQ(p.eval(kNoticeShown), false);
        EXPECT_EQ(p.eval("$('name').value"), "Анна");
    });
    fs::remove_all(root);
    end_window_test("PageNoticesWindow.AGoodSettingsFileTellsNothing");
}

}  // namespace
}  // namespace corvanta::test

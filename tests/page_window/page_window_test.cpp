// The page itself in a real window: the joined page from the asset table, the real commands, the
// real recorder on the session's null sink and the client against the service stand-in. A small
// driver, put after the page's own script, runs the test's steps in the page and sends back what they
// found; screenshots of the recording pane and the settings dialog go to the test's output folder.

#include "context/asset_table.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "platform/wx/desktop_app.h"
#include "settings/data_folders.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"
#include "../desktop/x_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace corvanta::shell {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Asks the test for the next step, runs it, answers what it gave; `until` waits for a condition.
constexpr std::string_view kDriver = R"JS(<script>
window.until = async (f, ms = 30000) => {
  const end = Date.now() + ms;
  while (!f()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + f);
    await new Promise((r) => setTimeout(r, 50));
  }
};
window.frames2 = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  const core = window.__CORVANTA__.core;
  for (;;) {
    const code = await core.invoke('test:next', {});
    let out;
    try {
      // The page's policy allows inline scripts and no eval: each step is an inline script of its own.
      window.step = Promise.reject(new Error('the step did not run'));
      window.step.catch(() => {});
      const s = document.createElement('script');
      s.textContent = 'window.step = ' + code + ';';
      document.head.appendChild(s);
      s.remove();
      out = { ok: await window.step };
    } catch (e) { out = { error: String(e) + ' ' + ((e && e.stack) || '') }; }
    await core.invoke('test:result', { value: JSON.stringify(out === undefined ? null : out) });
  }
})();
</script>)JS";

// The test's side of the driver: the page's waiting call for a step, and the step's answer.
class PageDriver {
public:
    // Receives the commands the page sends. A "test:next" call is kept unanswered, which holds the
    // page's loop at its await until run() supplies code; a "test:result" call is answered at once
    // so the loop can ask again. False means the command is not the driver's, and call is then
    // untouched for the real handler.
    bool take(platform::CommandCall& call) {
        std::lock_guard lock(mutex_);
        if (call.name == "test:next") {
            next_ = call.reply;
        } else if (call.name == "test:result") {
            result_ = call.args.value("value", std::string("null"));
            call.reply.ok(json(nullptr));
        } else {
            return false;
        }
        changed_.notify_all();
        return true;
    }

    // Runs the body of an async function in the page; its value, or a failure naming the page's error.
    json run(const std::string& body) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return next_.has_value(); })) {
            ADD_FAILURE() << "the page's driver never asked for a step";
            return json::object();
        }
        platform::Reply reply = *next_;
        // Both are cleared under the lock before the step is sent, so neither an already answered
        // request nor the previous step's result can satisfy a later wait.
        next_.reset();
        result_.reset();
        // Unlocked while answering, because take() needs this mutex and an answer that led
        // straight back into it would otherwise deadlock.
        lock.unlock();
        // The newline before the closing brace keeps a trailing // comment in body from swallowing
        // it.
        reply.ok(json("(async () => {" + body + "\n})()"));
        lock.lock();
        // Longer than the longest single wait in the steps, 60 s, so a timeout in the page
        // normally comes back as the page's own error first.
        if (!changed_.wait_for(lock, 90s, [&] { return result_.has_value(); })) {
            ADD_FAILURE() << "no answer for the step: " << body;
            return json::object();
        }
        json out = json::parse(*result_, nullptr, false);
        if (out.is_object() && out.contains("error")) {
            ADD_FAILURE() << "the step failed in the page: " << out["error"].get<std::string>() << "\n" << body;
            return json::object();
        }
        // A step without a return value arrives as {}, since JSON.stringify drops undefined; it
        // becomes an empty object here, so callers can still use value() with a default.
        json value = out.is_object() ? out.value("ok", json(nullptr)) : json(nullptr);
        return value.is_null() ? json::object() : value;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<platform::Reply> next_;
    std::optional<std::string> result_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A 16 kHz 440 Hz tone as a WAV file, for paplay into the session's null sink.
void write_tone(const fs::path& path, double seconds) {
    // For 8 s this is 128000 samples, so 256000 data bytes and a RIFF size of 256036: the 36
    // header bytes after that field plus the data.
    const auto n = static_cast<std::uint32_t>(seconds * 16000);
    std::ofstream out(path, std::ios::binary);
    // Copies the integers as they lie in memory, which suits WAV's little-endian fields on a
    // little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + n * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    // PCM, one channel, 16000 samples a second, 32000 bytes a second, 2 bytes a frame, 16 bits a
    // sample; change one and the dependent ones must follow, as 16000 * 2 = 32000.
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(n * 2);
    // The value goes through int16_t first, because turning a negative double straight into an
    // unsigned type is undefined; 16000 is about half of full scale.
    for (std::uint32_t i = 0; i < n; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0))));
}

// Finds the app's window on the X server and takes screenshots of it. find() must have succeeded
// before the other methods run, as they use id_ directly.
class Window {
public:
    explicit Window(test::XSession& x) : x_(x) {}
    bool find() {
        for (int i = 0; i < 600 && !id_; ++i) {
            id_ = x_.viewable_window("Corvanta AI");
            if (!id_) std::this_thread::sleep_for(100ms);
        }
        return id_.has_value();
    }
    // Sizes the window, lets the page lay out and paint, and saves what the window shows.
    void shot(PageDriver& page, int width, int height, const std::string& name) {
        x_.resize(*id_, width, height);
        // The resize reaches the page later, so the step waits for the exact inner size, then for
        // two animation frames so that the new layout has a chance to be painted. If the wait
        // fails, run() returns {} and the comparison below fails too.
        json seen = page.run("await until(() => innerWidth === " + std::to_string(width) + " && innerHeight === " +
                             std::to_string(height) + ", 10000); await frames2(); return [innerWidth, innerHeight];");
        EXPECT_EQ(seen, json::array({width, height})) << name;
        const fs::path out = fs::path(CORVANTA_TEST_OUTPUT_DIR) / (name + "-" + std::to_string(width) + "x" +
                                                                   std::to_string(height) + ".png");
        fs::create_directories(out.parent_path());
        // A picture from an earlier run would otherwise satisfy the exists() check.
        fs::remove(out);
        const std::string cmd = "import -window " + std::to_string(*id_) + " '" + out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_TRUE(fs::exists(out)) << out;
    }
    void both_sizes(PageDriver& page, const std::string& name) {
        shot(page, 980, 700, name);
        shot(page, 760, 560, name);
        x_.resize(*id_, 980, 700);
    }

private:
    test::XSession& x_;
    std::optional<unsigned long> id_;
};

TEST(PageWindow, RecordingPaneSettingsAndSignOut) {
    // If pactl is missing its output is empty, the comparison fails and the test is skipped, so
    // the tone is not played into a user's own sink.
    if (!std::getenv("DISPLAY") ||
        std::system("test \"$(pactl get-default-sink 2>/dev/null)\" = corvanta_test_sink") != 0)
        GTEST_SKIP() << "needs the test session's X server and null sink (scripts/test-session)";

    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("corvanta-page-window-" + std::to_string(rd()));
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    // Set before the app is created, so that settings and data land under root and not in the
    // user's home.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    const fs::path tone = root / "tone.wav";
    write_tone(tone, 8.0);

    test::ServiceStandIn server;
    server.script_service();
    auto store = std::make_shared<test::MemorySecretStore>();  // signed out at start
    auto api = api::ApiClient::create(server.base_url(), server.client_config(store));

    // The real page from the asset table, with the driver after its own script.
    auto assets = std::make_shared<context::AssetTable>(context::embedded_asset_table());
    platform::DesktopConfig config;
    // Passes other assets through and adds the driver to index.html alone. The last closing body
    // tag is used because the page's joined scripts could contain the same text earlier; a page
    // without it gets the driver at its end.
    config.asset = [assets](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        auto file = assets->get(key);
        if (!file || key != "/index.html") return file;
        std::string page(file->begin(), file->end());
        const auto at = page.rfind("</body>");
        page.insert(at == std::string::npos ? page.size() : at, kDriver);
        return std::vector<std::uint8_t>(page.begin(), page.end());
    };
    config.grant = [](std::string_view cmd, std::string_view, bool local) {
        return local && (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten");
    };
    config.web_data_dir = root / "web";
    int argc = 1;
    char name[] = "test_page_window";
    char* argv[] = {name, nullptr};
    auto created = platform::DesktopApp::create(argc, argv, std::move(config));
    ASSERT_TRUE(created) << created.error().chain();
    // Left alive to the end of the process: the toolkit does not survive its teardown reliably.
    platform::DesktopApp& app = *created->release();

    AppState::Config c;
    c.api = api;
    c.settings = settings::Settings{server.base_url(), "", "", false, "ru"};
    c.recorder = audio::new_recorder();
    auto state = std::make_shared<AppState>(std::move(c));
    app.manage(state);
    PageDriver page;
    // Driver commands are taken first and the rest go to the real handler; the call is moved only
    // after take() has declined it.
    app.set_dispatcher([&app, &page](platform::CommandCall call) {
        if (page.take(call)) return true;
        return invoke_handler(app, std::move(call));
    });
    // ASSERT_TRUE leaves just this lambda on failure; app.run() below still goes on.
    app.post([&app] { ASSERT_TRUE(app.build_window()); });

    // PageDriver::run() blocks while it waits for the page, and app.run() occupies the main
    // thread, so the steps need a thread of their own.
    std::thread steps([&] {
        test::XSession x;
        Window win(x);
        EXPECT_TRUE(x.ok() && win.find()) << "no window";

        // Signed out: the sign-in view; a password sign-in brings the main view on the record tab.
        json signin = page.run(R"JS(
          await until(() => !document.getElementById('login-view').classList.contains('hidden'));
          document.getElementById('pw-login').value = 'anna';
          document.getElementById('pw-pass').value = 'secret-1';
          document.getElementById('pw-in').click();
          await until(() => !document.getElementById('main-view').classList.contains('hidden'));
          return { tab, chip: document.getElementById('rec-chip').textContent };)JS");
        // If the step failed, run() gave {} and the default differs from the wanted value, so the
        // check fails instead of throwing. The later checks on step answers choose their defaults
        // the same way, such as true where false is wanted.
        EXPECT_EQ(signin.value("tab", ""), "rec") << signin;
        EXPECT_EQ(signin.value("chip", ""), "Готово к записи") << signin;
        EXPECT_EQ(server.count("POST", "/auth/password"), 1u);
        win.both_sizes(page, "recording-idle");

        // Recording with a tone on the sink: the timer runs and the others' meter hears it.
        std::thread player([&] {
            // paplay blocks until the 8 s tone is over, so it runs beside the step that watches
            // the meter.
            const int rc = std::system(("paplay '" + tone.string() + "'").c_str());
            EXPECT_EQ(rc, 0) << "paplay";
        });
        // Comparing the times as text works because they are zero-padded and equally long. The bar
        // count takes heights above 12 px, so at least one bar must have risen past that.
        json rec = page.run(R"JS(
          document.getElementById('rec-btn').click();
          await until(() => rec.state === 'recording');
          await until(() => document.getElementById('rec-time').textContent >= '00:00:03', 20000);
          await until(() => document.getElementById('bars-sys').classList.contains('on'), 20000);
          return { chip: document.getElementById('rec-chip').textContent,
                   live: document.body.classList.contains('live'),
                   time: document.getElementById('rec-time').textContent,
                   sys: document.getElementById('m-sys-s').textContent,
                   tall: [...document.querySelectorAll('#bars-sys i')].filter((i) => parseInt(i.style.height) > 12).length };)JS");
        EXPECT_EQ(rec.value("chip", ""), "● Идёт запись") << rec;
        EXPECT_TRUE(rec.value("live", false)) << rec;
        EXPECT_EQ(rec.value("sys", ""), "слышно") << rec;
        EXPECT_GT(rec.value("tall", 0), 0) << rec;
        win.both_sizes(page, "recording-live");

        json stopped = page.run(R"JS(
          document.getElementById('rec-btn').click();
          await until(() => rec.state !== 'recording');
          await until(() => rec.state === 'idle', 60000);
          return { chip: document.getElementById('rec-chip').textContent,
                   time: document.getElementById('rec-time').textContent,
                   live: document.body.classList.contains('live') };)JS");
        // A joinable thread must be joined before it goes out of scope, or the process ends; this
        // also gets its own check recorded before the final result is read.
        player.join();
        EXPECT_EQ(stopped.value("chip", ""), "Готово к записи") << stopped;
        EXPECT_EQ(stopped.value("time", ""), "00:00:00") << stopped;
        EXPECT_FALSE(stopped.value("live", true)) << stopped;

        // The settings dialog saves into settings.json.
        json saved = page.run(R"JS(
          document.getElementById('open-settings').click();
          await until(() => document.getElementById('acc-name').textContent !== '');
          const name = document.getElementById('name');
          name.value = 'Анна Проверка';
          name.dispatchEvent(new Event('input', { bubbles: true }));
          document.getElementById('save').click();
          await until(() => document.getElementById('saved').textContent === 'Сохранено ✓');
          await until(() => settings.user_name === 'Анна Проверка');  // read back after the label
          return { account: document.getElementById('acc-name').textContent, user: settings.user_name };)JS");
        // The step sent the input event itself, because setting value from a script fires none.
        EXPECT_EQ(saved.value("user", ""), "Анна Проверка") << saved;
        win.both_sizes(page, "settings");
        json file = json::parse(read_file(settings::settings_path()), nullptr, false);
        EXPECT_EQ(file.value("user_name", ""), "Анна Проверка") << read_file(settings::settings_path());
        EXPECT_EQ(file.value("ui_lang", ""), "ru");

        // Sign-out: the sign-in view with the login kept, the dialog closed.
        json out = page.run(R"JS(
          document.getElementById('logout').click();
          await until(() => !document.getElementById('login-view').classList.contains('hidden'));
          return { login: document.getElementById('pw-login').value,
                   dialog: document.getElementById('settings').classList.contains('hidden'),
                   recent: document.getElementById('recent').children.length };)JS");
        EXPECT_EQ(out.value("login", ""), "anna") << out;
        EXPECT_TRUE(out.value("dialog", false)) << out;
        EXPECT_EQ(out.value("recent", -1), 0) << out;

        // Must come last: it ends app.run(), after which the page could not answer a step.
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    steps.join();

    std::error_code ec;
    // The error_code overload reports failure without throwing, so a folder that cannot be removed
    // does not change the test's result.
    fs::remove_all(root, ec);
    // _exit() skips destructors, exit handlers and the flushing of stdio buffers, so output is
    // flushed by hand and the result line that GoogleTest would have printed on return is printed
    // here. A test placed after this one in the same program would not run.
    std::fflush(nullptr);
    const bool failed = ::testing::Test::HasFailure();
    std::printf("[%s] PageWindow.RecordingPaneSettingsAndSignOut\n", failed ? "  FAILED  " : "       OK ");
    std::fflush(stdout);
    _exit(failed ? 1 : 0);
}

}  // namespace
}  // namespace corvanta::shell

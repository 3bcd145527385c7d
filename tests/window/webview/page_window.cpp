/*
 * Runs the program's real window inside a test process and drives its page from a second thread.
 * run() blocks in the application's loop on the calling thread, while a driver thread waits for
 * the page's "rendered" hook, performs the test's steps and then ends the loop. Answers come back
 * through the log: the page posts a message, the bridge logs it, and eval() and the waits poll the
 * captured lines. Whatever touches the page needs the app_ that run() sets, so it belongs inside
 * the steps.
 */
#include "page_window.h"

#include "context/app_context.h"
#include "audio/recorder.h"
#include "context/asset_table.h"
#include "main/commands.h"
#include "main/shell.h"
#include "support/whisper_model_gen.h"
#include "window/web_processes.h"
#include "window/x_session.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <fstream>
#include <random>
#include <thread>

namespace corvanta::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kHook = "test-hook: ";

// The JSON of the bridge's log line "test-hook: hook ok {…}" when it is one.
std::optional<json> hook_object(std::string_view text) {
    // Longer than kHook because other commands log under that one too, such as "set_ui_lang ok".
    constexpr std::string_view prefix = "test-hook: hook ok ";
    if (!text.starts_with(prefix)) return std::nullopt;
    // With exceptions off a malformed line gives a discarded value, and the object check matters
    // as value() throws on any other JSON type.
    json j = json::parse(text.substr(prefix.size()), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

fs::path window_output_dir() { return fs::path(CORVANTA_BINARY_DIR) / "tests" / "window" / "output"; }

// Without a root option a random folder is made, and only that one is the destructor's to delete.
// A folder passed in stays, so a second process can start on the same files.
PageWindow::PageWindow(PageWindowOptions options) : options_(std::move(options)), root_(options_.root) {
    if (root_.empty()) {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("corvanta-page-window-" + std::to_string(rd()));
        own_root_ = true;
    }
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    // Must happen before run() loads the settings, so that load_settings() looks under root_ and
    // not in the user's own folders.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    server_.script_service();
    store_ = std::make_shared<MemorySecretStore>();
    if (options_.signed_in) store_->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0");
    logs_ = std::make_unique<LogCapture>(spdlog::level::info);
}

PageWindow::~PageWindow() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (own_root_) fs::remove_all(root_, ec);
}

void PageWindow::run(const std::function<void(PageWindow&)>& steps) {
    // The settings file wins, as at the program's start; else the stand-in's address.
    settings::Settings held{server_.base_url(), options_.user_name, "", false, options_.ui_lang};
    if (fs::exists(root_ / "config" / "corvanta-ai" / "settings.json")) held = settings::load_settings();
    // Applies to loaded settings as well: the file may hold an empty address, as
    // write_recording_root() writes, or the one of an earlier process.
    held.server_url = server_.base_url();
    auto api = api::ApiClient::create(held.server_url, server_.client_config(store_));

    context::AppContext ctx = context::build_app_context(context::embedded_asset_table());
    // Shared ownership, because the callbacks below stay with an app that is never destroyed,
    // while ctx ends with this function.
    std::shared_ptr<const context::AssetTable> assets(std::move(ctx.assets));
    auto authority = std::make_shared<const context::RuntimeAuthority>(ctx.authority);
    platform::DesktopConfig config;
    // Only "/index.html" can be replaced by a test's own page; every other key still comes from
    // the embedded table.
    config.asset = [assets, page = options_.index_html](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        if (page && key == "/index.html") return std::vector<std::uint8_t>(page->begin(), page->end());
        return assets->get(key);
    };
    config.grant = [authority](std::string_view cmd, std::string_view label, bool local) {
        return authority->allows(cmd, label, local);
    };
    config.test_hooks = true;
    config.web_data_dir = root_ / "web";
    int argc = 1;
    char name[] = "test_window";
    char* argv[] = {name, nullptr};
    auto created = platform::DesktopApp::create(argc, argv, std::move(config));
    ASSERT_TRUE(created) << created.error().chain();
    app_ = created->release();  // left alive: the toolkit does not survive its teardown

    shell::AppState::Config c;
    c.api = api;
    c.settings = held;
    c.recorder = audio::new_recorder();
    state_ = std::make_shared<shell::AppState>(std::move(c));
    app_->manage(state_);
    platform::DesktopApp& app = *app_;
    // The test's own handler is asked first. The call is moved on to the real handler only after
    // that one has returned false.
    app.set_dispatcher([&app, own = options_.command](platform::CommandCall call) {
        if (own && own(call)) return true;
        return shell::invoke_handler(app, std::move(call));
    });
    // As the program's setup does: a settings file that the load refused is told to the page.
    shell::tell_refused_settings(app);
    if (options_.before_window) options_.before_window(app);
    // Posted last, when the state and the dispatcher are in place for the page's first commands. A
    // failed ASSERT leaves just this lambda, and the driver then reports the page as not rendered
    // after 60 s.
    app.post([&app] { ASSERT_TRUE(app.build_window()); });

    std::thread driver([&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        bool rendered = false;
        while (!rendered && std::chrono::steady_clock::now() < end) {
            for (const auto& l : logs_->lines())
                if (auto j = hook_object(l.text); j && j->value("hook", "") == "rendered") rendered = true;
            if (!rendered) std::this_thread::sleep_for(50ms);
        }
        if (rendered) steps(*this);
        else ADD_FAILURE() << "the page did not report that it rendered";
        // Reached also when an ASSERT returns early from the steps or the page never rendered;
        // without it app.run() below would not return.
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    driver.join();
}

// Awaits the expression, so a promise gives its resolved value. With tag 3, "6 * 7" is logged as
// an object with tag 3, ok true and value 42. It must be a single expression; several statements
// go into a function called in place. Undefined becomes null, since JSON.stringify would drop the
// key and at("value") would throw.
json PageWindow::eval(std::string_view expression, std::chrono::seconds limit) {
    const int tag = ++next_tag_;
    std::string script = std::format(
        "(async () => {{ let r; try {{ r = {{ ok: true, value: await (async () => ({}))() }}; }}"
        " catch (e) {{ r = {{ ok: false, value: String(e) }}; }}"
        " if (r.value === undefined) r.value = null;"
        " window.webkit.messageHandlers.corvanta.postMessage(JSON.stringify({{ hook: 'eval', tag: {}, ok: r.ok,"
        " value: r.value }})); }})();",
        expression, tag);
    app_->run_test_script(std::move(script));
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& l : logs_->lines()) {
            auto j = hook_object(l.text);
            // The log keeps earlier answers, so the tag picks out this call's own, even if a
            // timed-out one arrives late.
            if (!j || j->value("hook", "") != "eval" || j->value("tag", -1) != tag) continue;
            if (!j->value("ok", false)) {
                ADD_FAILURE() << expression << " was rejected: " << j->at("value").dump();
                return nullptr;
            }
            return j->at("value");
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no answer from the page to " << expression;
    return nullptr;
}

// The double negation turns any result into a bool, so a length of 3 counts as true. An expression
// that throws adds a test failure on each poll, so it must be valid from the first one, with "?."
// for elements that may not exist yet.
bool PageWindow::wait_until(std::string_view expression, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string probe = "!!(" + std::string(expression) + ")";
    while (std::chrono::steady_clock::now() < end) {
        if (eval(probe) == true) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::size_t PageWindow::hook_lines(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : logs_->lines()) {
        std::string_view text = l.text;
        if (text.starts_with(kHook) && text.substr(kHook.size()).starts_with(prefix)) ++n;
    }
    return n;
}

// The count is a total since the log capture began, not a number of new lines. To wait for a fresh
// one, take hook_lines() beforehand and add 1.
bool PageWindow::wait_hook(std::string_view prefix, std::size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (hook_lines(prefix) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

fs::path PageWindow::screenshot(const std::string& name, int width, int height) {
    app_->set_test_window_size(width, height);
    if (!wait_until(std::format("innerWidth === {} && innerHeight === {}", width, height))) {
        ADD_FAILURE() << "the page did not reach " << width << "x" << height << ": "
                      << eval("[innerWidth, innerHeight]").dump();
        return {};
    }
    // The first frame callback runs before that frame is painted, so the second one makes sure a
    // paint with the loaded fonts has passed.
    eval("document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))");
    fs::path out = capture(name);
    if (out.empty()) return out;
    // A file alone proves nothing: a blank or one-coloured window (a page that did not draw, a white
    // view) also makes one.
    auto picture = Picture::read(out);
    if (!picture) {
        ADD_FAILURE() << name << ": the screenshot does not decode";
        return out;
    }
    EXPECT_EQ(picture->width, width) << name;
    EXPECT_EQ(picture->height, height) << name;
    const auto [colour, most] = picture->commonest();
    EXPECT_TRUE(looks_drawn(*picture)) << name << ": " << picture->colours() << " colours, #"
                                       << std::format("{:06x}", colour) << " covers " << most << " of "
                                       << picture->pixels.size() << " pixels";
    return out;
}

fs::path PageWindow::capture(const std::string& name) {
    XSession x;
    // Ours: a window of an earlier test process of the same run may still be on the display.
    auto win = x.viewable_window("Corvanta AI", static_cast<long>(::getpid()));
    if (!win) {
        ADD_FAILURE() << "no window titled Corvanta AI";
        return {};
    }
    fs::create_directories(window_output_dir());
    const fs::path out = window_output_dir() / (name + ".png");
    // Removed first, so that the check for the file below cannot be satisfied by an earlier run's
    // picture.
    fs::remove(out);
    const std::string cmd = std::format("import -window {} '{}'", *win, out.string());
    if (std::system(cmd.c_str()) != 0 || !fs::exists(out)) {
        ADD_FAILURE() << "the screenshot failed: " << cmd;
        return {};
    }
    return out;
}

std::vector<std::string> PageWindow::logged(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : logs_->lines())
        if (l.level == level) out.push_back(l.text);
    return out;
}

std::vector<int> PageWindow::web_processes() const { return web_processes_of(::getpid()); }

std::vector<int> PageWindow::kill_page_and_wait() {
    // The brace stays open on purpose: this is a prefix, and further fields may follow.
    constexpr std::string_view rendered_hook = "hook ok {\"hook\":\"rendered\"";
    const std::vector<int> before = web_processes();
    if (before.empty()) {
        ADD_FAILURE() << "no WebKitWebProcess under this process";
        return {};
    }
    // Counted before the kill, so the new page's line is sure to come on top of it.
    const std::size_t rendered = hook_lines(rendered_hook);
    for (int pid : before) ::kill(pid, SIGKILL);
    if (!wait_hook(rendered_hook, rendered + 1, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the page was not loaded again";
        return {};
    }
    return before;
}

// Ends the process, so nothing after it runs, neither destructors nor the toolkit's teardown.
// _exit does not flush stdio, hence the explicit flushes, and the result line is printed here
// because the test framework does not get to print its own.
void end_window_test(const char* name) {
    std::fflush(nullptr);
    const bool failed = ::testing::Test::HasFailure();
    std::printf("[%s] %s\n", failed ? "  FAILED  " : "       OK ", name);
    std::fflush(stdout);
    _exit(failed ? 1 : 0);
}

// If pactl is absent or fails, the comparison sees an empty name and the answer is false, so the
// sound tests are skipped.
bool in_sound_session() {
    return std::getenv("DISPLAY") &&
           std::system("test \"$(pactl get-default-sink 2>/dev/null)\" = corvanta_test_sink") == 0;
}

// Call it before PageWindow::run() on the same root, which picks up this settings file. An empty
// path means the model could not be written, and then no settings are written either.
fs::path write_recording_root(const fs::path& root, int n_text_ctx) {
    const fs::path model = root / "model" / "tiny.bin";
    fs::create_directories(model.parent_path());
    corvanta::testing::WhisperShape shape = corvanta::testing::tiny_whisper_shape();
    shape.n_text_ctx = n_text_ctx;
    if (!corvanta::testing::write_whisper_model(model, shape)) return {};
    fs::create_directories(root / "config" / "corvanta-ai");
    std::ofstream(root / "config" / "corvanta-ai" / "settings.json")
        << nlohmann::json{{"server_url", ""}, {"user_name", "Анна"}, {"model_path", model.string()},
                          {"keep_audio", false}, {"ui_lang", "ru"}}.dump();
    return model;
}

}  // namespace corvanta::test

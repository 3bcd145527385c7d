#pragma once
// The real page in a real window: the program's window, WebKit and bridge on the test session's X
// server, the page from the embedded asset table, the commands answered by the program's dispatcher
// against the service stand-in. A test runs its steps on a thread of its own while the window's loop
// runs on the main thread; it reads the page by running script in it and takes screenshots.
//
//   PageWindow w({.signed_in = true});
//   w.run([](PageWindow& w) {
//       w.wait_until("!document.getElementById('main-view').classList.contains('hidden')");
//       EXPECT_EQ(w.eval("document.documentElement.lang"), "ru");
//       w.screenshot("main", 980, 700);
//   });
//   end_window_test("PageShellWindow.SignedIn");
//
// The toolkit does not survive its teardown, so each test is a process of its own (CTest runs each
// GoogleTest case alone) and ends with end_window_test.

#include "main/app_state.h"
#include "window/picture.h"
#include "platform/wx/desktop_app.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::test {

struct PageWindowOptions {
    // A sign-in (a refresh token) is stored before the window opens.
    bool signed_in = false;
    // The data and configuration folders; a fresh one under the temporary folder when empty. A settings
    // file there is read at start, as the program does.
    std::filesystem::path root;
    // The settings held when no settings file exists; the server is the stand-in.
    std::string user_name = "Я";
    std::string ui_lang = "ru";
    // Served as the page's "/index.html" in place of the embedded page (the other files stay).
    std::optional<std::string> index_html = std::nullopt;
    // A command handler of the test's own, asked before the program's: true when it took the call.
    std::function<bool(platform::CommandCall&)> command = nullptr;
    // Runs on the test's side once the program is set up and before its window is built: what the
    // program did before a page existed.
    std::function<void(platform::DesktopApp&)> before_window = nullptr;
};

class PageWindow {
public:
    explicit PageWindow(PageWindowOptions options = {});
    ~PageWindow();
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    ServiceStandIn& server() { return server_; }
    const std::filesystem::path& root() const { return root_; }
    platform::DesktopApp& app() { return *app_; }
    const std::shared_ptr<shell::AppState>& state() const { return state_; }

    // Opens the window and runs `steps` beside its loop; the loop ends when the steps return.
    void run(const std::function<void(PageWindow&)>& steps);

    // Within the steps. `eval` runs a JavaScript expression (awaited when it is a promise) in the page
    // and returns its JSON value; a rejection or no answer within the limit fails the test and gives null.
    nlohmann::json eval(std::string_view expression, std::chrono::seconds limit = std::chrono::seconds(30));
    // Polls the expression until it is truthy; false at the limit.
    bool wait_until(std::string_view expression, std::chrono::seconds limit = std::chrono::seconds(30));
    // Log lines of the bridge's test hook that begin with `prefix` (after "test-hook: "), e.g.
    // "plugin:event|listen ok" or "set_ui_lang ok".
    std::size_t hook_lines(std::string_view prefix) const;
    // Waits until at least `count` such lines are there; false at the limit.
    bool wait_hook(std::string_view prefix, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30));
    // Sets the window's inner size, waits until the page has that size and two frames are drawn, and
    // writes a PNG of the window into the test output folder; returns its path (empty on failure). The
    // picture must have that size and show a drawn page: many colours, no one colour nearly everywhere.
    std::filesystem::path screenshot(const std::string& name, int width, int height);
    // A PNG of the window as it is now, whatever it shows (empty on failure).
    std::filesystem::path capture(const std::string& name);
    // Log lines of the program at this level, in order.
    std::vector<std::string> logged(spdlog::level::level_enum level) const;
    // The running WebKit web processes started for this program's window.
    std::vector<int> web_processes() const;
    // Kills every web process of the window and waits until the page has been loaded and drawn again;
    // gives the processes it killed (empty, with a failure, when there were none or no new page came).
    std::vector<int> kill_page_and_wait();

private:
    PageWindowOptions options_;
    std::filesystem::path root_;
    bool own_root_ = false;
    ServiceStandIn server_;
    std::shared_ptr<MemorySecretStore> store_;
    std::unique_ptr<LogCapture> logs_;
    platform::DesktopApp* app_ = nullptr;
    std::shared_ptr<shell::AppState> state_;
    int next_tag_ = 0;
};

// The folder the screenshots go to (in the build tree).
std::filesystem::path window_output_dir();

// True inside the test session (scripts/test-session): its X server, and its null sink as the default.
bool in_sound_session();

// A root for a signed-in window that records: the generated tiny model with a text context of
// `n_text_ctx` (the shortest keeps the recognition of random weights short) and a settings.json that
// names it, as the program starts from. Gives the model's path, empty when it could not be written.
std::filesystem::path write_recording_root(const std::filesystem::path& root, int n_text_ctx = 16);

// Ends the test's process with its result; call it last in every window test.
[[noreturn]] void end_window_test(const char* name);

}  // namespace corvanta::test

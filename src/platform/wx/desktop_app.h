#pragma once
// The application handle over wxWidgets/GTK: the window with its WebKitGTK page, the tray item
// (StatusNotifierItem through libayatana-appindicator3), libnotify notifications and the run loop.
// Threading: create, set_*, build_tray and run are called on the main thread; the App methods follow
// the rules of platform/app.h.

#include "core/error.h"
#include "platform/app.h"
#include "platform/bridge.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvanta::platform {

struct DesktopConfig {
    // The inflated page file of an exact key ("/index.html"), or none.
    std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)> asset;
    // The grant of framework commands.
    Grant grant;
    std::vector<std::uint8_t> tray_idle_png;
    std::vector<std::uint8_t> tray_recording_png;
    std::vector<std::uint8_t> window_icon_png;
    // Where the web view keeps its data (local storage): local data / "ai.corvanta.desktop".
    std::optional<std::filesystem::path> web_data_dir;
    // Test-only: log every bridge answer and report when the page has rendered. Off by default.
    bool test_hooks = false;
};

class DesktopApp final : public App {
public:
    // Starts the toolkit. Fails with a clear message when there is no display to connect to.
    static Result<std::unique_ptr<DesktopApp>> create(int& argc, char** argv, DesktopConfig config);
    ~DesktopApp() override;

    void set_dispatcher(Dispatcher dispatcher);
    // Called on the main thread with the id of each tray menu choice. SIGTERM and SIGINT count as "quit".
    void set_menu_handler(std::function<void(std::string_view id)> handler);
    void set_run_event_handler(std::function<void(RunEvent&)> handler);

    // Builds the tray menu and item "main". Fails when a picture does not decode or the item cannot be made.
    Result<void> build_tray();

    // Runs the event loop until an exit request goes through; returns its exit code.
    int run();

    void post(std::function<void()> fn) override;
    bool on_main_thread() const override;
    bool window_exists() const override;
    void show_window() override;
    bool build_window() override;
    void emit(std::string event, nlohmann::json payload) override;
    void set_tray_text(TrayItem item, std::string text) override;
    void set_tray_tooltip(std::string text) override;
    void set_tray_picture(TrayPicture picture) override;
    void notify(std::string title, std::string body) override;
    void exit(int code) override;

    // Test-only, and only with `test_hooks` set: run a script in the window's page, and set the
    // window's inner size. Both are posted to the main thread; without a window they do nothing.
    void run_test_script(std::string script);
    void set_test_window_size(int width, int height);

    struct Impl;

private:
    explicit DesktopApp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::platform

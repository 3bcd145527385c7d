#pragma once
// A recording fake of the application handle: no toolkit, everything kept for the test to inspect.
// Thread-safe; posted closures wait until the test calls run_posted().

#include "platform/app.h"
#include "platform/autostart.h"
#include "platform/launcher.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::test {

class FakeApp final : public platform::App {
public:
    void post(std::function<void()> fn) override;
    bool on_main_thread() const override { return true; }

    bool window_exists() const override;
    void show_window() override;
    bool build_window() override;
    void emit(std::string event, nlohmann::json payload) override;
    void set_tray_text(platform::TrayItem item, std::string text) override;
    void set_tray_tooltip(std::string text) override;
    void set_tray_picture(platform::TrayPicture picture) override;
    void notify(std::string title, std::string body) override;
    void exit(int code) override;

    // Runs the closures posted so far; returns how many ran.
    int run_posted();
    // Waits until exit() was called (or the wait times out) and returns the codes asked for so far.
    std::vector<int> wait_for_exit(int seconds = 10);

    // The user closes the window (it is destroyed).
    void close_window();
    void set_build_fails(bool fails);

    struct Seen {
        int shows = 0;
        int builds = 0;
        std::vector<std::pair<std::string, nlohmann::json>> events;
        std::map<platform::TrayItem, std::string> tray_texts;
        std::optional<std::string> tooltip;
        std::optional<platform::TrayPicture> picture;
        std::vector<std::pair<std::string, std::string>> notifications;
        std::vector<int> exits;
    };
    Seen seen() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable exited_;
    std::vector<std::function<void()>> posted_;
    bool window_ = false;
    bool build_fails_ = false;
    Seen seen_;
};

// An autostart registration kept in memory.
class FakeAutostart final : public platform::Autostart {
public:
    Result<bool> is_enabled() override {
        ++queries;
        if (query_error) return fail(*query_error);
        return enabled;
    }
    Result<void> enable() override {
        ++enables;
        if (enable_error) return fail(*enable_error);
        enabled = true;
        return {};
    }

    bool enabled = false;
    std::optional<std::string> query_error;
    std::optional<std::string> enable_error;
    int queries = 0;
    int enables = 0;
};

// A launcher that only records what it was asked to open; `error` makes every call fail with it.
class FakeLauncher final : public platform::Launcher {
public:
    Result<void> open_url(const std::string& url) override {
        if (!platform::is_web_link(url)) return fail(std::string("разрешены только http(s)-ссылки"));
        if (error) return fail(*error);
        urls.push_back(url);
        return {};
    }
    Result<void> show_in_folder(const std::filesystem::path& file) override {
        if (error) return fail(*error);
        files.push_back(file);
        return {};
    }

    std::vector<std::string> urls;
    std::vector<std::filesystem::path> files;
    std::optional<std::string> error;
};

}  // namespace corvanta::test

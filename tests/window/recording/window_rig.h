#pragma once
// What the real-window tests share: data folders of their own, the desktop on one test page with the
// test hooks on, a client signed in on the stand-in, the hook lines, and the end of the process.

#include "api/client.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/workers.h"
#include "platform/wx/desktop_app.h"
#include "support/data_dirs.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace corvanta::shell::window_test {
namespace fs = std::filesystem;

// A fresh folder whose data/ and config/ are the XDG data and config folders of the test.
inline fs::path fresh_root(std::string_view prefix) { return test::fresh_data_root(prefix); }

inline std::shared_ptr<api::ApiClient> signed_in_client(const test::ServiceStandIn& server) {
    auto store = std::make_shared<test::MemorySecretStore>();
    store->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0");
    return api::ApiClient::create(server.base_url(), server.client_config(store));
}

// The desktop serving `page` as /index.html with the test hooks on; null when it cannot start. Left
// alive to the end of the process: the toolkit does not survive its teardown reliably.
inline platform::DesktopApp* open_desktop(std::string_view page, const fs::path& root, platform::Grant grant) {
    platform::DesktopConfig config;
    config.asset = [page](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        if (key != "/index.html") return std::nullopt;
        return std::vector<std::uint8_t>(page.begin(), page.end());
    };
    config.grant = std::move(grant);
    config.test_hooks = true;
    config.web_data_dir = root / "web";
    static int argc = 1;
    static char name[] = "test_window_recording";
    static char* argv[] = {name, nullptr};
    auto created = platform::DesktopApp::create(argc, argv, std::move(config));
    EXPECT_TRUE(created) << created.error().chain();
    return created ? created->release() : nullptr;
}

// The state on the real recorder with the real workers, whose 60 s pauses between closing attempts
// and 20 s between summary polls take 1/200 of that; registered, with the bridge's dispatcher and
// the window built.
inline std::shared_ptr<AppState> recording_state(platform::DesktopApp& app, std::shared_ptr<api::ApiClient> api,
                                                 settings::Settings settings) {
    AppState::Config c;
    c.api = std::move(api);
    c.settings = std::move(settings);
    c.recorder = audio::new_recorder();
    c.workers = make_workers([](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d / 200);
        return true;
    });
    auto state = std::make_shared<AppState>(std::move(c));
    app.manage(state);
    platform::DesktopApp* a = &app;
    app.set_dispatcher([a](platform::CommandCall call) { return invoke_handler(*a, std::move(call)); });
    app.post([a] { EXPECT_TRUE(a->build_window()); });
    return state;
}

// The first captured line that starts with `start` and holds `part`; "" when none.
inline std::string line_with(const test::LogCapture& logs, std::string_view start, std::string_view part) {
    for (const auto& l : logs.lines())
        if (l.text.starts_with(start) && l.text.find(part) != std::string::npos) return l.text;
    return {};
}

// Removes the root and ends the process with the test's result, as GoogleTest would report it.
[[noreturn]] inline void end_window_test(const fs::path& root, const char* test_name) {
    std::error_code ec;
    fs::remove_all(root, ec);
    std::fflush(nullptr);
    const bool failed = ::testing::Test::HasFailure();
    std::printf("[%s] %s\n", failed ? "  FAILED  " : "       OK ", test_name);
    std::fflush(stdout);
    _exit(failed ? 1 : 0);
}

}  // namespace corvanta::shell::window_test

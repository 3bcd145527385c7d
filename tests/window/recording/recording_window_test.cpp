// The page records through the bridge: get_settings, recording_state, start_recording_cmd and
// stop_recording_cmd called by the page's script in a real window leave a recording folder with
// both tracks, finished on the stand-in (meta.json at stage "uploaded", the audio kept).

#include "main/app_state.h"
#include "main/commands.h"
#include "main/workers.h"
#include "platform/data_folders.h"
#include "platform/wx/desktop_app.h"
#include "records/folder_records.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"
#include "support/whisper_model_gen.h"
#include "window_rig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace corvanta::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's script: each step waits for the one before; the last message tells the test it ended.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvanta AI</title></head>
<body><div id="out">…</div>
<script>
(async function () {
  const core = window.__CORVANTA__.core;
  const report = (result) => window.webkit.messageHandlers.corvanta.postMessage(
      JSON.stringify({ hook: 'recording-done', result }));
  try {
    const settings = await core.invoke('get_settings', {});
    const before = await core.invoke('recording_state', {});
    await core.invoke('start_recording_cmd', {});
    const during = await core.invoke('recording_state', {});
    await new Promise((r) => setTimeout(r, 1500));  // let both tracks take some sound
    await core.invoke('stop_recording_cmd', {});
    const after = await core.invoke('recording_state', {});
    report({ user: settings.user_name, before: before.state, during: during.state, after: after.state });
  } catch (e) {
    report({ error: String(e) });
  }
})();
</script></body></html>)HTML";

std::string hook_result(const test::LogCapture& logs) {
    return window_test::line_with(logs, "test-hook: hook ok", "recording-done");
}

TEST(RecordingWindow, ThePageRecordsThroughTheBridge) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";

    const fs::path root = window_test::fresh_root("corvanta-window-");
    test::ServiceStandIn server;
    server.script_service();
    auto api = window_test::signed_in_client(server);

    test::LogCapture logs(spdlog::level::info);
    platform::DesktopApp* desktop = window_test::open_desktop(kPage, root, [](std::string_view, std::string_view, bool) {
        return false;
    });
    ASSERT_TRUE(desktop);
    platform::DesktopApp& app = *desktop;

    // The tiny generated model stands in for the real one; the audio is kept after the upload.
    auto state = window_test::recording_state(
        app, api,
        settings::Settings{server.base_url(), "Окно", corvanta::testing::tiny_whisper_model(root / "model").string(),
                           true, "ru"});

    std::thread watcher([&] {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (hook_result(logs).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        // The finishing thread closes the meeting on the stand-in.
        while (state->processing_count->load() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    const std::string result = hook_result(logs);
    // The hook's object comes back with sorted keys; right after the stop the state is processing, or
    // already idle again once the finishing thread has closed the meeting.
    EXPECT_NE(result.find(R"("user":"\u041e\u043a\u043d\u043e")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("before":"idle","during":"recording")"), std::string::npos) << result;
    EXPECT_TRUE(result.find(R"("after":"processing")") != std::string::npos ||
                result.find(R"("after":"idle")") != std::string::npos)
        << result;

    std::vector<fs::path> folders;
    if (fs::exists(platform::recordings_dir()))
        for (auto& e : fs::directory_iterator(platform::recordings_dir())) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = folders[0];
    for (const char* track : {"mic.wav", "system.wav"}) {
        ASSERT_TRUE(fs::exists(folder / track)) << track;
        EXPECT_GT(fs::file_size(folder / track), 44u + 16000u) << track;  // more than half a second
    }
    auto meta = records::read_meta(folder);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->stage, records::Stage::Uploaded);
    EXPECT_EQ(meta->client_id, folder.filename().string());
    EXPECT_LT(meta->started_at, meta->stopped_at);
    EXPECT_TRUE(meta->has_system);

    window_test::end_window_test(root, "RecordingWindow.ThePageRecordsThroughTheBridge");
}

}  // namespace
}  // namespace corvanta::shell

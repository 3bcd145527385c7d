// One whole road in a real window: the page signs in is done (a stored sign-in), starts a recording on
// the session's null sink while a tone plays into it, stops it; the live step and the finishing send
// the chunks and close the meeting on the stand-in, the poller finds the summary, the notification
// goes out and "summary-ready" reaches the page. The generated tiny model stands in for the real one;
// the workers' pauses are shortened.

#include "audio/wav/wav_file.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/workers.h"
#include "platform/wx/desktop_app.h"
#include "records/folder_records.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"
#include "support/tone_wav.h"
#include "support/whisper_model_gen.h"
#include "window_rig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <thread>

namespace corvanta::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvanta AI</title></head>
<body><div id="out">…</div>
<script>
(async function () {
  const bridge = window.__CORVANTA__;
  const report = (hook, result) => window.webkit.messageHandlers.corvanta.postMessage(
      JSON.stringify({ hook, result }));
  try {
    await bridge.event.listen('summary-ready', (e) => report('summary-seen', { id: e.payload }));
    await bridge.core.invoke('start_recording_cmd', {});
    await new Promise((r) => setTimeout(r, 5000));
    await bridge.core.invoke('stop_recording_cmd', {});
    report('road-stopped', {});
  } catch (e) {
    report('road-stopped', { error: String(e) });
  }
})();
</script></body></html>)HTML";

bool in_test_session() {
    return std::system("test \"$(pactl get-default-sink 2>/dev/null)\" = corvanta_test_sink") == 0;
}

using test::write_tone;
using window_test::line_with;

TEST(LiveRoadWindow, RecordStopCloseAndTheSummaryReachesThePage) {
    if (!std::getenv("DISPLAY") || !in_test_session())
        GTEST_SKIP() << "needs the test session's X server and null sink (scripts/test-session)";

    const fs::path root = window_test::fresh_root("corvanta-road-");
    // The tiny shape with the shortest text context: random weights decode to the context's end, so
    // this keeps the recognition of the tone short.
    const fs::path model = root / "model" / "tiny.bin";
    fs::create_directories(model.parent_path());
    corvanta::testing::WhisperShape shape = corvanta::testing::tiny_whisper_shape();
    shape.n_text_ctx = 16;
    ASSERT_TRUE(corvanta::testing::write_whisper_model(model, shape));
    const fs::path tone = root / "tone.wav";
    write_tone(tone, 3.0);

    test::ServiceStandIn server;
    server.script_service();
    server.on("GET", "/meetings/*",
              test::Reply::json(200, {{"status", "done"}, {"result", {{"title", "Планёрка"}, {"action_items", {1, 2}}}}}));
    auto api = window_test::signed_in_client(server);

    test::LogCapture logs(spdlog::level::info);
    platform::DesktopApp* desktop = window_test::open_desktop(kPage, root, [](std::string_view cmd, std::string_view, bool local) {
        return local && (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten");
    });
    ASSERT_TRUE(desktop);
    platform::DesktopApp& app = *desktop;

    auto state = window_test::recording_state(app, api, settings::Settings{server.base_url(), "Окно", model.string(), false, "ru"});

    std::thread watcher([&] {
        const auto end = std::chrono::steady_clock::now() + 150s;
        while (!state->rec_state().is_recording() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        (void)std::system(("paplay " + tone.string()).c_str());
        while (line_with(logs, "test-hook: hook ok", "summary-seen").empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    EXPECT_NE(line_with(logs, "test-hook: hook ok", "road-stopped"), "");
    EXPECT_EQ(line_with(logs, "test-hook: hook ok", "error"), "");
    const std::string seen = line_with(logs, "test-hook: hook ok", "summary-seen");
    EXPECT_NE(seen.find(R"("id":"meeting-1")"), std::string::npos) << seen;
    EXPECT_NE(line_with(logs, "test-hook: notification Итог готов | Планёрка · задач: 2.", ""), "");

    ASSERT_EQ(server.created_meetings(), std::vector<std::string>{"meeting-1"});
    EXPECT_GE(server.count("POST", "/meetings/meeting-1/chunks"), 1u);
    EXPECT_EQ(server.count("POST", "/meetings/meeting-1/finish"), 1u);
    EXPECT_GE(server.count("GET", "/meetings/meeting-1"), 1u);
    EXPECT_EQ(state->ready_meeting(), "meeting-1");
    auto pending = records::pending_recordings();
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(state->processing_count->load(), 0u);

    window_test::end_window_test(root, "LiveRoadWindow.RecordStopCloseAndTheSummaryReachesThePage");
}

}  // namespace
}  // namespace corvanta::shell

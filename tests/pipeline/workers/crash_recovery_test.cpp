// Crash recovery end to end: a child process records on the synthetic devices with its live thread
// against the stand-in and is killed with SIGKILL mid-recording; the next start, signed in, sends the
// recording once: one meeting on the stand-in, the audio up to the writers' last header refresh
// transcribed and sent, nothing more after a second restart.

#include "main/app_state.h"
#include "main/recording.h"
#include "main/workers.h"
#include "pipeline/workers/pending.h"
#include "support/fake_app.h"
#include "support/fake_audio_device.h"
#include "support/scripted_recognizer.h"
#include "support/whisper_model_gen.h"
#include "pipeline/workers/host_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <iostream>
#include <thread>

extern char** environ;

namespace corvanta::pipeline::workers::testing {
namespace {

constexpr const char* kChildServer = "CORVANTA_CRASH_CHILD_SERVER";
constexpr const char* kChildMarker = "CORVANTA_CRASH_CHILD_MARKER";

// The child's part: skipped unless the parent below started this binary for it.
TEST(CrashChild, RecordsUntilKilled) {
    const char* server = std::getenv(kChildServer);
    const char* marker = std::getenv(kChildMarker);
    if (!server || !marker) GTEST_SKIP() << "runs only as the child of CrashRecovery";

    auto store = std::make_shared<test::MemorySecretStore>();
    store->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0");
    api::ApiConfig ac;
    ac.secrets = store;
    ac.entry = api::CredentialEntry{"corvanta-ai-test", "refresh-token"};
    auto clock = std::make_shared<audio::testing::ManualClock>();
    auto backend = std::make_shared<audio::testing::FakeAudioBackend>(clock);
    // Speech-like bursts: 2 s of a tone, 1 s of silence.
    for (auto source : {audio::CaptureSource::Microphone, audio::CaptureSource::Loopback}) {
        audio::testing::FakeDevice d;
        d.name = source == audio::CaptureSource::Microphone ? "Fake microphone" : "Fake speakers";
        d.signal = [](std::uint64_t frame, std::uint32_t) {
            const double t = static_cast<double>(frame) / 48000.0;
            return std::fmod(t, 3.0) < 2.0 ? static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t)) : 0.0f;
        };
        backend->set_device(source, d);
    }
    shell::AppState::Config c;
    c.api = api::ApiClient::create(server, ac);
    c.settings = settings::Settings{server, "Я", "", false, "ru"};
    c.recorder = audio::new_recorder({backend, clock});
    auto state = std::make_shared<shell::AppState>(std::move(c));
    test::FakeApp app;
    app.manage(state);
    ASSERT_TRUE(shell::start_recording(app, *state));
    const fs::path folder = state->rec_state().folder;

    // 12 s of sound: the writers refresh the headers at 5 s and 10 s.
    backend->advance(std::chrono::seconds(12), 2);
    // The first live step has made the meeting (it ran at the start, without a model yet).
    for (int i = 0; i < 200; ++i) {
        auto live = records::read_live_state(folder);
        if (live && live->meeting_id) break;
        std::this_thread::sleep_for(50ms);
    }
    std::ofstream(marker) << folder.string();
    for (;;) std::this_thread::sleep_for(1s);  // until the SIGKILL
}

class CrashRecoveryTest : public WorkerTest {};

TEST_F(CrashRecoveryTest, AKilledRecordingIsSentOnceAfterTheRestart) {
    const fs::path marker = root_ / "marker";
    setenv(kChildServer, server.base_url().c_str(), 1);
    setenv(kChildMarker, marker.c_str(), 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CrashChild.RecordsUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    unsetenv(kChildServer);
    unsetenv(kChildMarker);
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(marker));
    std::this_thread::sleep_for(100ms);  // the marker's text is written whole
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string folder_text;
    std::getline(std::ifstream(marker), folder_text);
    const fs::path folder = folder_text;
    const std::string client_id = folder.filename().string();
    ASSERT_EQ(records::read_meta(folder)->stage, records::Stage::Recording);
    ASSERT_EQ(server.meetings_for(client_id), 1u);

    // The next start: signed in, the pending run with a scripted recogniser on the tiny model.
    sign_in();
    auto recognizer = std::make_shared<test::ScriptedRecognizer>();
    recognizer->push({asr::Word{"раз", 1.0, 1.5}});
    speech.recognizer = [recognizer](const asr::SpeechModel&) -> std::shared_ptr<asr::Recognizer> { return recognizer; };
    log.config.model_path = corvanta::testing::tiny_whisper_model(root_ / "model");
    log.config.user_name = "Я";
    WorkerHost h = host();
    process_pending_recordings(h, records::pending_recordings());

    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded);
    EXPECT_EQ(server.meetings_for(client_id), 1u);
    EXPECT_EQ(server.count("POST", "/meetings/meeting-1/finish"), 1u);
    // Each track was read up to its last header refresh: 10 s.
    bool whole = false;
    for (const auto& call : recognizer->calls()) whole = whole || call.samples == 160'000;
    EXPECT_TRUE(whole);
    bool sent = false;
    for (const auto& r : server.requests("POST", "/meetings/meeting-1/chunks"))
        sent = sent || r.body.find("\"text\":\"раз\"") != std::string::npos ||
               r.body.find("\\u0440\\u0430\\u0437") != std::string::npos;
    EXPECT_TRUE(sent);

    // A second restart finds nothing to send.
    EXPECT_TRUE(records::pending_recordings().empty());
    process_pending_recordings(h, records::pending_recordings());
    EXPECT_EQ(server.created_meetings().size(), 1u);
}

}  // namespace
}  // namespace corvanta::pipeline::workers::testing

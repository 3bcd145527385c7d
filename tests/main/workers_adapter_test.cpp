// The shell's side of the worker threads: the pipeline's settings, the host over the state, and the
// real workers of a recording from its start to its summary (pauses shortened).

#include "main/account_commands.h"
#include "main/recording.h"
#include "main/workers.h"
#include "models/model_store.h"
#include "records/recording_folder.h"
#include "shell_fixture.h"
#include "support/whisper_model_gen.h"

#include <thread>

namespace corvanta::shell::testing {
namespace {

using namespace std::chrono_literals;

class WorkersAdapterTest : public ShellTest {
protected:
    // The state with the real workers; their 60 s and 20 s pauses take 1/200 of that.
    std::shared_ptr<AppState> real_state(settings::Settings s) {
        AppState::Config c;
        c.api = api;
        c.settings = std::move(s);
        c.recorder = std::make_unique<FakeRecorder>(script);
        c.launcher = launcher;
        c.workers = make_workers([](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d / 200);
            return true;
        });
        state = std::make_shared<AppState>(std::move(c));
        app->manage(state);
        return state;
    }
    template <class F>
    bool wait_until(F done, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(WorkersAdapterTest, ThePipelinesModelPath) {
    fs::create_directories(root_ / "own");
    std::ofstream(root_ / "own" / "m.bin") << "x";
    struct Case {
        const char* name;
        std::string setting;
        fs::path want;
    };
    const Case cases[] = {
        {"none set", "", models::default_model_path()},
        {"an existing file", (root_ / "own" / "m.bin").string(), root_ / "own" / "m.bin"},
        {"an existing folder counts too", (root_ / "own").string(), root_ / "own"},
        {"a missing file", (root_ / "own" / "gone.bin").string(), models::default_model_path()},
    };
    for (const Case& c : cases) {
        settings::Settings s;
        s.model_path = c.setting;
        s.user_name = "Аня";
        s.keep_audio = true;
        make_state(s);
        pipeline::PipelineConfig got = pipeline_config(*state);
        EXPECT_EQ(got.model_path, c.want) << c.name;
        EXPECT_EQ(got.user_name, "Аня") << c.name;
        EXPECT_TRUE(got.keep_audio) << c.name;
    }
}

TEST_F(WorkersAdapterTest, TheHostOverTheState) {
    for (auto [lang, english] : {std::pair{"en", true}, {"EN", false}, {"ru", false}, {"", false}}) {
        settings::Settings s;
        s.ui_lang = lang;
        make_state(s);
        EXPECT_EQ(worker_host(*app, *state).english(), english) << lang;
    }
    pipeline::workers::WorkerHost h = worker_host(*app, *state);
    h.set_ready_meeting("m-9");
    EXPECT_EQ(state->ready_meeting(), "m-9");
    set_rec_state(*app, *state, RecState::recording(root_, {}, true, true));
    EXPECT_FALSE(h.idle_if_processing());  // a running recording is never overwritten
    EXPECT_EQ(h.recording().kind, pipeline::workers::RunKind::Recording);
    EXPECT_EQ(h.recording().folder, root_);
    set_rec_state(*app, *state, RecState::processing());
    EXPECT_TRUE(h.idle_if_processing());
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    h.set_note("✓ проверка");
    EXPECT_EQ(state->note(), "✓ проверка");
}

TEST(SleepUnlessQuitting, AQuitEndsTheSleep) {
    std::atomic<bool> quitting{false};
    EXPECT_TRUE(sleep_unless_quitting(30ms, quitting));
    std::thread quit([&] {
        std::this_thread::sleep_for(50ms);
        quitting = true;
    });
    EXPECT_FALSE(sleep_unless_quitting(std::chrono::hours(1), quitting));  // a finishing thread's pause
    quit.join();
    EXPECT_FALSE(sleep_unless_quitting(0ms, quitting));
}

TEST_F(WorkersAdapterTest, ARecordingFromItsStartToItsSummary) {
    sign_in();
    server.on("GET", "/meetings/*", test::Reply::json(200, {{"status", "done"}, {"title", "Созвон"}}));
    settings::Settings s;
    s.model_path = corvanta::testing::tiny_whisper_model(root_ / "model").string();
    real_state(s);

    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = state->rec_state().folder;
    // While it records, nobody else may take the folder.
    ASSERT_TRUE(wait_until([&] { return server.meetings_for(folder.filename().string()) == 1; }));
    auto other = records::FolderLock::try_take(folder);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    ASSERT_TRUE(wait_until([&] { return state->ready_meeting().has_value(); }));
    EXPECT_EQ(state->processing_count->load(), 0u);
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_EQ(state->note(), "✓ Итог готовится — придёт через минуту");
    EXPECT_EQ(server.count("POST", "/meetings/meeting-1/finish"), 1u);
    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded);
    ASSERT_EQ(app->seen().notifications.size(), 1u);
    EXPECT_EQ(app->seen().notifications[0].second, "Созвон · задач: 0. Откройте Corvanta AI — итог там.");
    bool event = false;
    for (auto& [name, payload] : app->seen().events) event = event || (name == "summary-ready" && payload == "meeting-1");
    EXPECT_TRUE(event);
    // The folder is free again.
    auto after = records::FolderLock::try_take(folder);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);
}

TEST_F(WorkersAdapterTest, TheProcessingOfASignInEndsWithItsRun) {
    sign_in();
    settings::Settings s;
    s.model_path = (root_ / "m.bin").string();
    std::ofstream(root_ / "m.bin") << "x";  // exists, does not load: the run fails, and still ends
    real_state(s);
    const fs::path folder = recordings() / "0123456789abcdef0123456789abcdef";
    fs::create_directories(folder);
    records::Meta m = records::Meta::fresh(folder.filename().string(), records::Timestamp::now());
    m.stage = records::Stage::Recorded;
    ASSERT_TRUE(records::write_meta(folder, m));
    test::write_bare_wav(folder / "mic.wav", std::vector<std::int16_t>(16000, 1000));

    after_login(*app, *state);
    ASSERT_TRUE(wait_until([&] { return state->rec_state().kind == RecKind::Idle; }));
    EXPECT_TRUE(state->note().starts_with("⚠ Не отправлено: ")) << state->note();
    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Recorded);
}

}  // namespace
}  // namespace corvanta::shell::testing

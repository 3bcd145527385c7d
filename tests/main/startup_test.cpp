#include "main/app_state.h"
#include "main/shell.h"
#include "shell_fixture.h"

#include "support/data_dirs.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::shell {
namespace {

using platform::RunEvent;
using test::FakeApp;
using test::FakeAutostart;

TEST(StartedByAutostart, OnlyTheWholeExactArgumentCounts) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        bool want;
    };
    // Every position counts, even the first, where the program's own path normally stands. The
    // comparison is exact: no trimming, no folding of letter case and no accepting of a longer
    // argument that begins the same way.
    const Case cases[] = {
        {"by hand", {"/usr/bin/corvanta-desktop"}, false},
        {"at sign-in", {"/usr/bin/corvanta-desktop", "--autostart"}, true},
        {"among others", {"/usr/bin/corvanta-desktop", "-v", "--autostart", "x"}, true},
        {"own path is the argument", {"--autostart"}, true},
        {"no arguments at all", {}, false},
        {"letter case", {"prog", "--Autostart"}, false},
        {"trailing space", {"prog", "--autostart "}, false},
        {"leading space", {"prog", " --autostart"}, false},
        {"with a value", {"prog", "--autostart=1"}, false},
        {"single dash", {"prog", "-autostart"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(started_by_autostart(c.args), c.want) << c.name;
}

TEST(WindowAtStart, StaysClosedOnlyAtSignInWithAStoredSignIn) {
    struct Case {
        std::string_view name;
        bool by_autostart;
        bool token;
        bool want_window;
        int want_token_queries;
    };
    const Case cases[] = {
        {"by hand, signed in: the store is not asked", false, true, true, 0},
        {"by hand, signed out", false, false, true, 0},
        {"at sign-in, signed in", true, true, false, 1},
        {"at sign-in, signed out", true, false, true, 1},
    };
    for (const auto& c : cases) {
        int queries = 0;
        // The token is passed as a question and not as a value, so the credential store is read
        // only when the answer matters. A start by hand opens the window with 0 queries; at
        // sign-in exactly 1 query decides.
        bool opens = window_opens_at_start(c.by_autostart, [&] {
            ++queries;
            return c.token;
        });
        EXPECT_EQ(opens, c.want_window) << c.name;
        EXPECT_EQ(queries, c.want_token_queries) << c.name;
    }
}

using testing::FakeRecorder;

// A client with an empty in-memory credential store: nobody is signed in.
std::shared_ptr<api::ApiClient> offline_client() {
    api::ApiConfig config;
    // Each client gets a store of its own, so a sign-in cannot carry over from one test to
    // another.
    config.secrets = std::make_shared<test::MemorySecretStore>();
    return api::ApiClient::create("http://127.0.0.1:9", config);
}

// A registered state whose recorder records nothing.
std::shared_ptr<AppState> idle_state() {
    // Static because FakeRecorder keeps a reference and the state outlives this function. All idle
    // states share the script, so a test must not change it.
    static FakeRecorder::Script script;
    AppState::Config c;
    c.api = offline_client();
    c.recorder = std::make_unique<FakeRecorder>(script);
    return std::make_shared<AppState>(std::move(c));
}

// Only the address of autostart is kept, so the caller's object must outlive setup_app. The three
// pointers are optional; a null one just switches that observation off.
SetupInputs inputs_for(FakeAutostart& autostart, std::vector<std::string> args, int* tray_builds = nullptr,
                       platform::App* app = nullptr, bool* state_before_tray = nullptr) {
    SetupInputs in;
    in.api = offline_client();
    in.make_recorder = [] {
        static FakeRecorder::Script script;
        return std::make_unique<FakeRecorder>(script);
    };
    in.args = std::move(args);
    in.autostart = &autostart;
    in.start_model_threads = [](platform::App&, AppState&) {};  // no download of the real model
    // Copies the pointers, not what they point to: the counter and the flag must still be alive
    // when setup builds the tray.
    in.build_tray = [=]() -> Result<void> {
        if (tray_builds) ++*tray_builds;
        // Looks the state up at the very moment the tray is built, since a check after setup could
        // not tell which of the two came first.
        if (app && state_before_tray) *state_before_tray = app->state<AppState>() != nullptr;
        return {};
    };
    return in;
}

TEST(SetupApp, RegistersTheStateBeforeTheTrayAndOpensTheWindow) {
    FakeApp app;
    FakeAutostart autostart;
    int tray_builds = 0;
    bool state_before_tray = false;
    ASSERT_TRUE(setup_app(app, inputs_for(autostart, {"prog"}, &tray_builds, &app, &state_before_tray)));
    EXPECT_EQ(tray_builds, 1);
    EXPECT_TRUE(state_before_tray);
    EXPECT_TRUE(app.window_exists());
    EXPECT_EQ(app.seen().builds, 1);
}

// offline_client has an empty store, so the query made at sign-in finds no token and the window
// must open, or the user would have no place to sign in.
TEST(SetupApp, AtSignInWithoutAStoredSignInTheWindowOpens) {
    FakeApp app;
    FakeAutostart autostart;
    ASSERT_TRUE(setup_app(app, inputs_for(autostart, {"prog", "--autostart"})));
    EXPECT_TRUE(app.window_exists());
}

TEST(SetupApp, TrayFailureFailsTheSetup) {
    FakeApp app;
    FakeAutostart autostart;
    SetupInputs in = inputs_for(autostart, {"prog"});
    // The error text has to come out of setup_app unchanged, with nothing put in front of it.
    in.build_tray = [] { return Result<void>(fail(std::string("картинка значка трея не читается"))); };
    auto r = setup_app(app, std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "картинка значка трея не читается");
}

TEST(SetupApp, StartAtSignInIsEnabledOnlyWhenNotAlready) {
    struct Case {
        std::string_view name;
        bool enabled;
        bool query_fails;
        bool enable_fails;
        int want_enables;
        bool want_warning;
    };
    const Case cases[] = {
        {"already enabled", true, false, false, 0, false},
        {"not enabled", false, false, false, 1, false},
        {"query fails: counts as not enabled", true, true, false, 1, false},
        {"enabling fails: a warning, setup goes on", false, false, true, 1, true},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case: a warning left from an earlier one would otherwise count
        // here too.
        test::LogCapture logs;
        FakeApp app;
        FakeAutostart autostart;
        autostart.enabled = c.enabled;
        // In this case enabled is true as well, so the one expected enable shows that a failed
        // query outweighs the stored state.
        if (c.query_fails) autostart.query_error = "нет доступа";
        if (c.enable_fails) autostart.enable_error = "Read-only file system";
        ASSERT_TRUE(setup_app(app, inputs_for(autostart, {"prog"}))) << c.name;
        EXPECT_EQ(autostart.enables, c.want_enables) << c.name;
        bool warned = false;
        for (const auto& l : logs.lines())
            if (l.level == spdlog::level::warn && l.text == "Автозапуск не включился: Read-only file system") warned = true;
        EXPECT_EQ(warned, c.want_warning) << c.name;
    }
}

// The window is told of a settings file that the load refused, with the reason, before anything can
// save the defaults over it; a good file or none tells nothing.
TEST(SetupApp, ARefusedSettingsFileIsToldToThePage) {
    const auto root = test::fresh_data_root("corvanta-setup-settings-");
    const auto file = root / "config" / "corvanta-ai" / "settings.json";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::optional<std::string> want_reason;  // none: nothing told
    };
    // Column 88 counts bytes. The closing quote of "yes" is byte 88 of the line because each of
    // the four Cyrillic letters in user_name takes two bytes; counted in characters it would be
    // column 84.
    const Case cases[] = {
        {"keep_audio as text",
         R"({"server_url":"https://s.test","user_name":"Анна","model_path":"","keep_audio":"yes","ui_lang":"ru"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 88"},
        {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
        {"good file", R"({"server_url":"https://s.test","user_name":"Анна","model_path":"","keep_audio":true})", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Takes away the file of the case before, without which "no file" would load the good one.
        // A file that is not there is no error for remove.
        std::filesystem::remove(file);
        if (c.text) {
            std::filesystem::create_directories(file.parent_path());
            // The temporary stream closes at the end of this statement, so the whole text is in
            // the file before load_settings reads it.
            std::ofstream(file, std::ios::binary) << *c.text;
        }
        (void)settings::load_settings();
        FakeApp app;
        FakeAutostart autostart;
        ASSERT_TRUE(setup_app(app, inputs_for(autostart, {"prog"}))) << c.name;
        // Runs what setup posted, so that an event sent that way is in the list before it is read.
        app.run_posted();
        std::vector<nlohmann::json> told;
        // Other events may be in the list too, so only this one is picked out. A case without a
        // reason then needs an empty list.
        for (const auto& [event, payload] : app.seen().events)
            if (event == "settings-refused") told.push_back(payload);
        if (!c.want_reason) {
            EXPECT_TRUE(told.empty()) << c.name;
            continue;
        }
        // Stops the test when nothing was told, since told[0] would not exist. It also catches the
        // same refusal being told twice.
        ASSERT_EQ(told.size(), 1u) << c.name;
        EXPECT_EQ(told[0], (nlohmann::json{{"path", file.string()},
                                           {"reason", *c.want_reason},
                                           {"kept_as", file.string() + ".bad"}}))
            << c.name;
    }
    std::filesystem::remove_all(root);
}

TEST(SetupApp, NoUnfinishedRecordingsLogsNothingAboutThem) {
    // Must exist before setup_app runs, as it is there to catch the lines that setup logs.
    test::LogCapture logs;
    FakeApp app;
    FakeAutostart autostart;
    ASSERT_TRUE(setup_app(app, inputs_for(autostart, {"prog"})));
    for (const auto& l : logs.lines()) EXPECT_FALSE(l.text.starts_with("Необработанных записей")) << l.text;
}

TEST(TrayMenu, SettingsShowsTheOpenWindowOrBuildsANewOne) {
    FakeApp app;
    on_tray_menu_event(app, "settings");
    EXPECT_EQ(app.seen().builds, 1);
    EXPECT_EQ(app.seen().shows, 0);

    on_tray_menu_event(app, "settings");  // open behind other windows: shown and focused, no second one
    EXPECT_EQ(app.seen().builds, 1);
    EXPECT_EQ(app.seen().shows, 1);

    // The counters keep adding up over the whole test, so the build that follows this close takes
    // builds from 1 to 2.
    app.close_window();
    on_tray_menu_event(app, "settings");
    EXPECT_EQ(app.seen().builds, 2);
    EXPECT_TRUE(app.window_exists());
}

TEST(TrayMenu, UnknownIdsDoNothing) {
    FakeApp app;
    // Ids are compared whole and with letter case, so "settings " opens nothing and "QUIT" must
    // not end the program.
    for (std::string_view id : {"status", "Settings", "settings ", "", "QUIT"}) on_tray_menu_event(app, id);
    EXPECT_EQ(app.seen().builds, 0);
    EXPECT_TRUE(app.seen().exits.empty());
}

TEST(ShowSettingsWindow, ABuildFailureIsIgnored) {
    FakeApp app;
    app.set_build_fails(true);
    // The failure must stay inside the call: an exception would fail the test here, before the
    // check below.
    show_settings_window(app);
    EXPECT_FALSE(app.window_exists());
}

TEST(RunEvent, OtherEventsAndExitsWithACodeAreLeftAlone) {
    FakeApp app;
    RunEvent other;
    on_run_event(app, other);
    EXPECT_FALSE(other.cancel_exit);

    app.build_window();
    // Code 0 is still a code, unlike nullopt. A window is open, so the same request without a code
    // would start a quit, as the next test shows.
    RunEvent with_code{RunEvent::Kind::ExitRequested, 0};
    on_run_event(app, with_code);
    EXPECT_FALSE(with_code.cancel_exit);
    EXPECT_FALSE(quit_started().load());
}

// The one test that uses the process-wide quit flag.
TEST(RunEvent, ClosingTheWindowKeepsRunningAndAnExitWithAWindowOpenQuits) {
    FakeApp app;
    // The quit looks at the registered state for work still to finish. This one has none, so the
    // exit does not have to wait.
    app.manage(idle_state());
    app.build_window();
    app.close_window();  // the last window closed: an exit request without a code follows

    RunEvent closed{RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(app, closed);
    // Cancelling is what keeps the program in the tray: with no window left, the request counts as
    // the window having been closed and not as a wish to quit.
    EXPECT_TRUE(closed.cancel_exit);
    EXPECT_FALSE(quit_started().load());
    EXPECT_TRUE(app.seen().exits.empty());

    app.build_window();
    RunEvent asked{RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(app, asked);
    // Cancelled here as well, though a quit does start: the program must stay up while work is
    // finished, and the exit with code 0 comes later from the quit itself. That is why the test
    // waits for it.
    EXPECT_TRUE(asked.cancel_exit);
    EXPECT_TRUE(quit_started().load());
    EXPECT_EQ(app.wait_for_exit(), std::vector<int>{0});
}

TEST(RequestQuit, TwiceStartsOneQuit) {
    FakeApp app;
    std::atomic<bool> started{false};
    int spawned = 0;
    // Counts the quit without running it, so the test sees just the guard: the first call sets
    // started, and the second finds it set and spawns nothing.
    auto spawn = [&](std::function<void()>) { ++spawned; };
    request_quit(app, started, spawn);
    request_quit(app, started, spawn);
    EXPECT_EQ(spawned, 1);
    EXPECT_TRUE(started.load());
}

// The functions returned by clock() hold a pointer to this object, so it has to stay in place and
// alive until the quit has returned.
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    int sleeps = 0;
    std::function<void()> on_sleep;
    QuitClock clock() {
        QuitClock c;
        c.now = [this] { return t; };
        c.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            t += d;
            // Runs after the count and the time have moved, so a callback sees the sleep it
            // belongs to already counted.
            if (on_sleep) on_sleep();
        };
        return c;
    }
};

TEST(GracefulQuit, NothingBeingFinishedExitsAtOnce) {
    FakeApp app;
    app.manage(idle_state());
    FakeClock clock;
    graceful_quit(app, clock.clock());
    // The count is looked at before the first sleep; a quit with nothing to wait for must not cost
    // even one step.
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(app.seen().exits, std::vector<int>{0});
}

TEST(GracefulQuit, WaitsUntilTheFinishingEnds) {
    FakeApp app;
    auto state = idle_state();
    state->processing_count->store(1);
    app.manage(state);
    FakeClock clock;
    clock.on_sleep = [&] {
        // The third sleep lowers the count from 1 to 0, and the look that follows it ends the
        // wait. The total is 3 sleeps, or 600 ms on the fake clock.
        if (clock.sleeps == 3) state->processing_count->store(0);
    };
    graceful_quit(app, clock.clock());
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(app.seen().exits, std::vector<int>{0});
}

TEST(GracefulQuit, GivesUpAfterThirtySeconds) {
    FakeApp app;
    auto state = idle_state();
    // Nothing lowers this count, so only the time limit can end the wait. The exit code is 0 in
    // that case too.
    state->processing_count->store(2);
    app.manage(state);
    FakeClock clock;
    graceful_quit(app, clock.clock());
    EXPECT_EQ(clock.sleeps, 150);  // 30 s in 200 ms steps
    EXPECT_EQ(app.seen().exits, std::vector<int>{0});
}

TEST(GracefulQuit, ARunningRecordingIsStoppedFirst) {
    FakeApp app;
    auto state = idle_state();
    // The state says a recording runs, yet the fake recorder was never started, so a stop asked of
    // it answers with an error. The quit must leave the recording state and exit all the same.
    state->store_rec_state(RecState::recording("/nonexistent", {}, true, true));
    app.manage(state);
    FakeClock clock;
    graceful_quit(app, clock.clock());
    EXPECT_FALSE(state->rec_state().is_recording());
    EXPECT_EQ(app.seen().exits, std::vector<int>{0});
}

}  // namespace
}  // namespace corvanta::shell

// The recording state machine through its commands and the tray's roads.

#include "main/recording.h"
#include "main/recording_status.h"
#include "main/shell.h"
#include "diag/diagnostics.h"
#include "pipeline/finish/finish.h"
#include "records/recording.h"
#include "shell_fixture.h"

#include <cerrno>
#include <system_error>
#include <thread>

namespace corvanta::shell::testing {
namespace {

using platform::TrayItem;
using platform::TrayPicture;

class RecordingTest : public ShellTest {};

TEST_F(RecordingTest, StartWritesFolderMetaWindowChoiceAndTray) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");

    RecState r = state->rec_state();
    ASSERT_TRUE(r.is_recording());
    ASSERT_EQ(folders().size(), 1u);
    const fs::path folder = folders()[0];
    EXPECT_EQ(r.folder, folder);
    EXPECT_EQ(folder.filename().string().size(), 32u);
    EXPECT_EQ(read(folder / "window.txt"), "auto");

    auto meta = records::read_meta(folder);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->client_id, folder.filename().string());
    EXPECT_EQ(meta->started_at, meta->stopped_at);
    EXPECT_FALSE(meta->has_system);
    EXPECT_EQ(meta->stage, records::Stage::Recording);
    EXPECT_FALSE(meta->title);
    EXPECT_FALSE(meta->meeting_id);

    auto seen = app->seen();
    EXPECT_EQ(seen.tray_texts[TrayItem::Status], "● Запись 00:00:00");
    EXPECT_EQ(seen.tray_texts[TrayItem::Toggle], "Остановить запись");
    EXPECT_EQ(seen.tooltip, "● Запись 00:00:00");
    EXPECT_EQ(seen.picture, TrayPicture::Recording);
    EXPECT_EQ(workers.live_started, 1);

    // A start while recording changes nothing.
    EXPECT_EQ(call("start_recording_cmd").text, "null");
    EXPECT_EQ(folders().size(), 1u);
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
}

TEST_F(RecordingTest, ChosenWindowIsWrittenInDecimal) {
    sign_in();
    make_state();
    ASSERT_EQ(call("choose_window", {{"windowId", 4294967295u}}).text, "null");
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    EXPECT_EQ(read(folders()[0] / "window.txt"), "4294967295");
    // A new choice while recording rewrites the file; null goes back to automatic.
    ASSERT_EQ(call("choose_window", {{"windowId", nullptr}}).text, "null");
    EXPECT_EQ(read(folders()[0] / "window.txt"), "auto");
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    // Once stopped, a choice is kept for the next recording and leaves this one's file alone.
    ASSERT_EQ(call("choose_window", {{"windowId", 9}}).text, "null");
    EXPECT_EQ(read(folders()[0] / "window.txt"), "auto");
    EXPECT_EQ(state->window_choice(), 9u);
    workers.wait_finalized(1);
}

TEST_F(RecordingTest, TwoSimultaneousStartsMakeOneFolder) {
    sign_in();
    make_state();
    Gate gate;
    script.start_gate = &gate;
    Got first;
    std::thread t([&] { first = call("start_recording_cmd"); });
    gate.await_waiters(1);
    // The second start finds the guard taken and returns at once, without waiting.
    EXPECT_EQ(call("start_recording_cmd").text, "null");
    toggle_recording(*app, *state);  // the tray's start, too
    gate.open();
    t.join();
    EXPECT_EQ(first.text, "null");
    EXPECT_EQ(folders().size(), 1u);
    EXPECT_EQ(fake_recorder().starts.load(), 1);
    EXPECT_TRUE(state->rec_state().is_recording());
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
}

TEST_F(RecordingTest, StartWhileSignedOutOpensTheWindowAndWritesNothing) {
    make_state();
    Got a = call("start_recording_cmd");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(str_of(a), "Запись не началась: " + std::string(kNotSignedIn));
    app->run_posted();
    EXPECT_EQ(app->seen().builds, 1);
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(state->note(), "");  // the command does not set the note

    // The tray's road shows the same failure as a note.
    toggle_recording(*app, *state);
    EXPECT_EQ(state->note(), "⚠ Запись не началась: " + std::string(kNotSignedIn));
    EXPECT_EQ(app->seen().tray_texts[TrayItem::Status], state->note());
}

TEST_F(RecordingTest, TrayStartFailureNoteIsCutTo150Characters) {
    sign_in();
    make_state();
    script.start_error = std::string(300, 'x') + "ё";
    test::LogCapture logs;
    toggle_recording(*app, *state);
    const std::string note = state->note();
    EXPECT_EQ(note, diag::first_chars(note, 150));
    EXPECT_EQ(note.rfind("⚠ Запись не началась: xxx", 0), 0u);
    // 150 characters: "⚠ Запись не началась: " is 22 of them, the rest are the cause's.
    EXPECT_EQ(note, "⚠ Запись не началась: " + std::string(128, 'x'));
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_EQ(logs.texts(log::kApp, spdlog::level::err).size(), 1u);
}

TEST_F(RecordingTest, RecorderThatCannotStartLeavesNoFolder) {
    sign_in();
    make_state();
    script.start_error = "нет устройства записи";
    Got a = call("start_recording_cmd");
    EXPECT_EQ(str_of(a), "Запись не началась: нет устройства записи");
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_EQ(workers.live_started, 0);
    EXPECT_FALSE(state->recording_start_guard.load());
}

TEST_F(RecordingTest, RecorderThatCrashesOnStartLeavesNothingToResend) {
    sign_in();
    make_state();
    script.throw_on_start = true;
    EXPECT_FALSE(call("start_recording_cmd").ok);
    EXPECT_TRUE(folders().empty());
    EXPECT_TRUE(records::pending_recordings().empty());
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
}

// The live thread cannot be started: the capture that already runs is stopped, not left running
// where no stop could reach it, and nothing is left to resend.
TEST_F(RecordingTest, LiveThreadThatCannotStartStopsTheCapture) {
    sign_in();
    AppState::Config c;
    c.api = api;
    c.recorder = std::make_unique<FakeRecorder>(script);
    c.launcher = launcher;
    c.workers.start_live_transcription = [](platform::App&, AppState&, const fs::path&) -> LiveHandle {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    state = std::make_shared<AppState>(std::move(c));
    app->manage(state);
    Got a = call("start_recording_cmd");
    EXPECT_FALSE(a.ok);
    auto& recorder = fake_recorder();
    EXPECT_EQ(recorder.starts.load(), 1);
    EXPECT_EQ(recorder.stops.load(), 1);
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_FALSE(state->recording_start_guard.load());
}

TEST_F(RecordingTest, MicrophoneOnlyRecordingWarnsOnceAndShowsTheSuffix) {
    sign_in();
    make_state();
    script.system = false;
    test::LogCapture logs;
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    EXPECT_EQ(logs.texts(log::kApp, spdlog::level::warn),
              std::vector<std::string>{"Пишется только микрофон: нет доступа к записи экрана и системного звука"});
    EXPECT_EQ(app->seen().tray_texts[TrayItem::Status],
              "● Запись 00:00:00 — ⚠ звук собеседников не пишется, проверьте устройство вывода звука");
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
    EXPECT_FALSE(records::read_meta(workers.finalized[0])->has_system);
}

TEST_F(RecordingTest, KeepStopWritesRecordedWithTheRecordersTimes) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = folders()[0];
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    EXPECT_EQ(state->rec_state().kind, RecKind::Processing);
    workers.wait_finalized(1);

    auto meta = records::read_meta(folder);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->stage, records::Stage::Recorded);
    EXPECT_EQ(meta->started_at, records::Timestamp::from(script.started_at));
    EXPECT_EQ(meta->stopped_at, records::Timestamp::from(script.stopped_at));
    EXPECT_TRUE(meta->has_system);
    EXPECT_EQ(workers.finalized, std::vector<fs::path>{folder});
    EXPECT_TRUE(workers.live_joined_by_finalize);
    EXPECT_EQ(state->processing_count->load(), 0u);  // raised by the stop, lowered by the finishing

    auto seen = app->seen();
    EXPECT_EQ(seen.tray_texts[TrayItem::Status], "Обработка…");
    EXPECT_EQ(seen.tray_texts[TrayItem::Toggle], "Записать сейчас");
    EXPECT_EQ(seen.picture, TrayPicture::Idle);

    // A stop while not recording answers null and changes nothing.
    EXPECT_EQ(call("stop_recording_cmd").text, "null");
    EXPECT_EQ(fake_recorder().stops.load(), 1);

    // A start from Processing is allowed.
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    EXPECT_TRUE(state->rec_state().is_recording());
    EXPECT_EQ(folders().size(), 2u);
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(2);
}

TEST_F(RecordingTest, FailedStopKeepsTheRecordingForLater) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = folders()[0];
    script.stop_error = "устройство пропало";
    Got a = call("stop_recording_cmd");
    EXPECT_EQ(str_of(a), "устройство пропало");
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_EQ(state->note(), kStopFailedNote);
    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Recording);
    EXPECT_EQ(records::pending_recordings(), std::vector<fs::path>{folder});
    EXPECT_TRUE(workers.finalized.empty());
    EXPECT_FALSE(state->swap_live(std::nullopt).has_value());  // told to stop and let go
}

TEST_F(RecordingTest, PageStopAndTrayStopTogetherStopOnce) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    Gate gate;
    script.stop_gate = &gate;
    Got page;
    std::thread t([&] { page = call("stop_recording_cmd"); });
    gate.await_waiters(1);
    // The tray's stop comes while the page's is under way: it returns at once and touches nothing.
    toggle_recording(*app, *state);
    EXPECT_TRUE(state->rec_state().is_recording());
    gate.open();
    t.join();
    EXPECT_EQ(page.text, "null");
    workers.wait_finalized(1);
    EXPECT_EQ(fake_recorder().stops.load(), 1);
    EXPECT_EQ(workers.finalized.size(), 1u);
    EXPECT_TRUE(workers.live_joined_by_finalize);
    // A late stop that saw Recording before the first one ended sets nothing over Processing.
    EXPECT_TRUE(stop_recording(*app, *state, false));
    EXPECT_EQ(fake_recorder().stops.load(), 1);
    EXPECT_EQ(state->note(), "");
}

// Quitting while the page's stop is still closing the tracks: the quit waits for that stop rather
// than leaving with the tracks cut off and meta.json still at "recording".
TEST_F(RecordingTest, QuitDuringAStopWaitsForIt) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = folders()[0];
    Gate gate;
    script.stop_gate = &gate;
    std::thread page([&] { (void)call("stop_recording_cmd"); });
    gate.await_waiters(1);

    int sleeps = 0;
    MonoTime t{};
    QuitClock clock;
    clock.now = [&] { return t; };
    clock.sleep = [&](std::chrono::milliseconds d) {
        t += d;
        if (++sleeps == 1) {
            gate.open();
            page.join();
        } else {
            workers.wait_finalized(1);
        }
    };
    graceful_quit(*app, clock);
    const auto stage_at_exit = records::read_meta(folder)->stage;
    gate.open();
    if (page.joinable()) page.join();

    EXPECT_EQ(app->seen().exits, std::vector<int>{0});
    EXPECT_EQ(stage_at_exit, records::Stage::Recorded);
    EXPECT_EQ(fake_recorder().stops.load(), 1);
    workers.wait_finalized(1);
}

TEST_F(RecordingTest, DiscardIsDurableBeforeTheCleanUpEnds) {
    sign_in();
    make_state();
    Gate hold_cleanup;
    live_gate = &hold_cleanup;  // the live thread ends only when the test lets it
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = folders()[0];
    // The live step had created a meeting on the server.
    records::State live;
    live.meeting_id = "m-42";
    ASSERT_TRUE(records::write_live_state(folder, live));

    discard_recording(*app, state);
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    // Were the program to end now, nothing would be resent.
    EXPECT_TRUE(records::pending_recordings().empty());
    EXPECT_TRUE(fs::exists(folder));

    hold_cleanup.open();
    for (int i = 0; i < 200 && fs::exists(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(server.count("DELETE", "/meetings/m-42"), 1u);
    EXPECT_TRUE(workers.finalized.empty());
}

// From the start to the end of its finishing the folder is locked, so no resend of unfinished
// recordings (of this copy of the program or another) can take it while it is still written.
TEST_F(RecordingTest, ARunningRecordingHoldsItsFolderLock) {
    sign_in();
    make_state();
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    const fs::path folder = folders()[0];
    auto busy = records::FolderLock::try_take(folder);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());

    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        auto lock = records::FolderLock::try_take(folder);
        free = lock && lock->has_value();
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(free) << "the finishing's end lets the lock go";
}

// Where the file system only emulates flock (NFS, SMB) the recording's folder cannot be locked. The
// recording starts all the same, and from its start to the end of its finishing the folder is in the
// list of folders being finished, which keeps every other run of this process off it.
TEST_F(RecordingTest, AFolderThatCannotBeLockedStillRecordsAndStaysGuarded) {
    const records::LockCall before = records::replace_lock_call([](int, int) {
        errno = EBADF;
        return -1;
    });
    test::LogCapture logs(spdlog::level::info);
    sign_in();
    make_state();
    const Got started = call("start_recording_cmd");
    records::replace_lock_call(before);
    ASSERT_EQ(started.text, "null");
    ASSERT_TRUE(state->rec_state().is_recording());
    const fs::path folder = folders()[0];
    EXPECT_TRUE(pipeline::finish::being_processed(folder));
    auto other = pipeline::finish::ProcessingSlot::take(folder);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), pipeline::finish::kAlreadyProcessing);
    EXPECT_EQ(pipeline::finish::process_recording(folder, {}, api), pipeline::finish::Processed::Busy);
    std::size_t lock_warnings = 0;
    for (const auto& w : logs.texts("corvanta_desktop", spdlog::level::warn))
        if (w.starts_with("Папку записи " + folder.string() + " не заблокировать (Bad file descriptor")) ++lock_warnings;
    EXPECT_EQ(lock_warnings, 1u);

    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = !pipeline::finish::being_processed(folder);
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(free) << "the finishing's end frees the folder";
}

TEST_F(RecordingTest, DiscardWhileNotRecordingDoesNothing) {
    sign_in();
    make_state();
    discard_recording(*app, state);
    EXPECT_EQ(fake_recorder().stops.load(), 0);
    EXPECT_FALSE(app->seen().tray_texts.contains(TrayItem::Status));
}

TEST_F(RecordingTest, TrayToggleStartsAndStops) {
    sign_in();
    make_state();
    toggle_recording_thread(*app, state);
    EXPECT_TRUE(state->rec_state().is_recording());
    toggle_recording_thread(*app, state);
    EXPECT_EQ(state->rec_state().kind, RecKind::Processing);
    workers.wait_finalized(1);
}

TEST_F(RecordingTest, StatusLineTextsOfEachState) {
    make_state();
    set_rec_state(*app, *state, RecState::idle());
    EXPECT_EQ(app->seen().tooltip, "Ожидание");
    set_rec_state(*app, *state, RecState::processing());
    EXPECT_EQ(app->seen().tooltip, "Обработка…");
    set_note(*app, *state, "✓ Итог готовится — придёт через минуту");
    EXPECT_EQ(app->seen().tray_texts[TrayItem::Status], "✓ Итог готовится — придёт через минуту");
    EXPECT_EQ(app->seen().tooltip, "✓ Итог готовится — придёт через минуту");
    // A state change overwrites what the tray shows, not the stored note.
    set_rec_state(*app, *state, RecState::idle());
    EXPECT_EQ(app->seen().tray_texts[TrayItem::Status], "Ожидание");
    EXPECT_EQ(state->note(), "✓ Итог готовится — придёт через минуту");
}

// Roads that look at the state and change it later check and change it in one step, so a recording
// started in between keeps its state (and the tray keeps showing it).
TEST_F(RecordingTest, ConditionalStateChangeLeavesOtherStatesAlone) {
    make_state();
    const RecState recording = RecState::recording(root_ / "r", {}, true, true);
    struct Case {
        const char* what;
        RecState now;
        RecKind from;
        RecState next;
        bool changed;
    } cases[] = {
        {"finishing ends while processing", RecState::processing(), RecKind::Processing, RecState::idle(), true},
        {"finishing ends after a new start", recording, RecKind::Processing, RecState::idle(), false},
        {"sign-in while idle", RecState::idle(), RecKind::Idle, RecState::processing(), true},
        {"sign-in after a start", recording, RecKind::Idle, RecState::processing(), false},
        {"failed stop while recording", recording, RecKind::Recording, RecState::idle(), true},
        {"failed stop after the state moved on", RecState::processing(), RecKind::Recording, RecState::idle(), false},
    };
    for (const Case& c : cases) {
        set_rec_state(*app, *state, c.now);
        EXPECT_EQ(set_rec_state_if(*app, *state, c.from, c.next), c.changed) << c.what;
        const RecState want = c.changed ? c.next : c.now;
        EXPECT_EQ(state->rec_state().kind, want.kind) << c.what;
        EXPECT_EQ(app->seen().picture, want.is_recording() ? TrayPicture::Recording : TrayPicture::Idle) << c.what;
    }
    set_rec_state(*app, *state, RecState::idle());
}

TEST_F(RecordingTest, StartEmptiesTheNote) {
    sign_in();
    make_state();
    set_note(*app, *state, "⚠ старая заметка");
    ASSERT_EQ(call("start_recording_cmd").text, "null");
    EXPECT_EQ(state->note(), "");
    ASSERT_EQ(call("stop_recording_cmd").text, "null");
    workers.wait_finalized(1);
}

}  // namespace
}  // namespace corvanta::shell::testing

// The resending of waiting recordings: the run's note, the state at its end, the model fetch, and a
// folder that someone else holds.

#include "pipeline/workers/pending.h"
#include "pipeline/workers/finishing.h"
#include "records/recording_folder.h"
#include "diag/diagnostics.h"
#include "pipeline/workers/host_fixture.h"

#include <fstream>
#include <stdexcept>
#include <map>

namespace corvanta::pipeline::workers::testing {
namespace {

// GoogleTest builds this fixture anew for each test, so every test begins signed in, with a model
// file on disk and a recogniser that accepts any folder. A test then changes just the one thing it
// is about: a failure text, the model path or the whole recogniser.
class PendingTest : public WorkerTest {
protected:
    PendingTest() {
        sign_in();
        fs::create_directories(root_ / "model");
        // The temporary stream closes at the end of this statement, so the file is on disk before
        // the configuration names it.
        std::ofstream(root_ / "model" / "m.bin") << "x";  // exists: nothing is fetched
        log.config.model_path = root_ / "model" / "m.bin";
        log.config.keep_audio = true;  // the folders stay to be looked at
        // The offline road's recognition: no words, or the failure given for a folder.
        speech.transcribe_file = [this](const fs::path&, const fs::path& wav) -> Result<std::vector<asr::Word>> {
            // The recogniser is handed a wav path, not a folder, so the name of the wav's parent
            // directory is the key. An empty word list is a success here: such a recording still
            // reaches Uploaded.
            auto it = failures.find(wav.parent_path().filename().string());
            if (it != failures.end()) return std::unexpected(Error(it->second));
            return std::vector<asr::Word>{};
        };
    }

    // Maps a folder's name, without its path, to the error text its recognition returns. The stub
    // reads the map at call time, so tests can fill it after construction.
    std::map<std::string, std::string> failures;
};

TEST_F(PendingTest, TheNoteShowsTheLastFailureOfTheRun) {
    const auto a = stopped_recording("b0000000000000000000000000000001");
    const auto b = stopped_recording("b0000000000000000000000000000002");
    const auto c = stopped_recording("b0000000000000000000000000000003");
    // The middle folder fails, so the run has to get past the failure, and the note has to survive
    // the success of the third folder.
    failures[b.filename().string()] = "сервер занят";
    log.state = RecordingNow{RunKind::Processing, {}};
    test::LogCapture logs(spdlog::level::info);
    WorkerHost h = host();
    process_pending_recordings(h, {a, b, c});

    EXPECT_EQ(log.state.kind, RunKind::Idle);
    // Exactly one note is left: the success of the last folder neither replaces the failure nor
    // adds the summary note. The note holds the bare cause, while the log line below also names
    // the folder and the step that failed.
    EXPECT_EQ(log.notes, std::vector<std::string>{"⚠ Не отправлено: сервер занят"});
    auto errors = logs.texts("corvanta_desktop", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Обработка " + b.string() + ": расшифровка микрофона: сервер занят")) << errors[0];
    EXPECT_EQ(records::read_meta(c)->stage, records::Stage::Uploaded);  // one failure does not stop the run
    EXPECT_EQ(records::read_meta(b)->stage, records::Stage::Recorded);
}

// The cases share one fixture, so the failures, notes and state are set again in each round.
// Together they show that both the note and the return to Idle depend on the state being
// Processing: from Idle even a failure leaves no note, and a Recording state is left as it is.
TEST_F(PendingTest, NotesAndStateAtTheEnd) {
    struct Case {
        const char* name;
        RunKind state;
        std::string failure;  // for the one folder; empty: it goes through
        std::vector<std::string> want_notes;
        RunKind want_state;
    };
    // Longer than the limit, so the note must be cut. The prefix takes 17 characters, which leaves
    // 120 - 17 = 103 of the 200. The limit counts characters, not bytes: the prefix is 31 bytes in
    // UTF-8, and a cut by bytes would keep only 89.
    const std::string long_cause(200, 'x');
    const Case cases[] = {
        {"success while processing", RunKind::Processing, "", {std::string(kSummaryComingNote)}, RunKind::Idle},
        {"a long cause is cut to 120 characters", RunKind::Processing, long_cause,
         {"⚠ Не отправлено: " + std::string(120 - 17, 'x')}, RunKind::Idle},
        {"a run at start-up leaves an idle state alone", RunKind::Idle, "сбой", {}, RunKind::Idle},
        {"a recording started meanwhile is kept", RunKind::Recording, "", {}, RunKind::Recording},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter rises before it is formatted, giving 01, 02 and so on, so no case meets a
        // folder that an earlier one has already moved to Uploaded.
        const auto folder = stopped_recording(std::format("c00000000000000000000000000000{:02}", ++n));
        failures.clear();
        if (!c.failure.empty()) failures[folder.filename().string()] = c.failure;
        log.notes.clear();
        log.state = RecordingNow{c.state, {}};
        WorkerHost h = host();
        process_pending_recordings(h, {folder});
        EXPECT_EQ(log.notes, c.want_notes) << c.name;
        EXPECT_EQ(log.state.kind, c.want_state) << c.name;
    }
}

TEST_F(PendingTest, NoModelAndNoDownloadTouchesNoFolder) {
    const auto a = stopped_recording("d0000000000000000000000000000001");
    // Replaces the fixture's existing file, so the run has to ask for a download, which fails here
    // by returning an error and not by throwing.
    log.config.model_path = root_ / "missing.bin";
    log.state = RecordingNow{RunKind::Processing, {}};
    test::LogCapture logs(spdlog::level::info);
    WorkerHost h = host();
    process_pending_recordings(h, {a});
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::err),
              std::vector<std::string>{
                  "Модель распознавания недоступна: скачивание модели в тестах отключено — записи обработаются позже"});
    EXPECT_EQ(log.state.kind, RunKind::Idle);
    // Unlike a folder's failure, a missing model leaves no note even from Processing; the log line
    // is its only trace, and the recording waits at Recorded.
    EXPECT_TRUE(log.notes.empty());
    EXPECT_EQ(records::read_meta(a)->stage, records::Stage::Recorded);
}

TEST_F(PendingTest, AFolderHeldElsewhereIsSkippedForThisRun) {
    const auto a = stopped_recording("e0000000000000000000000000000001");
    const auto b = stopped_recording("e0000000000000000000000000000002");
    // The lock lives to the end of the test and so covers the whole run. Both the attempt and the
    // lock it yields are checked, since without a real hold the first folder would simply be
    // processed.
    auto held = records::FolderLock::try_take(a);  // a recording's or another run's hold
    ASSERT_TRUE(held && *held);
    log.state = RecordingNow{RunKind::Processing, {}};
    WorkerHost h = host();
    process_pending_recordings(h, {a, b});
    EXPECT_EQ(records::read_meta(a)->stage, records::Stage::Recorded);
    EXPECT_EQ(records::read_meta(b)->stage, records::Stage::Uploaded);
    // A skipped folder does not count as a failure: the note is the one for the folder that went
    // through.
    EXPECT_EQ(log.notes, std::vector<std::string>{std::string(kSummaryComingNote)});
}

TEST_F(PendingTest, TheStateIsLetGoWhenTheRunCrashes) {
    const auto a = stopped_recording("f0000000000000000000000000000001");
    log.config.model_path = root_ / "missing.bin";  // the crash comes before any folder
    // Throws where the fetch could have returned an error, so the exception leaves the whole run.
    // The state therefore has to be reset while the stack unwinds, not by a last statement of the
    // run.
    speech.fetch_model = []() -> Result<fs::path> { throw std::runtime_error("сбой скачивания (проверка)"); };
    log.state = RecordingNow{RunKind::Processing, {}};
    WorkerHost h = host();
    EXPECT_THROW(process_pending_recordings(h, {a}), std::runtime_error);
    EXPECT_EQ(log.state.kind, RunKind::Idle);
}

// A folder whose processing crashes fails alone: it is logged with the crash's text, the note names
// it, and the folders after it are still sent.
TEST_F(PendingTest, AFolderThatCrashesDoesNotEndTheRun) {
    const auto a = stopped_recording("f0000000000000000000000000000002");
    const auto b = stopped_recording("f0000000000000000000000000000003");
    // Takes the place of the fixture's stub, so the failures map plays no part here. The folder is
    // captured by value and compared as a full path.
    speech.transcribe_file = [a](const fs::path&, const fs::path& wav) -> Result<std::vector<asr::Word>> {
        if (wav.parent_path() == a) throw std::runtime_error("сбой распознавания (проверка)");
        return std::vector<asr::Word>{};
    };
    log.state = RecordingNow{RunKind::Processing, {}};
    test::LogCapture logs(spdlog::level::info);
    WorkerHost h = host();
    process_pending_recordings(h, {a, b});

    EXPECT_EQ(records::read_meta(a)->stage, records::Stage::Recorded);  // still pending
    EXPECT_EQ(records::read_meta(b)->stage, records::Stage::Uploaded);
    // A crash is logged with the folder and a fixed prefix before the exception's text, but
    // without the step name that a returned error carries.
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::err),
              std::vector<std::string>{"Обработка " + a.string() +
                                       ": внутренняя ошибка (паника): сбой распознавания (проверка)"});
    EXPECT_EQ(log.notes, std::vector<std::string>{"⚠ Не отправлено: внутренняя ошибка (паника): сбой распознавания (проверка)"});
    EXPECT_EQ(log.state.kind, RunKind::Idle);
}

}  // namespace
}  // namespace corvanta::pipeline::workers::testing

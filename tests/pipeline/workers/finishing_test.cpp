// The finishing thread of a stopped recording against the service stand-in, on a clock that moves
// only when it sleeps, with the generated tiny model standing in for the real one.

#include "pipeline/finish/finish.h"
#include "pipeline/workers/finishing.h"
#include "api/http.h"
#include "diag/diagnostics.h"
#include "pipeline/workers/pending.h"
#include "support/whisper_model_gen.h"
#include "pipeline/workers/host_fixture.h"

#include <sys/file.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <format>
#include <stdexcept>
#include <system_error>

namespace corvanta::pipeline::workers::testing {
namespace {

class FinishingTest : public WorkerTest {
protected:
    FinishingTest() {
        sign_in();
        log.config.model_path = corvanta::testing::tiny_whisper_model(root_ / "model");
        log.config.user_name = "Я";
        log.state = RecordingNow{RunKind::Processing, {}};
        count->store(1);
    }

    void finish(const fs::path& folder) {
        WorkerHost h = host();
        finalize_recording(h, {}, folder, std::nullopt, count);
    }

    std::vector<std::string> closing_warnings(const test::LogCapture& logs) {
        std::vector<std::string> out;
        for (auto& t : logs.texts("corvanta_desktop", spdlog::level::warn))
            if (t.starts_with("Встреча ")) out.push_back(t);
        return out;
    }

    std::shared_ptr<std::atomic<std::uint32_t>> count = std::make_shared<std::atomic<std::uint32_t>>(0);
};

TEST_F(FinishingTest, AServerDownForTheWholeHour) {
    api = api::ApiClient::create(test::ServiceStandIn::closed_url(), server.client_config(store));
    const fs::path folder = stopped_recording("a0000000000000000000000000000001");
    test::LogCapture logs(spdlog::level::info);
    finish(folder);

    const auto warnings = closing_warnings(logs);
    ASSERT_EQ(warnings.size(), 60u);
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(warnings[i].starts_with(std::format("Встреча {} не закрыта (попытка {}): ", folder.string(), i + 1)))
            << warnings[i];
    EXPECT_EQ(log.sleeps.size(), 60u);  // also after the last attempt
    for (auto s : log.sleeps) EXPECT_EQ(s, kFinishRetryEvery);
    EXPECT_EQ(log.idle_calls_changed, 1);  // Idle after the first failure
    EXPECT_EQ(log.state.kind, RunKind::Idle);
    ASSERT_FALSE(log.notes.empty());
    for (auto& n : log.notes) EXPECT_EQ(n, kOfflineNote);  // never the promise of a summary
    EXPECT_EQ(count->load(), 0u);
    EXPECT_EQ(records::pending_recordings(), std::vector<fs::path>{folder});
    EXPECT_TRUE(log.threads.empty());
}

TEST_F(FinishingTest, TheServerAnswersAtTheThirdAttempt) {
    std::atomic<bool> up{false};
    log.on_sleep = [&](std::size_t n) {
        if (n == 2) up = true;
    };
    server.on("POST", "/meetings", [&](const test::RecordedRequest&) {
        return up ? test::Reply::json(201, {{"id", "meeting-7"}}) : test::Reply::status_only(503);
    });
    const fs::path folder = stopped_recording("a0000000000000000000000000000002");
    test::LogCapture logs(spdlog::level::info);
    finish(folder);

    const auto warnings = closing_warnings(logs);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("(попытка 2)"), std::string::npos);
    EXPECT_EQ(log.notes.back(), kSummaryComingNote);
    EXPECT_EQ(count->load(), 0u);
    EXPECT_EQ(log.state.kind, RunKind::Idle);
    EXPECT_EQ(server.count("POST", "/meetings/meeting-7/finish"), 1u);
    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded);
    ASSERT_EQ(log.threads.size(), 1u);
    EXPECT_EQ(log.threads[0].first, "опросе итога");
}

TEST_F(FinishingTest, AQuitDuringAPauseEndsTheAttemptsAndLeavesTheFolderPending) {
    api = api::ApiClient::create(test::ServiceStandIn::closed_url(), server.client_config(store));
    log.quit_after_sleeps = 1;
    const fs::path folder = stopped_recording("a0000000000000000000000000000003");
    test::LogCapture logs(spdlog::level::info);
    finish(folder);
    EXPECT_EQ(closing_warnings(logs).size(), 1u);
    EXPECT_EQ(count->load(), 0u);
    EXPECT_EQ(log.notes.back(), kOfflineNote);
    EXPECT_EQ(records::pending_recordings(), std::vector<fs::path>{folder});
}

// The network and the service get the offline note; a failure on this machine is named by its cause.
TEST_F(FinishingTest, AFailedCloseIsNamedForWhatItIs) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    const fs::path model = log.config.model_path;
    const auto api_up = api;
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> arrange;
        std::string note;  // what the note begins with
    };
    const std::vector<Case> cases = {
        {"network down",
         [&](const fs::path&) { api = api::ApiClient::create(test::ServiceStandIn::closed_url(), server.client_config(store)); },
         std::string(kOfflineNote)},
        {"disk full",
         [&](const fs::path& folder) { fs::create_symlink("/dev/full", folder / "live.json.tmp"); },
         "⚠ No space left on device (os error 28)"},
        {"file that cannot be written",
         [&](const fs::path& folder) { fs::create_directory(folder / "live.json"); },
         "⚠ Is a directory (os error 21)"},
        {"model missing", [&](const fs::path&) { log.config.model_path = root_ / "нет-модели.bin"; },
         "⚠ скачивание модели в тестах отключено"},
        {"model not loading",
         [&](const fs::path&) {
             log.config.model_path = root_ / "broken-model.bin";
             std::ofstream(log.config.model_path) << "not a model";
         },
         "⚠ файл модели повреждён"},
        {"service answers 503", [&](const fs::path&) { server.on("POST", "/meetings", test::Reply::status_only(503)); },
         std::string(kOfflineNote)},
    };
    log.quit_after_sleeps = 1;  // one attempt each
    int n = 0;
    for (const Case& c : cases) {
        api = api_up;
        log.config.model_path = model;
        log.notes.clear();
        log.state = RecordingNow{RunKind::Processing, {}};
        count->store(1);
        const fs::path folder = stopped_recording(std::format("b{:031}", ++n));
        c.arrange(folder);
        finish(folder);
        ASSERT_FALSE(log.notes.empty()) << c.name;
        for (const auto& note : log.notes) EXPECT_TRUE(note.starts_with(c.note)) << c.name << ": " << note;
        EXPECT_EQ(log.state.kind, RunKind::Idle) << c.name;
        EXPECT_TRUE(std::ranges::contains(records::pending_recordings(), folder)) << c.name;
    }
}

// A reply cut short or unreadable is the service's too, though its innermost kind is a file's; a long
// cause is cut to the note limit.
TEST_F(FinishingTest, TheClosingNoteOfFailuresThatLookAlike) {
    const std::string url = "https://corvanta.test/meetings";
    const std::string path(200, 'x');
    const struct {
        std::string name;
        Error error;
        std::string note;
    } cases[] = {
        {"reply cut short", Error("Recv failure: Connection reset by peer", ErrorKind::Io).wrap("error sending request for url (" + url + ")"), std::string(kOfflineNote)},
        {"reply not JSON", api::decode_error("expected value at line 1 column 1"), std::string(kOfflineNote)},
        {"a program's own message", Error("встреча не создана на сервере"), std::string(kOfflineNote)},
        {"long path", Error(path + ": No space left on device", ErrorKind::Io).wrap("live.json"),
         diag::first_chars("⚠ " + path, kNoteLimit)},
    };
    for (const auto& c : cases) EXPECT_EQ(closing_failure_note(c.error), c.note) << c.name;
}

// A stop that could not write meta.json has said so; failed attempts leave that note, the tray
// included when the state goes back to Idle.
TEST_F(FinishingTest, TheStopsNoteOnAnUnwrittenMetaIsKept) {
    api = api::ApiClient::create(test::ServiceStandIn::closed_url(), server.client_config(store));
    const fs::path folder = stopped_recording("a0000000000000000000000000000006");
    records::Meta m = *records::read_meta(folder);
    m.stage = records::Stage::Recording;  // what the stop found on disk
    ASSERT_TRUE(records::write_meta(folder, m));
    const std::string stop_note = "⚠ Запись остановлена, но meta.json не записан: File too large (os error 27)";
    log.notes = {stop_note};
    log.quit_after_sleeps = 3;
    finish(folder);
    for (const auto& note : log.notes) EXPECT_EQ(note, stop_note);
    EXPECT_GE(log.notes.size(), 2u);  // shown again in place of the idle text
    EXPECT_EQ(log.state.kind, RunKind::Idle);
    EXPECT_EQ(count->load(), 0u);
}

TEST_F(FinishingTest, TheCountAndTheStateAreLetGoWhenAThreadCannotStart) {
    const fs::path folder = stopped_recording("a0000000000000000000000000000004");
    WorkerHost h = host();
    h.spawn = [](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_THROW(finalize_recording(h, {}, folder, std::nullopt, count), std::system_error);
    EXPECT_EQ(count->load(), 0u);
    EXPECT_EQ(log.state.kind, RunKind::Idle);
}

TEST_F(FinishingTest, TheLiveThreadIsJoinedFirstAndItsModelUsedOnce) {
    const fs::path folder = stopped_recording("a0000000000000000000000000000005");
    std::atomic<int> loads{0};
    speech.load_model = [&loads](const fs::path& p) -> Result<asr::SpeechModel> {
        ++loads;
        return asr::load_model(p);
    };
    int joins = 0;
    WorkerHost h = host();
    finalize_recording(h, [&]() -> std::optional<asr::SpeechModel> {
        ++joins;
        EXPECT_EQ(count->load(), 1u);
        // The live thread's model, as its steps loaded it.
        auto model = h.speech.load_model(log.config.model_path);
        EXPECT_TRUE(model);
        return model ? std::optional<asr::SpeechModel>(std::move(*model)) : std::nullopt;
    }, folder, std::nullopt, count);
    EXPECT_EQ(joins, 1);
    EXPECT_EQ(loads.load(), 1) << "the closing step must use the live thread's model, not load its own";
    EXPECT_EQ(count->load(), 0u);
    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded);
}

// The slot the recording took at its start goes on to the finishing as it is: the folder never leaves
// the list of folders being finished, and nothing takes it a second time (that would refuse every
// attempt). The same where the file system has no locks.
TEST_F(FinishingTest, TheRecordingsSlotIsHandedOnNotTakenAgain) {
    struct Case {
        const char* name;
        records::LockCall lock;
    };
    const Case cases[] = {
        {"a folder that locks", &::flock},
        {"a file system without locks",
         [](int, int) {
             errno = EBADF;
             return -1;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const records::LockCall before = records::replace_lock_call(c.lock);
        const fs::path folder = stopped_recording(std::format("a00000000000000000000000000001{:02}", ++n));
        auto slot = finish::ProcessingSlot::take(folder);
        ASSERT_TRUE(slot) << c.name << ": " << slot.error().chain();
        log.state = RecordingNow{RunKind::Processing, {}};
        count->store(1);
        WorkerHost h = host();
        bool listed_while_joined = false;
        finalize_recording(h, [&]() -> std::optional<asr::SpeechModel> {
            listed_while_joined = finish::being_processed(folder);
            return std::nullopt;
        }, folder, std::move(*slot), count);
        records::replace_lock_call(before);
        EXPECT_TRUE(listed_while_joined) << c.name;
        EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded) << c.name;
        EXPECT_EQ(log.notes.back(), kSummaryComingNote) << c.name;
        EXPECT_FALSE(finish::being_processed(folder)) << c.name << ": the finishing's end frees the folder";
    }
}

// The finishing lets its folder go before it says it is over: a resend that the Idle state or the
// lowered count lets start must find the folder free, not skip it as busy until the next pass.
TEST_F(FinishingTest, TheFolderIsFreeBeforeTheFinishingGoesIdle) {
    struct Case {
        const char* name;
        bool server_up;
        bool handed_slot;  // the recording's own slot, or one the finishing takes itself
    };
    const Case cases[] = {
        {"closed, the recording's slot", true, true},
        {"closed, a slot of its own", true, false},
        {"a quit during the pause, the recording's slot", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        api = c.server_up ? api::ApiClient::create(server.base_url(), server.client_config(store))
                          : api::ApiClient::create(test::ServiceStandIn::closed_url(), server.client_config(store));
        log.quit_after_sleeps = c.server_up ? std::nullopt : std::optional<std::size_t>(1);
        log.state = RecordingNow{RunKind::Processing, {}};
        count->store(1);
        const fs::path folder = stopped_recording(std::format("c{:031}", ++n));
        std::optional<finish::ProcessingSlot> slot;
        if (c.handed_slot) {
            auto taken = finish::ProcessingSlot::take(folder);
            ASSERT_TRUE(taken) << c.name;
            slot.emplace(std::move(*taken));
        }
        WorkerHost h = host();
        // Whether the folder was free at each call (the first failure asks too, while the attempts go on).
        std::vector<bool> free_when_asked;
        h.idle_if_processing = [&, idle = h.idle_if_processing] {
            auto lock = records::FolderLock::try_take(folder);
            free_when_asked.push_back(!finish::being_processed(folder) && lock && lock->has_value());
            return idle();
        };
        finalize_recording(h, {}, folder, std::move(slot), count);
        ASSERT_FALSE(free_when_asked.empty()) << c.name;
        EXPECT_TRUE(free_when_asked.back()) << c.name;
        EXPECT_EQ(log.state.kind, RunKind::Idle) << c.name;
        EXPECT_EQ(count->load(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace corvanta::pipeline::workers::testing

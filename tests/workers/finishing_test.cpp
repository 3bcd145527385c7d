// The finishing thread of a stopped recording against the service stand-in, on a clock that moves
// only when it sleeps, with the generated tiny model standing in for the real one.

#include "pipeline/finish/finish.h"
#include "pipeline/workers/finishing.h"
#include "support/whisper_model_gen.h"
#include "workers/host_fixture.h"

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <format>
#include <stdexcept>
#include <system_error>

namespace corvanta::workers::testing {
namespace {

class FinishingTest : public WorkerTest {
protected:
    FinishingTest() {
        sign_in();
        log.config.model_path = corvanta::testing::tiny_whisper_model(root_ / "model");
        log.config.user_name = "Я";
        log.state = RecordingNow{RunKind::Processing, {}};
        // Stands for the one recording being finished; finalize_recording has to bring it back to
        // 0, whether it succeeds, gives up or throws.
        count->store(1);
    }

    void finish(const fs::path& folder) {
        WorkerHost h = host();
        // The empty function means there is no live thread to join, and nullopt means no slot is
        // handed over.
        finalize_recording(h, {}, folder, std::nullopt, count);
    }

    std::vector<std::string> closing_warnings(const test::LogCapture& logs) {
        std::vector<std::string> out;
        // Other warnings may be logged as well, so only those with the closing step's opening word
        // are counted.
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
    // Has to be an ASSERT, because the loop below indexes 60 entries. Index 0 is matched with
    // attempt 1, index 59 with attempt 60.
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
    // Giving up does not lose the recording: its folder is still listed as pending.
    EXPECT_EQ(records::pending_recordings(), std::vector<fs::path>{folder});
    EXPECT_TRUE(log.threads.empty());
}

TEST_F(FinishingTest, TheServerAnswersAtTheThirdAttempt) {
    std::atomic<bool> up{false};
    log.on_sleep = [&](std::size_t n) {
        // Attempts 1 and 2 get 503, each followed by a sleep. The second sleep sets the flag, so
        // attempt 3 gets 201, which leaves exactly two warnings.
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
    // The id in this path is the one the handler above returned, so the finish request went to the
    // meeting just created, and went once.
    EXPECT_EQ(server.count("POST", "/meetings/meeting-7/finish"), 1u);
    EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded);
    ASSERT_EQ(log.threads.size(), 1u);
    EXPECT_EQ(log.threads[0].first, "опросе итога");
}

TEST_F(FinishingTest, AQuitDuringAPauseEndsTheAttemptsAndLeavesTheFolderPending) {
    api = api::ApiClient::create(test::ServiceStandIn::closed_url(), server.client_config(store));
    // Attempt 1 fails, the quit is noticed after the sleep that follows, and attempt 2 never
    // starts: one warning instead of 60.
    log.quit_after_sleeps = 1;
    const fs::path folder = stopped_recording("a0000000000000000000000000000003");
    test::LogCapture logs(spdlog::level::info);
    finish(folder);
    EXPECT_EQ(closing_warnings(logs).size(), 1u);
    EXPECT_EQ(count->load(), 0u);
    EXPECT_EQ(log.notes.back(), kOfflineNote);
    EXPECT_EQ(records::pending_recordings(), std::vector<fs::path>{folder});
}

TEST_F(FinishingTest, TheCountAndTheStateAreLetGoWhenAThreadCannotStart) {
    const fs::path folder = stopped_recording("a0000000000000000000000000000004");
    WorkerHost h = host();
    // Fails the way std::thread does when the system has no thread to give. The exception must
    // reach the caller, and the count and the state must still be released on the way out.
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
    // Wraps the real loader with a counter. It is put in place before host() is called, as the
    // join function below loads through h.speech.
    speech.load_model = [&loads](const fs::path& p) -> Result<asr::SpeechModel> {
        ++loads;
        return asr::load_model(p);
    };
    int joins = 0;
    WorkerHost h = host();
    finalize_recording(h, [&]() -> std::optional<asr::SpeechModel> {
        ++joins;
        // The count is still held while the live thread is being joined; it drops only later, when
        // the finishing ends.
        EXPECT_EQ(count->load(), 1u);
        // The live thread's model, as its steps loaded it.
        auto model = h.speech.load_model(log.config.model_path);
        EXPECT_TRUE(model);
        // The model is moved out to the finishing, which then has no reason to load one: the total
        // stays at 1.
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
             // flock reports a lock held by someone else as EWOULDBLOCK, so EBADF plays a file
             // system that cannot lock, not a conflict over the folder.
             errno = EBADF;
             return -1;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The replacement outlasts this statement, so the previous call is kept and put back once
        // the finishing has returned.
        const records::LockCall before = records::replace_lock_call(c.lock);
        // The counter gives each case a folder of its own: the first id ends in 0101, the second
        // in 0102.
        const fs::path folder = stopped_recording(std::format("a00000000000000000000000000001{:02}", ++n));
        auto slot = pipeline::ProcessingSlot::take(folder);
        ASSERT_TRUE(slot) << c.name << ": " << slot.error().chain();
        // The fixture's constructor runs once for both cases, and the first one ends with the
        // state and the count released, so both are set again here.
        log.state = RecordingNow{RunKind::Processing, {}};
        count->store(1);
        WorkerHost h = host();
        bool listed_while_joined = false;
        finalize_recording(h, [&]() -> std::optional<asr::SpeechModel> {
            // Looked up in the middle of the finishing, at the join, when the slot has already
            // left the test's hands. A gap in the handover would show here as false.
            listed_while_joined = pipeline::being_processed(folder);
            return std::nullopt;
        }, folder, std::move(*slot), count);
        records::replace_lock_call(before);
        EXPECT_TRUE(listed_while_joined) << c.name;
        EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded) << c.name;
        EXPECT_EQ(log.notes.back(), kSummaryComingNote) << c.name;
        // The slot was moved into the call, so nothing in the test still holds it and only the
        // finishing can have released the folder.
        EXPECT_FALSE(pipeline::being_processed(folder)) << c.name << ": the finishing's end frees the folder";
    }
}

}  // namespace
}  // namespace corvanta::workers::testing

// The live transcription thread's loop: a step at once and one after each wait, a session that
// cannot open, a step that crashes.

#include "pipeline/workers/finishing.h"
#include "support/whisper_model_gen.h"
#include "pipeline/workers/host_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvanta::pipeline::workers::testing {
namespace {

class LiveLoopTest : public WorkerTest {};

TEST_F(LiveLoopTest, ASessionThatCannotOpenEndsTheThreadWithoutAModel) {
    test::LogCapture logs(spdlog::level::info);
    int waits = 0;
    auto model = live_transcription_loop(root_ / "no" / "such" / "folder", {}, api, [&] { return ++waits, true; });
    EXPECT_FALSE(model);
    EXPECT_EQ(waits, 0);
    auto errors = logs.texts("corvanta_desktop", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Живая расшифровка не запустилась: ")) << errors[0];
}

TEST_F(LiveLoopTest, StepsUntilTheStopAndACrashDoesNotEndTheLoop) {
    sign_in();
    const fs::path folder = stopped_recording("a1000000000000000000000000000001");
    pipeline::PipelineConfig config{corvanta::testing::tiny_whisper_model(root_ / "model"), "Я", true};
    int loads = 0;
    speech.load_model = [&loads](const fs::path& p) -> Result<asr::SpeechModel> {
        if (++loads == 1) throw std::runtime_error("сбой (проверка)");
        return asr::load_model(p);
    };
    test::LogCapture logs(spdlog::level::info);
    int waits = 0;
    auto model = live_transcription_loop(folder, config, api, [&] { return ++waits == 3; }, speech);
    EXPECT_EQ(waits, 3);  // three steps: at once, then after each of two waits
    EXPECT_TRUE(model);   // loaded by the second step, handed on at the end
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::err),
              std::vector<std::string>{"Живая расшифровка: внутренняя ошибка (паника) — продолжаю"});
    EXPECT_EQ(server.meetings_for("a1000000000000000000000000000001"), 1u);

    // The crash's own text is kept, logged as the thread guard logs it, before the line that goes on.
    std::vector<std::string> errors;
    for (const auto& l : logs.lines())
        if (l.level == spdlog::level::err) errors.push_back(l.target + ": " + l.text);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "corvanta_desktop::diag: Внутренняя ошибка (паника) в живой расшифровке: сбой (проверка)",
                          "corvanta_desktop: Живая расшифровка: внутренняя ошибка (паника) — продолжаю"}));
}

// A step whose write of live.json failed (injected: a folder where its temporary file goes) leaves the
// disk behind the session. The loop writes it once more before it ends, so the finishing sends that
// step's chunk as it is; when that write fails too, the finishing sets the chunk aside and its closing
// chunk takes a number of its own. Either way no number reaches the server twice.
TEST_F(LiveLoopTest, ALiveJsonWriteThatFailedIsTriedAgainBeforeTheFinishing) {
    struct Case {
        const char* name;
        const char* client_id;
        bool disk_back_by_the_stop;
        std::size_t warnings;
        std::vector<int> seqs;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"the disk is back by the stop", "a1000000000000000000000000000011", true, 1, {0, 1, 2}, {}},
        {"the disk is back only for the finishing", "a1000000000000000000000000000012", false, 2, {0, 2},
         {"000001.rejected"}},
    };
    sign_in();
    log.config = {corvanta::testing::tiny_whisper_model(root_ / "model"), "Я", true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        const fs::path folder = stopped_recording(c.client_id);
        const fs::path blocker = folder / "live.json.tmp";
        test::LogCapture logs(spdlog::level::info);
        int waits = 0;
        auto model = live_transcription_loop(folder, log.config, api, [&] {
            if (++waits == 1) {
                fs::create_directory(blocker);  // the second step's write fails
                return false;
            }
            if (c.disk_back_by_the_stop) fs::remove(blocker);
            return true;
        }, speech);
        fs::remove(blocker);
        EXPECT_EQ(std::ranges::count(logs.texts("corvanta_desktop", spdlog::level::warn),
                                     std::string("Живая расшифровка: Is a directory (os error 21)")),
                  static_cast<std::ptrdiff_t>(c.warnings));

        log.state = RecordingNow{RunKind::Processing, {}};
        WorkerHost h = host();
        finalize_recording(h, [&] { return std::move(model); }, folder, std::nullopt, nullptr);

        std::vector<int> seqs;
        for (const auto& r : server.requests())
            if (r.path.ends_with("/chunks")) seqs.push_back(r.json()["seq"].get<int>());
        EXPECT_EQ(seqs, c.seqs);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder / "chunks")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(records::read_meta(folder)->stage, records::Stage::Uploaded);
    }
}

}  // namespace
}  // namespace corvanta::pipeline::workers::testing

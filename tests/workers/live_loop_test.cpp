// The live transcription thread's loop: a step at once and one after each wait, a session that
// cannot open, a step that crashes.

#include "pipeline/workers/finishing.h"
#include "support/whisper_model_gen.h"
#include "workers/host_fixture.h"

#include <stdexcept>

namespace corvanta::workers::testing {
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

}  // namespace
}  // namespace corvanta::workers::testing

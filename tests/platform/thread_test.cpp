/*
 * Throws inside guarded callables, on a spawned thread and on the calling one, to pin that the
 * exception stops there.
 */
#include "core/thread.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanta {
namespace {

TEST(SpawnThread, AnEscapingExceptionIsLoggedAndEndsOnlyThatThread) {
    test::LogCapture logs;
    std::thread t = spawn_joinable("опрос итога", [] { throw std::runtime_error("сеть недоступна"); });
    t.join();  // the process is still here
    auto lines = logs.lines();
    // Ends the test before lines[0] is read when nothing was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].target, "corvanta_desktop::diag");
    EXPECT_EQ(lines[0].text, "Внутренняя ошибка (паника) в опрос итога: сеть недоступна");

    EXPECT_TRUE(run_guarded("x", [] {}));
    // An int is not a std::exception, so a handler for that type alone would let it through.
    EXPECT_FALSE(run_guarded("x", [] { throw 42; }));
}

}  // namespace
}  // namespace corvanta

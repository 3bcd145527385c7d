/*
 * Checks two launcher functions: a table of addresses pins which ones pass as web links, and real
 * child processes show that a start gives either success or an error naming the program.
 */
#include "platform/launcher.h"

#include <gtest/gtest.h>

namespace corvanta::platform {
namespace {

TEST(WebLink, OnlyHttpAndHttpsPrefixesByteForByte) {
    struct Case {
        std::string_view url;
        bool want;
    };
    const Case cases[] = {
        {"https://t.me/corvanta_bot?start=abc", true},
        {"http://example.org", true},
        {"https://", true},
        {"HTTPS://example.org", false},
        {"", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"--help", false},  // would be an option of the handler
        {" https://example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_web_link(c.url), c.want) << c.url;
}

TEST(SpawnDetached, StartsWithoutAShellAndReportsAMissingProgram) {
    EXPECT_TRUE(spawn_detached({"true"}));
    // Shell syntax in an argument is only text: nothing here is interpreted.
    EXPECT_TRUE(spawn_detached({"true", "; rm -rf / #", "$(reboot)"}));
    auto missing = spawn_detached({"/nonexistent/corvanta-helper"});
    ASSERT_FALSE(missing);
    // The message is just the program path, so the reason for the failure has to travel in the
    // cause.
    EXPECT_EQ(missing.error().message(), "/nonexistent/corvanta-helper");
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_FALSE(spawn_detached({}));
}

}  // namespace
}  // namespace corvanta::platform

/*
 * Checks that wrapping an Error puts each new context in front of the chain while the innermost
 * text, kind and HTTP status stay readable from the outside.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Error, ChainJoinsOutermostFirstAndKeepsInnerKindAndStatus) {
    Error inner("HTTP status client error (404 Not Found)", ErrorKind::Status, 404);
    Error outer = inner.wrap("расшифровка микрофона").wrap("модель распознавания недоступна");
    EXPECT_EQ(outer.chain(),
              "модель распознавания недоступна: расшифровка микрофона: HTTP status client error (404 Not Found)");
    EXPECT_EQ(outer.innermost(), "HTTP status client error (404 Not Found)");
    EXPECT_EQ(outer.kind(), ErrorKind::Status);
    EXPECT_EQ(outer.status(), 404);
    // Without a status the result is empty, not zero.
    EXPECT_EQ(Error("x").status(), std::nullopt);
}

}  // namespace
}  // namespace corvanta

#include "core/utf8.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Utf8, PrefixesEndOnCharacterBoundaries) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::string_view by_chars;
        std::string_view by_bytes;
    } cases[] = {
        {"", 3, "", ""},
        {"abc", 0, "", ""},
        {"abc", 5, "abc", "abc"},
        {"жук", 2, "жу", "ж"},   // 2 bytes hold one Cyrillic letter
        {"жук", 3, "жук", "ж"},  // 3 bytes: the second letter would be split
        {"a😀b", 2, "a😀", "a"},
        {"a😀b", 5, "a😀b", "a😀"},
        // a stray byte counts as one character and is never joined to its neighbours
        {"\xD0x\xD0\xB6", 2, "\xD0x", "\xD0x"},
        {"\xF0\x9F\x98", 1, "\xF0", "\xF0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.limit), c.by_chars) << c.text << " / " << c.limit;
        EXPECT_EQ(utf8_prefix_bytes(c.text, c.limit), c.by_bytes) << c.text << " / " << c.limit;
    }
}

}  // namespace
}  // namespace corvanta

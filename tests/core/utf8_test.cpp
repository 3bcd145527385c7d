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

TEST(Utf8, TrimUnicodeSpaceCutsWhiteSpaceOnlyAtTheEnds) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        // Valid input
        {"empty", "", ""},
        {"nothing to cut", "а б", "а б"},
        {"ASCII blanks and controls", " \t\r\n\v\f слово \t", "слово"},
        {"Unicode spaces", "\u2028\u00a0 а б \u205f\n", "а б"},
        {"inner spaces stay", "\u3000a\u2003\u00a0b\u3000", "a\u2003\u00a0b"},
        {"every space of the set",
         "\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029"
         "\u202f\u205f\u3000x",
         "x"},
        {"white space only", " \t ", ""},
        {"Unicode white space only", "\u00a0\u3000\u2028", ""},
        // Not white space, though it looks blank
        {"zero width space stays", "\u200bx\u200b", "\u200bx\u200b"},
        {"word joiner and BOM stay", "\u2060x\ufeff", "\u2060x\ufeff"},
        // Broken input: a stray byte is not white space and is kept as it is
        {"stray lead byte", " \xD0 ", "\xD0"},
        {"stray continuation byte", "\x80 x \xBF", "\x80 x \xBF"},
        {"cut sequence at the end", "x \xE2\x80", "x \xE2\x80"},
        {"overlong space is not a space", "\xC0\xA0x", "\xC0\xA0x"},
        {"overlong NBSP is not a space", "\xE0\x82\xA0x", "\xE0\x82\xA0x"},
        {"surrogate half", "\xED\xA0\x80 ", "\xED\xA0\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace corvanta

#pragma once
// UTF-8 checks shared by the readers, writers and everything that passes outside text on.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta {

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when none starts there.
// Overlong forms, surrogates and code points above U+10FFFF are not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The text with each broken sequence (its longest broken prefix, at least one byte) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `max_chars` characters (code points) of `s`, never a part of one; a byte that starts no
// valid sequence counts as one character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);
// The longest start of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes);

// `text` without Unicode white space (the characters of the White_Space property) at either end; a
// byte that starts no valid sequence is not white space and stays.
std::string trim_unicode_space(std::string_view text);

}  // namespace corvanta

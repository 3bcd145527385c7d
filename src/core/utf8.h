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

}  // namespace corvanta

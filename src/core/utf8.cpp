/*
 * Checks, repairs, cuts and trims UTF-8 text held in string views. One strict decoder, sequence,
 * decides what is valid; the public functions walk the text by the length it gives and differ in
 * how they treat a byte that starts nothing valid. No state is kept, and the returned prefixes are
 * views into the caller's bytes, so they last only as long as those do.
 */
#include "core/utf8.h"

#include <algorithm>

namespace corvanta {
namespace {

// The valid length at s[i], or 0 with `bad` set to the length of the longest broken prefix (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    // Past the end this yields 0x100, which is above every allowed byte range, so a truncated
    // sequence fails the same test as a wrong byte.
    auto b = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
    };
    const unsigned c0 = b(0);
    bad = 1;
    if (c0 < 0x80) return 1;
    std::size_t len = 0;
    // Only the second byte has a narrower range, set by the lead byte: E0 80 would be overlong, ED
    // A0 is the surrogate U+D800 and F4 90 would be U+110000.
    unsigned lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned x = b(k);
        if (x < (k == 1 ? lo : 0x80u) || x > (k == 1 ? hi : 0xBFu)) return 0;
        // Bytes accepted so far: for E2 82 41 this reaches 2 before 41 fails, so lossy_utf8 writes
        // one replacement and goes on at 41.
        bad = k + 1;
    }
    return len;
}

// The code point of the valid `len`-byte sequence at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    // Indexed by sequence length, so len must be 1 to 4. E2 82 AC gives 02, then 82, then U+20AC.
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    return i < s.size() ? sequence(s, i, bad) : 0;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 1;
        const std::size_t n = sequence(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t chars = 0; chars < max_chars && i < s.size(); ++chars)
        i += std::max<std::size_t>(1, utf8_sequence_length(s, i));
    return s.substr(0, i);
}

std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(s, i));
        // A character that would cross the limit is left out whole: with 4 bytes allowed, two
        // 3-byte characters give 3 bytes.
        if (i + n > max_bytes) break;
        i += n;
    }
    return s.substr(0, i);
}

std::string trim_unicode_space(std::string_view text) {
    // Keep the span from the first to the last code point that is not white space.
    std::size_t first = std::string_view::npos;
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        const std::size_t step = n ? n : 1;
        // The n == 0 test must come first, since decode needs a valid length.
        if (n == 0 || !is_unicode_space(decode(text, i, n))) {
            if (first == std::string_view::npos) first = i;
            last_end = i + step;
        }
        i += step;
    }
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, last_end - first));
}

}  // namespace corvanta

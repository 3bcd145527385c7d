/*
 * Turns values into JSON text by two routes: a recursive walk over an nlohmann::json tree, and a
 * chained Writer to which the caller hands keys and values in output order. Both send strings
 * through append_quoted and doubles through format_double, so escaping and number spelling agree.
 * The tree walk writes compact text, while Writer can also indent by two spaces per level. Writer
 * keeps its place in depth_, first_ and after_key_; inside an object each value needs a key()
 * before it, and each begin needs its matching end.
 */
#include "records/json_writer.h"

#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace corvanta::json {

// A finite value keeps a point or an exponent, so the reader takes it as Float again and not as an
// integer; NaN and infinities have no JSON form and become null. Decimal exponents from -5 to 15
// are written plainly: 1e15 gives 1000000000000000.0, but 1e16 stays 1e16.
std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return "null";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // Shortest digits d1.d2… and the exponent e: v = d1d2… × 10^k with kk = e + 1.
    std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    // to_chars writes no terminating NUL, so atoi gets a copy that has one; it accepts forms such
    // as +03.
    int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int kk = e + 1;
    const int k = kk - length;
    // 100 has digits 1, kk 3 and k 2, so two zeros are added: 100.0.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // 1234.5 has digits 12345 and kk 4, so the point goes after the fourth digit.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00012 has digits 12 and kk -3, so three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {


void dump_into(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Read as unsigned so that values above the i64 maximum survive.
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_float: out += format_double(v.get<double>()); break;
    case T::string: append_quoted(out, v.get_ref<const std::string&>()); break;
    // JSON has no binary type, so bytes become an array of numbers such as [1,255].
    case T::binary: {
        out.push_back('[');
        bool first = true;
        for (auto byte : v.get_binary()) {
            if (!first) out.push_back(',');
            first = false;
            out += std::to_string(static_cast<unsigned>(byte));
        }
        out.push_back(']');
        break;
    }
    case T::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out.push_back(',');
            first = false;
            dump_into(out, item);
        }
        out.push_back(']');
        break;
    }
    case T::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out.push_back(',');
            first = false;
            append_quoted(out, k);
            out.push_back(':');
            dump_into(out, item);
        }
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Unsigned, or bytes from 0x80 up could be negative and miss the UTF-8 branch.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence_length(s, i);
            // One replacement character stands for one bad byte, and scanning resumes at the next
            // byte, so a valid sequence after it is kept.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

std::string dump(const nlohmann::json& value) {
    std::string out;
    dump_into(out, value);
    return out;
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

// Runs before each value. After a key the separator is already written, so it just clears the
// flag; the root value gets neither comma nor line break.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0) {
        if (!first_) out_.push_back(',');
        if (pretty_) newline_indent();
    }
    first_ = false;
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    ++depth_;
    first_ = true;
    return *this;
}

Writer& Writer::end_object() {
    --depth_;
    // first_ is still set if nothing was written, which keeps an empty object as {} even when
    // indenting.
    if (!first_ && pretty_) newline_indent();
    out_.push_back('}');
    // The closed object now counts as an entry of its parent, so the next sibling gets a comma.
    first_ = false;
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    ++depth_;
    first_ = true;
    return *this;
}

Writer& Writer::end_array() {
    --depth_;
    if (!first_ && pretty_) newline_indent();
    out_.push_back(']');
    first_ = false;
    return *this;
}

// Writes the comma and indentation itself, then sets after_key_ so that before_value does not
// repeat them.
Writer& Writer::key(std::string_view k) {
    if (!first_) out_.push_back(',');
    if (pretty_) newline_indent();
    first_ = false;
    append_quoted(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view v) {
    before_value();
    append_quoted(out_, v);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::number(double v) {
    before_value();
    out_ += format_double(v);
    return *this;
}

Writer& Writer::number(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::number(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

// The text goes in unchecked and is not re-indented, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace corvanta::json

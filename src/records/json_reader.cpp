/*
 * Reads JSON into a tree of Node values and gives typed access to it with precise error messages.
 * Raw text goes through Parser, which records byte offsets in the nodes; an already parsed
 * nlohmann value goes through convert, which has no offsets to record. Reader then turns single
 * nodes into strings, numbers and lists, and on a mismatch builds the message from describe and
 * the texts of json_messages.h. It adds line and column only when it holds the source, which must
 * be the text the nodes were parsed from. Failures come back as Error values of kind Json.
 */
#include "records/json_reader.h"

#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "records/json_messages.h"
#include "records/json_writer.h"

namespace corvanta::json {
namespace {

// Bounds the recursion and so the stack: 128 nested containers are read, the 129th fails in Parser
// and is left empty by convert.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Recursive-descent parser over the whole text. Errors name the byte where reading stopped.
class Parser {
public:
    // Keeps a view, so the text must outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Node> document() {
        skip_ws();
        Node root;
        if (auto ok = value(root, 0); !ok) return std::unexpected(std::move(ok.error()));
        skip_ws();
        if (i_ < s_.size()) return std::unexpected(at_peek(msg::kTrailingCharacters));
        return root;
    }

private:
    // The offending byte's own column (or the end of the text).
    Error at_peek(std::string_view message) const {
        // line_column counts the bytes before an offset, hence the + 1: a bad byte at index 0 is
        // column 1. At the end of the text the offset stays at its size.
        std::size_t off = std::min(i_ + 1, s_.size());
        auto [line, col] = line_column(s_, off);
        return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                         std::to_string(col),
                     ErrorKind::Json);
    }
    Result<void> fail_peek(std::string_view message) const { return std::unexpected(at_peek(message)); }

    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }
    bool eof() const { return i_ >= s_.size(); }
    // No bounds check: callers test eof() first.
    char peek() const { return s_[i_]; }

    Result<void> value(Node& out, int depth) {
        if (eof()) return fail_peek(msg::kEofValue);
        // begin is the first byte of the value and end, set after success, one past its last;
        // Reader derives its positions from them. Blanks must already be skipped.
        out.begin = i_;
        char c = peek();
        Result<void> ok;
        switch (c) {
        case 'n': ok = ident("null"); out.kind = Node::Kind::Null; break;
        case 't': ok = ident("true"); out.kind = Node::Kind::Bool; out.boolean = true; break;
        case 'f': ok = ident("false"); out.kind = Node::Kind::Bool; out.boolean = false; break;
        case '"':
            out.kind = Node::Kind::String;
            ok = string(out.string);
            break;
        // depth counts the containers around a value including itself, so scalars do not add to
        // it.
        case '[': ok = array(out, depth + 1); break;
        case '{': ok = object(out, depth + 1); break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                ok = number(out);
            } else {
                return fail_peek(msg::kExpectedValue);
            }
        }
        if (!ok) return ok;
        out.end = i_;
        return {};
    }

    Result<void> ident(std::string_view word) {
        for (char w : word) {
            if (eof()) return fail_peek(msg::kEofValue);
            // Stops at the first wrong byte. "nullx" passes here and is refused by the caller,
            // which expects a comma, a bracket or the end.
            if (peek() != w) return fail_peek(msg::kExpectedIdent);
            ++i_;
        }
        return {};
    }

    // Checks the JSON grammar digit by digit while collecting the integer part, so whole numbers
    // that fit 64 bits stay exact. Fractions, exponents and larger integers are read again from
    // the literal as double.
    Result<void> number(Node& out) {
        const std::size_t start = i_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++i_;
        }
        if (eof()) return fail_peek(msg::kEofValue);
        if (peek() < '0' || peek() > '9') return fail_peek(msg::kInvalidNumber);
        std::uint64_t mag = 0;
        bool overflow = false;
        if (peek() == '0') {
            ++i_;
            // A leading zero must stand alone: "01" is refused, "0" and "0.5" are fine.
            if (!eof() && peek() >= '0' && peek() <= '9') return fail_peek(msg::kInvalidNumber);
        } else {
            while (!eof() && peek() >= '0' && peek() <= '9') {
                auto d = static_cast<std::uint64_t>(peek() - '0');
                // Tests before multiplying, since unsigned arithmetic would wrap silently. With
                // mag 1844674407370955161 the digit 5 still fits and 6 sets overflow; the
                // remaining digits are still scanned to find the literal's end.
                if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                else mag = mag * 10 + d;
                ++i_;
            }
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (eof()) return fail_peek(msg::kEofValue);
            if (peek() < '0' || peek() > '9') return fail_peek(msg::kInvalidNumber);
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        bool neg_exp = false;
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) {
                neg_exp = peek() == '-';
                ++i_;
            }
            if (eof()) return fail_peek(msg::kEofValue);
            if (peek() < '0' || peek() > '9') return fail_peek(msg::kInvalidNumber);
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        if (!is_float && !overflow) {
            if (!negative) {
                out.kind = Node::Kind::PosInt;
                out.pos_int = mag;
                return {};
            }
            // "-0" is the double -0.0: as an integer it would lose its sign, and an unsigned
            // field would call `0` out of range.
            constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
            // -9223372036854775808 still fits; one further goes on to double. The minimum is
            // written out because 2^63 has no positive signed 64-bit form that could be negated.
            if (mag != 0 && mag <= kMinMag) {
                out.kind = Node::Kind::NegInt;
                out.neg_int = mag == kMinMag ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(mag);
                return {};
            }
        }
        // Anything else is a double, like every other JSON reader of the service does.
        std::string_view lit = s_.substr(start, i_ - start);
        double v = 0.0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        // from_chars reports too large and too small alike and leaves v alone, so the literal is
        // read again as long double to tell them apart.
        if (ec == std::errc::result_out_of_range) {
            long double lv = 0.0L;
            auto [p2, ec2] = std::from_chars(lit.data(), lit.data() + lit.size(), lv);
            (void)p2;
            // If that range is exceeded too, the exponent's sign decides: 1e99999 is too big,
            // 1e-99999 becomes zero. With a wider long double, 1e400 is read and fails against the
            // largest double, while 1e-400 passes and is cast to zero.
            bool too_big = ec2 == std::errc::result_out_of_range
                               ? !neg_exp
                               : std::fabs(lv) > static_cast<long double>(std::numeric_limits<double>::max());
            if (too_big) {
                --i_;  // report at the number's last byte
                return fail_peek(msg::kNumberOutOfRange);
            }
            v = ec2 == std::errc::result_out_of_range ? (negative ? -0.0 : 0.0) : static_cast<double>(lv);
        } else if (ec != std::errc() || p != lit.data() + lit.size()) {
            return fail_peek(msg::kInvalidNumber);
        }
        out.kind = Node::Kind::Float;
        out.number = v;
        return {};
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Reads exactly four hex digits and leaves the cursor after them; "00e9" gives 14 * 16 + 9 =
    // 233.
    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return std::unexpected(at_peek(msg::kEofString));
            char c = peek();
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::unexpected(at_peek(msg::kInvalidEscape));
            v = v * 16 + d;
            ++i_;
        }
        return v;
    }

    // Expects the cursor on the opening quote and appends to out, so out must start empty. Used
    // for values and for object keys.
    Result<void> string(std::string& out) {
        ++i_;  // opening quote
        for (;;) {
            if (eof()) return fail_peek(msg::kEofString);
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return {};
            }
            // Control bytes must be written as escapes; a raw newline ends the read here. 0x7F is
            // allowed.
            if (c < 0x20) return fail_peek(msg::kControlCharacter);
            if (c == '\\') {
                ++i_;
                if (eof()) return fail_peek(msg::kEofString);
                char e = peek();
                // The cursor now stands where hex4 expects its digits; the default case steps back
                // to report the escape letter itself.
                ++i_;
                switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::unexpected(std::move(cp.error()));
                    std::uint32_t code = *cp;
                    if (code >= 0xDC00 && code <= 0xDFFF) {
                        // Back to the last hex digit, so that the error names a byte of the escape
                        // rather than the one after it.
                        --i_;
                        return fail_peek(msg::kLoneSurrogate);
                    }
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                            return fail_peek(msg::kUnexpectedEndOfHexEscape);
                        i_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(std::move(lo.error()));
                        if (*lo < 0xDC00 || *lo > 0xDFFF) {
                            --i_;
                            return fail_peek(msg::kLoneSurrogate);
                        }
                        // Joins ten bits from either half: D83D and DE00 give 0x10000 + 0xF400 +
                        // 0x200 = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    put_utf8(out, code);
                    break;
                }
                default:
                    --i_;
                    return fail_peek(msg::kInvalidEscape);
                }
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            // Bytes from 0x80 up are copied one whole sequence at a time; a length of 0 is treated
            // as malformed UTF-8.
            std::size_t n = utf8_sequence_length(s_, i_);
            if (n == 0) return fail_peek(msg::kInvalidUnicode);
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }

    Result<void> array(Node& out, int depth) {
        // Checked before the cursor moves, so the error points at the opening bracket that goes
        // too deep.
        if (depth > kMaxDepth) return fail_peek(msg::kRecursionLimit);
        out.kind = Node::Kind::Array;
        ++i_;
        skip_ws();
        if (eof()) return fail_peek(msg::kEofList);
        if (peek() == ']') {
            ++i_;
            return {};
        }
        for (;;) {
            Node item;
            if (auto ok = value(item, depth); !ok) return ok;
            out.items.push_back(std::move(item));
            skip_ws();
            if (eof()) return fail_peek(msg::kEofList);
            if (peek() == ']') {
                ++i_;
                return {};
            }
            if (peek() != ',') return fail_peek(msg::kExpectedListCommaOrEnd);
            ++i_;
            skip_ws();
            if (eof()) return fail_peek(msg::kEofValue);
            if (peek() == ']') return fail_peek(msg::kTrailingComma);
        }
    }

    // Members keep the order of the text, and a repeated key is stored again: keys are not
    // compared here.
    Result<void> object(Node& out, int depth) {
        if (depth > kMaxDepth) return fail_peek(msg::kRecursionLimit);
        out.kind = Node::Kind::Object;
        ++i_;
        skip_ws();
        if (eof()) return fail_peek(msg::kEofObject);
        if (peek() == '}') {
            ++i_;
            return {};
        }
        for (;;) {
            // There is a byte to look at on each pass: the end was ruled out before the loop and
            // again after the comma.
            if (peek() != '"') return fail_peek(msg::kKeyMustBeString);
            Member m;
            if (auto ok = string(m.key); !ok) return ok;
            // One past the closing quote, the position duplicate_field reports.
            m.key_end = i_;
            skip_ws();
            if (eof()) return fail_peek(msg::kEofObject);
            if (peek() != ':') return fail_peek(msg::kExpectedColon);
            ++i_;
            skip_ws();
            if (auto ok = value(m.value, depth); !ok) return ok;
            out.members.push_back(std::move(m));
            skip_ws();
            if (eof()) return fail_peek(msg::kEofObject);
            if (peek() == '}') {
                ++i_;
                return {};
            }
            if (peek() != ',') return fail_peek(msg::kExpectedObjectCommaOrEnd);
            ++i_;
            skip_ws();
            if (eof()) return fail_peek(msg::kEofValue);
            if (peek() == '}') return fail_peek(msg::kTrailingComma);
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Mirrors Parser's node kinds for a ready-made value. Offsets stay at their defaults, since there
// is no text to point into.
void convert(const nlohmann::json& v, Node& out, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
    // A discarded value, nlohmann's mark of a failed parse, reads as null.
    case T::discarded: out.kind = Node::Kind::Null; break;
    case T::boolean:
        out.kind = Node::Kind::Bool;
        out.boolean = v.get<bool>();
        break;
    case T::number_unsigned:
        out.kind = Node::Kind::PosInt;
        out.pos_int = v.get<std::uint64_t>();
        break;
    case T::number_integer: {
        auto i = v.get<std::int64_t>();
        // nlohmann may hold a non-negative number as signed; making it PosInt gives it the same
        // kind as parsed text, which u32 and u64 require.
        if (i >= 0) {
            out.kind = Node::Kind::PosInt;
            out.pos_int = static_cast<std::uint64_t>(i);
        } else {
            out.kind = Node::Kind::NegInt;
            out.neg_int = i;
        }
        break;
    }
    case T::number_float:
        out.kind = Node::Kind::Float;
        out.number = v.get<double>();
        break;
    case T::string:
        out.kind = Node::Kind::String;
        out.string = v.get_ref<const std::string&>();
        break;
    case T::array:
    case T::binary:
        out.kind = Node::Kind::Array;
        if (v.is_binary()) {
            for (auto byte : v.get_binary()) {
                Node b;
                b.kind = Node::Kind::PosInt;
                b.pos_int = byte;
                out.items.push_back(std::move(b));
            }
            break;
        }
        if (depth >= kMaxDepth) break;  // deeper than any record; kept as an empty array
        out.items.reserve(v.size());
        for (const auto& item : v) {
            Node n;
            convert(item, n, depth + 1);
            out.items.push_back(std::move(n));
        }
        break;
    case T::object:
        out.kind = Node::Kind::Object;
        if (depth >= kMaxDepth) break;
        // nlohmann::json keeps objects as a sorted map, so members come in key order and without
        // duplicates.
        for (const auto& [k, item] : v.items()) {
            Member m;
            m.key = k;
            convert(item, m.value, depth + 1);
            out.members.push_back(std::move(m));
        }
        break;
    }
}

// The found string as a quoted, escaped text for messages.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                out += "}";
            } else {
                out.push_back(ch);
            }
        }
    }
    out += "\"";
    return out;
}

}  // namespace

Result<Node> parse(std::string_view text) { return Parser(text).document(); }

Node from_value(const nlohmann::json& value) {
    Node n;
    convert(value, n, 0);
    return n;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return {line, offset - line_start};
}

std::string describe(const Node& n) {
    switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::PosInt: return "integer `" + std::to_string(n.pos_int) + "`";
    case Node::Kind::NegInt: return "integer `" + std::to_string(n.neg_int) + "`";
    case Node::Kind::Float: return "floating point `" + format_double(n.number) + "`";
    case Node::Kind::String: return "string " + debug_string(n.string);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return "value";
}

Error Reader::error(std::string message, std::size_t offset) const {
    // Without source text, or for a node with no offset, the message stands alone.
    if (has_source_ && offset != kNoPos) {
        auto [line, col] = line_column(source_, offset);
        message += " at line " + std::to_string(line) + " column " + std::to_string(col);
    }
    return Error(std::move(message), ErrorKind::Json);
}

Error Reader::invalid_type(const Node& found, std::string_view expected) const {
    // A scalar is reported after it, a sequence or map where it opens.
    bool container = found.kind == Node::Kind::Array || found.kind == Node::Kind::Object;
    // For the text [1] the column is thus 0, for 12 it is 2.
    return error(msg::invalid_type(describe(found), expected), container ? found.begin : found.end);
}

Error Reader::invalid_value(const Node& found, std::string_view expected) const {
    return error(msg::invalid_value(describe(found), expected), found.end);
}

Error Reader::missing_field(std::string_view name, const Node& object) const {
    // The end of the object is the first place where the field is known to be absent.
    return error(msg::missing_field(name), object.end);
}

Error Reader::duplicate_field(const Member& m) const { return error(msg::duplicate_field(m.key), m.key_end); }

Error Reader::invalid_length(std::size_t len, std::string_view expected, const Node& array) const {
    return error(msg::invalid_length(len, expected), array.end);
}

// The array must hold more than `fields` elements, since items[fields] is read. With source text
// the first extra element is reported as trailing characters at its first byte; without it the
// message gives the whole length.
Error Reader::too_many_elements(const Node& array, std::size_t fields) const {
    if (has_source_) {
        const Node& extra = array.items[fields];
        return error(std::string(msg::kTrailingCharacters),
                     extra.begin == kNoPos ? kNoPos : std::min(extra.begin + 1, source_.size()));
    }
    return error(msg::invalid_length(array.items.size(), msg::kFewerElements), kNoPos);
}

// Exact, case-sensitive match in list order; the result indexes the span, and no match is not an
// error here.
std::optional<std::size_t> Reader::field_index(std::span<const std::string_view> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return i;
    return std::nullopt;
}

Result<std::string> Reader::string(const Node& n) const {
    if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, msg::kExpString));
    return n.string;
}

Result<std::optional<std::string>> Reader::optional_string(const Node& n) const {
    if (n.kind == Node::Kind::Null) return std::optional<std::string>{};
    if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, msg::kExpString));
    return std::optional<std::string>(n.string);
}

Result<bool> Reader::boolean(const Node& n) const {
    if (n.kind != Node::Kind::Bool) return std::unexpected(invalid_type(n, msg::kExpBoolean));
    return n.boolean;
}

// Integers are accepted too; beyond 2^53 they may be rounded, so 9007199254740993 becomes
// 9007199254740992.
Result<double> Reader::f64(const Node& n) const {
    switch (n.kind) {
    case Node::Kind::PosInt: return static_cast<double>(n.pos_int);
    case Node::Kind::NegInt: return static_cast<double>(n.neg_int);
    case Node::Kind::Float: return n.number;
    default: return std::unexpected(invalid_type(n, msg::kExpF64));
    }
}

// An integer out of range is an invalid value, a non-integer kind an invalid type. Thus -1 gives
// the first, and 1.0 the second, because it was read as Float; nothing is rounded.
Result<std::uint32_t> Reader::u32(const Node& n) const {
    if (n.kind == Node::Kind::PosInt) {
        if (n.pos_int > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(invalid_value(n, msg::kExpU32));
        return static_cast<std::uint32_t>(n.pos_int);
    }
    if (n.kind == Node::Kind::NegInt) return std::unexpected(invalid_value(n, msg::kExpU32));
    return std::unexpected(invalid_type(n, msg::kExpU32));
}

Result<std::uint64_t> Reader::u64(const Node& n) const {
    if (n.kind == Node::Kind::PosInt) return n.pos_int;
    if (n.kind == Node::Kind::NegInt) return std::unexpected(invalid_value(n, msg::kExpU64));
    return std::unexpected(invalid_type(n, msg::kExpU64));
}

// Covers the whole signed range: a PosInt of 9223372036854775808 is one too many and is an invalid
// value.
Result<std::int64_t> Reader::i64(const Node& n) const {
    if (n.kind == Node::Kind::NegInt) return n.neg_int;
    if (n.kind == Node::Kind::PosInt) {
        if (n.pos_int > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(n, msg::kExpI64));
        return static_cast<std::int64_t>(n.pos_int);
    }
    return std::unexpected(invalid_type(n, msg::kExpI64));
}

// The first element that is not a string ends the read with its error; no partial list is
// returned.
Result<std::vector<std::string>> Reader::strings(const Node& n) const {
    if (n.kind != Node::Kind::Array) return std::unexpected(invalid_type(n, msg::kExpSequence));
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        auto s = string(item);
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace corvanta::json

/*
 * Reads a command's JSON arguments as typed values, or gives a text that says which key of which
 * command was wrong and why. Each getter looks its key up with find, checks the JSON type without
 * converting between kinds, and reports a failure through bad. Getters of required values refuse
 * an absent key, while the optional ones take an absent key and an explicit null alike as no
 * value.
 */
#include "main/command_args.h"

#include <format>
#include <limits>

namespace corvanta::shell {
namespace {

using json = nlohmann::json;

// Compact, on one line. Invalid UTF-8 is replaced instead of throwing, so building an error text
// cannot fail on a badly encoded string.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// How a value that a kind refuses is named in the decoder's reason.
std::string describe(const json& v) {
    // Scalars are shown with their value, a string in its JSON quotes; arrays and objects only by
    // kind, which keeps the text short however large they are.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return std::format("integer `{}`", dump(v));
        case json::value_t::number_float: return std::format("floating point `{}`", dump(v));
        case json::value_t::string: return std::format("string {}", dump(v));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// For example, true where an i64 is wanted gives "invalid type: boolean `true`, expected i64".
std::string wrong_type(const json& v, std::string_view expected) {
    return std::format("invalid type: {}, expected {}", describe(v), expected);
}

// Integers only as the JSON reader holds them: 1.0 is a floating point number, not an integer.
std::expected<std::int64_t, std::string> to_i64(const json& v) {
    // Unsigned goes first because is_number_integer() is true for it as well. Without this branch
    // 9223372036854775808, one above the i64 maximum, would turn negative instead of being
    // refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(wrong_type(v, "i64"));
}

std::expected<std::uint32_t, std::string> to_u32(const json& v) {
    if (!v.is_number_integer()) return std::unexpected(wrong_type(v, "u32"));
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(std::format("invalid value: integer `{}`, expected u32", u));
        return static_cast<std::uint32_t>(u);
    }
    // A signed value can still be in range, as when the JSON was built from a C++ int, so both
    // ends are checked: -1 is refused, 7 passes.
    auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::unexpected(std::format("invalid value: integer `{}`, expected u32", i));
    return static_cast<std::uint32_t>(i);
}

}  // namespace

// The text names the key before the command, the reverse of the parameter order.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return std::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Args::Got<std::string> Args::str(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    // An explicit null counts as present, so it is refused here as a wrong type and not as a
    // missing key.
    if (!v->is_string()) return bad(key, wrong_type(*v, "a string"));
    return v->get<std::string>();
}

Args::Got<std::optional<std::string>> Args::opt_str(std::string_view key) const {
    const json* v = find(key);
    // Returning nullopt is a success that holds no value; a present value of another type is still
    // an error.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return bad(key, wrong_type(*v, "a string"));
    return v->get<std::string>();
}

Args::Got<bool> Args::boolean(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return bad(key, wrong_type(*v, "a boolean"));
    return v->get<bool>();
}

Args::Got<std::uint32_t> Args::u32(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    auto n = to_u32(*v);
    if (!n) return bad(key, n.error());
    return *n;
}

Args::Got<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto n = to_u32(*v);
    if (!n) return bad(key, n.error());
    return *n;
}

Args::Got<std::int64_t> Args::i64(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    auto n = to_i64(*v);
    if (!n) return bad(key, n.error());
    return *n;
}

Args::Got<std::vector<std::int64_t>> Args::i64_list(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    // A single value is not taken as a list of one; an empty array gives an empty list.
    if (!v->is_array()) return bad(key, wrong_type(*v, "a sequence"));
    std::vector<std::int64_t> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        auto n = to_i64(e);
        // One bad element refuses the whole list. The reason shows the element but not its
        // position: [1, 2.5] gives "invalid type: floating point `2.5`, expected i64".
        if (!n) return bad(key, n.error());
        out.push_back(*n);
    }
    return out;
}

Args::Got<settings::Settings> Args::settings_record(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    // The record's decoder makes its own checks; its whole error chain becomes the reason.
    auto s = settings::settings_from_value(*v);
    if (!s) return bad(key, s.error().chain());
    return *s;
}

const json* Args::find(std::string_view key) const {
    // Arguments that are not an object act as if they had no keys: required getters report a
    // missing key, optional ones give none. The pointer returned below leads into args_ and is
    // good only while that lives unchanged.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

// Goes through bad, so the text names key and command twice: key `k` of command `c` gives "invalid
// args `k` for command `c`: command c missing required key k".
std::unexpected<std::string> Args::missing(std::string_view key) const {
    return bad(key, std::format("command {} missing required key {}", command_, key));
}

// Returns a bare unexpected, which converts to the result type of whichever getter returns it.
std::unexpected<std::string> Args::bad(std::string_view key, std::string_view reason) const {
    return std::unexpected(invalid_args(command_, key, reason));
}

}  // namespace corvanta::shell

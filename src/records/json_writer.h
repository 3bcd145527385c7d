#pragma once
// JSON text in the program's written forms: compact, or pretty with two-space indentation, keys in
// the order they are written (records keep their field order). Thread-safe: no shared state.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvanta::json {

// The shortest decimal that reads back as the same double, always with a fraction or an exponent:
// 2.0, 0.25, 1e16, 1.5e-7. Non-finite values give "null".
std::string format_double(double v);

// `s` as a JSON string: quotation mark, backslash and control characters escaped, everything else
// as itself. Bytes that are not valid UTF-8 become U+FFFD so the text always reads back.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// An already parsed value as compact text; object keys come out in byte order (nlohmann keeps them
// sorted), doubles as format_double writes them. Never throws, also on invalid UTF-8.
std::string dump(const nlohmann::json& value);

// Builds one object (or array) text member by member, compact or pretty.
// Pretty: one member per line, indented by two spaces per level, "key": value, arrays with one
// element per line; no line break after the closing brace.
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view v);
    Writer& null();
    Writer& boolean(bool v);
    Writer& number(double v);
    Writer& number(std::uint64_t v);
    Writer& number(std::int64_t v);
    // A value already in JSON form (e.g. a stage name from write_stage).
    Writer& raw(std::string_view json);

    const std::string& text() const& noexcept { return out_; }
    std::string text() && noexcept { return std::move(out_); }

private:
    void before_value();
    void newline_indent();

    std::string out_;
    bool pretty_;
    int depth_ = 0;
    bool first_ = true;       // no member yet at the current level
    bool after_key_ = false;  // the next value follows a key on the same line
};

}  // namespace corvanta::json

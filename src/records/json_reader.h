#pragma once
// Strict reading of JSON records, shared by every record of the program and by the service client.
//
// A text is first parsed into a `Node` tree that keeps every member of an object in document order
// (duplicates included) and the byte offsets of each value, so record readers can report duplicate
// keys and say where a fault is ("… at line L column C"). The same readers also take a value the
// client already parsed with nlohmann::json (`from_json_value`); such messages carry no position and
// cannot see duplicate keys, which nlohmann already merged.
//
// Entry points for any record type T with a `RecordTraits<T>` specialisation:
//   from_json_text<T>(text)   whole text: one value, then only blanks, tabs, CR and LF
//   from_json_value<T>(json)  an already parsed value
// Read from values: Me (GET /me), the Chat list (GET /me/chats) and the save_settings argument;
// everything else (record files, file lines, Tokens from the raw reply body) from text.
// Objects assembled key by key go out through json::dump (records/json_writer.h).
//
// A new record reader is a `RecordTraits<T>::read(const Node&, const Reader&)` built from
// `Reader::read_struct` and the typed field readers below; see records/account.cpp for examples.
// Thread-safe: all functions are pure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace corvanta::json {

inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

struct Member;

// One parsed JSON value. Numbers follow the usual split: an integer literal that fits u64 is PosInt,
// a negative one that fits i64 is NegInt, anything else (fraction, exponent, too large) is Float.
struct Node {
    enum class Kind : std::uint8_t { Null, Bool, PosInt, NegInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t pos_int = 0;
    std::int64_t neg_int = 0;
    double number = 0.0;
    std::string string;           // String: decoded UTF-8
    std::vector<Node> items;      // Array
    std::vector<Member> members;  // Object: document order, duplicate keys kept
    std::size_t begin = kNoPos;   // offset of the value's first byte in the text
    std::size_t end = kNoPos;     // offset just past its last byte
};

struct Member {
    std::string key;
    std::size_t key_end = kNoPos;  // offset just past the key's closing quote
    Node value;
};

// Parses one whole text: a single value followed only by blanks, tabs, CR and LF. Strings must be
// valid UTF-8. Nesting deeper than 128 levels is refused. Errors are kind Json, with position.
Result<Node> parse(std::string_view text);

// The same tree from a value parsed elsewhere; offsets stay kNoPos.
Node from_value(const nlohmann::json& value);

// "line L column C" of a byte offset: lines count from 1, the column is the number of bytes of
// that line up to the offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// How a found value is named in a type message: "string \"x\"", "integer `5`", "map", ...
std::string describe(const Node& node);

// The context of one reading: the source text (empty when reading from a value).
class Reader {
public:
    Reader() = default;
    explicit Reader(std::string_view source) : source_(source), has_source_(true) {}

    // `message` with " at line L column C" appended when there is a source and an offset.
    Error error(std::string message, std::size_t offset) const;
    // "invalid type: <found>, expected <expected>", placed where the found value is reported.
    Error invalid_type(const Node& found, std::string_view expected) const;
    Error invalid_value(const Node& found, std::string_view expected) const;

    // Typed field readers; each names its expectation ("a string", "a boolean", "f64", "u32",
    // "u64", "i64", "a sequence") in the type message.
    Result<std::string> string(const Node& n) const;
    Result<std::optional<std::string>> optional_string(const Node& n) const;  // null reads as none
    Result<bool> boolean(const Node& n) const;
    Result<double> f64(const Node& n) const;
    Result<std::uint32_t> u32(const Node& n) const;
    Result<std::uint64_t> u64(const Node& n) const;
    Result<std::int64_t> i64(const Node& n) const;
    Result<std::vector<std::string>> strings(const Node& n) const;

    // A record read by field name (object) or by field order (array).
    struct StructShape {
        std::string_view name;                    // "Meta": messages say "struct Meta"
        std::span<const std::string_view> fields;  // in field order
        std::span<const bool> required;           // per field: missing from an object is an error
        std::size_t min_elements;                 // fewest elements of the array form
    };
    // Calls `field(index, value)` for each known member (object form, unknown keys skipped,
    // duplicates refused) or each element (array form); afterwards reports the first missing
    // required field. `field` returns Result<void>; its error stops the reading.
    template <class F>
    Result<void> read_struct(const Node& n, const StructShape& shape, F&& field) const;

    // Index of `key` among `fields`, or none.
    static std::optional<std::size_t> field_index(std::span<const std::string_view> fields,
                                                  std::string_view key);

    bool has_source() const noexcept { return has_source_; }

private:
    Error missing_field(std::string_view name, const Node& object) const;
    Error duplicate_field(const Member& m) const;
    Error invalid_length(std::size_t len, std::string_view expected, const Node& array) const;
    Error too_many_elements(const Node& array, std::size_t fields) const;

    std::string_view source_;
    bool has_source_ = false;
};

// Specialise for each record: static Result<T> read(const Node&, const Reader&).
template <class T>
struct RecordTraits;

template <class T>
Result<T> from_json_text(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::unexpected(std::move(node.error()));
    Reader reader(text);
    return RecordTraits<T>::read(*node, reader);
}

template <class T>
Result<T> from_json_value(const nlohmann::json& value) {
    Node node = from_value(value);
    Reader reader;
    return RecordTraits<T>::read(node, reader);
}

// A list of records from a JSON array ("a sequence"); the first element that fails fails the list.
template <class T>
struct RecordTraits<std::vector<T>> {
    static Result<std::vector<T>> read(const Node& n, const Reader& r) {
        if (n.kind != Node::Kind::Array) return std::unexpected(r.invalid_type(n, "a sequence"));
        std::vector<T> out;
        out.reserve(n.items.size());
        for (const Node& item : n.items) {
            auto v = RecordTraits<T>::read(item, r);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
};

// ---- implementation of the template ----

template <class F>
Result<void> Reader::read_struct(const Node& n, const StructShape& shape, F&& field) const {
    const std::size_t count = shape.fields.size();
    if (n.kind == Node::Kind::Object) {
        std::vector<bool> seen(count, false);
        for (const Member& m : n.members) {
            auto idx = field_index(shape.fields, m.key);
            if (!idx) continue;
            if (seen[*idx]) return std::unexpected(duplicate_field(m));
            seen[*idx] = true;
            if (auto ok = field(*idx, m.value); !ok) return ok;
        }
        for (std::size_t i = 0; i < count; ++i)
            if (!seen[i] && shape.required[i]) return std::unexpected(missing_field(shape.fields[i], n));
        return {};
    }
    if (n.kind == Node::Kind::Array) {
        const std::size_t have = n.items.size();
        for (std::size_t i = 0; i < have && i < count; ++i)
            if (auto ok = field(i, n.items[i]); !ok) return ok;
        if (have < shape.min_elements) {
            std::string expected = "struct " + std::string(shape.name) + " with " + std::to_string(count) +
                                   (count == 1 ? " element" : " elements");
            return std::unexpected(invalid_length(have, expected, n));
        }
        if (have > count) return std::unexpected(too_many_elements(n, count));
        return {};
    }
    return std::unexpected(invalid_type(n, "struct " + std::string(shape.name)));
}

}  // namespace corvanta::json

/*
 * Supplies the wording of JSON and date-time reading errors as constants and small builders. The
 * parser in json_reader.cpp uses the syntax texts as they are, its Reader joins a description of
 * the found value with one of the expectation texts, and the date-time parser in datetime.cpp
 * returns a kDt text as the whole message. The constants are views of literals, so they can be
 * passed around without a copy.
 */
#pragma once
// The texts of every reading failure, in one place. Positions are appended by json::Reader.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::json::msg {

// Syntax.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
// For an end after an element, as in "[1"; after a comma, as in "[1,", the parser reports
// kEofValue instead.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Expectations named in type and value messages.
inline constexpr std::string_view kExpString = "a string";
inline constexpr std::string_view kExpBoolean = "a boolean";
inline constexpr std::string_view kExpF64 = "f64";
// The integer names serve both errors: u32 with -1 is an invalid value, with 1.5 an invalid type.
inline constexpr std::string_view kExpU32 = "u32";
inline constexpr std::string_view kExpU64 = "u64";
inline constexpr std::string_view kExpI64 = "i64";
inline constexpr std::string_view kExpSequence = "a sequence";
inline constexpr std::string_view kExpPair = "an array of length 2";
inline constexpr std::string_view kExpDateTime = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view kExpUnit = "unit";
// Fills the expectation of invalid_length: three elements give "invalid length 3, expected fewer
// elements in array".
inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kStageVariants = "one of `recording`, `recorded`, `transcribed`, `uploaded`";

// Date-time texts.
inline constexpr std::string_view kDtInvalid = "input contains invalid characters";
inline constexpr std::string_view kDtTooShort = "premature end of input";
inline constexpr std::string_view kDtTooLong = "trailing input";
inline constexpr std::string_view kDtOutOfRange = "input is out of range";
inline constexpr std::string_view kDtImpossible = "no possible date and time matching input";
inline constexpr std::string_view kDtNotEnough = "input is not enough for unique date and time";

inline std::string missing_field(std::string_view f) { return "missing field `" + std::string(f) + "`"; }
inline std::string duplicate_field(std::string_view f) { return "duplicate field `" + std::string(f) + "`"; }
// found is a phrase such as describe builds, kind included: the string "x" against u32 gives:
// invalid type: string "x", expected u32.
inline std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
// For a value of a fitting kind but outside the range, such as integer `-1` where u32 is expected.
inline std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
inline std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
inline std::string unknown_variant(std::string_view name, std::string_view expected) {
    return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

}  // namespace corvanta::json::msg

// Reading faults of every record and the exact message, position included.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "records/account.h"
#include "records/json_writer.h"
#include "records/recording.h"
#include "settings/settings.h"

namespace corvanta {
namespace {

using Reader = std::function<Result<void>(std::string_view)>;

// Readers return results of different types. The lambda drops the value and keeps the error, so
// one table can hold them all under the single Reader signature. The callable is captured by
// value, so the wrapper does not depend on the argument's lifetime.
template <class F>
Reader discard(F f) {
    return [f](std::string_view t) -> Result<void> {
        auto r = f(t);
        if (!r) return std::unexpected(r.error());
        return {};
    };
}

const Reader kMeta = discard(records::meta_from_json);
const Reader kState = discard(records::state_from_json);
const Reader kSegment = discard(records::segment_from_json);
const Reader kMark = discard(records::speaker_mark_from_json);
const Reader kSnap = discard(records::snap_from_json);
const Reader kTokens = discard(records::tokens_from_json);
const Reader kSettings = discard(settings::settings_from_text);

// The quotes are part of the constant because it is pasted into JSON text as a finished value. It
// takes 22 bytes, and the expected columns below depend on that.
constexpr const char* kT = R"("2024-05-01T10:00:00Z")";

// Takes raw JSON fragments, so a caller can pass a string, number, null or object but must bring
// its own quotes. The text before started is 30 bytes, so that value begins at column 31; with the
// default 22-byte date-time, stage begins at column 117. The 10 bytes of "Uploaded" with its
// quotes thus end at 126. Renaming or reordering a key here shifts the columns expected in the
// table.
std::string meta_with(std::string stage, std::string started = kT) {
    return R"({"client_id":"c","started_at":)" + started + R"(,"stopped_at":)" + kT +
           R"(,"has_system":false,"stage":)" + stage + "}";
}

// Also pastes raw fragments. The offsets value begins at column 12; with [0,0] there, next_seq
// begins at 29, and after a one-digit next_seq, marks_sent begins at 44. So 4294967296 ends at 38
// and -1 at 45. The first field of State is left out, which the object form allows and the array
// form does not.
std::string state_with(std::string offsets, std::string next_seq = "0", std::string marks = "0") {
    return R"({"offsets":)" + offsets + R"(,"next_seq":)" + next_seq + R"(,"marks_sent":)" + marks +
           R"(,"finished":false})";
}

// One row of the table: read is run on text and the outcome is compared with want; name just
// labels a failure.
struct Case {
    std::string name;
    Reader read;
    std::string text;
    std::string want;  // empty: reads
};

// Object and array forms follow different rules: a mark object may carry unknown keys, while an
// array needs its positions filled and takes no extra element. Unsigned fields refuse a fraction,
// an exponent and minus zero as floating point, and an integer above 18446744073709551615 turns
// into floating point too. Double fields accept plain integers.
TEST(ReadMessages, FaultsNameTheFieldAndWhere) {
    // The column shows how far the reader had got. A date given as 20240501 starts at 31 and is
    // reported at its last digit, 38. A duplicate is found at the end of the second key, before
    // its value is read, hence 24. A missing field shows up at the closing brace or bracket of the
    // record. An object in the place of offsets is refused before its brace is taken, so the
    // column is 11, one before the value.
    const std::vector<Case> cases = {
        // Stage names and forms.
        {"capitalised stage", kMeta, meta_with(R"("Uploaded")"),
         "unknown variant `Uploaded`, expected one of `recording`, `recorded`, `transcribed`, `uploaded` "
         "at line 1 column 126"},
        {"stage as tagged object", kMeta, meta_with(R"({"recorded":null})"), ""},
        {"stage object with unknown name", kMeta, meta_with(R"({"done":null})"),
         "unknown variant `done`, expected one of `recording`, `recorded`, `transcribed`, `uploaded` "
         "at line 1 column 123"},
        {"stage as number", kMeta, meta_with("3"), "expected value at line 1 column 117"},
        {"stage as null", kMeta, meta_with("null"), "expected value at line 1 column 117"},
        // Date-times.
        {"no offset", kMeta, meta_with(R"("recorded")", R"("2024-05-01T10:00:00")"),
         "premature end of input at line 1 column 51"},
        {"garbage date", kMeta, meta_with(R"("recorded")", R"("2024-05-0xT10:00:00Z")"),
         "input contains invalid characters at line 1 column 52"},
        {"text after offset", kMeta, meta_with(R"("recorded")", R"("2024-05-01T10:00:00Z x")"),
         "trailing input at line 1 column 54"},
        {"month 13", kMeta, meta_with(R"("recorded")", R"("2024-13-01T10:00:00Z")"),
         "input is out of range at line 1 column 52"},
        {"offset of 24 hours", kMeta, meta_with(R"("recorded")", R"("2024-05-01T10:00:00+24:00")"),
         "input is out of range at line 1 column 57"},
        {"30 February", kMeta, meta_with(R"("recorded")", R"("2024-02-30T10:00:00Z")"),
         "no possible date and time matching input at line 1 column 52"},
        {"date as number", kMeta, meta_with(R"("recorded")", "20240501"),
         "invalid type: integer `20240501`, expected an RFC 3339 formatted date and time string "
         "at line 1 column 38"},
        // Fields in the object form.
        {"empty object", kMeta, "{}", "missing field `client_id` at line 1 column 2"},
        {"missing required after optional", kMeta,
         R"({"client_id":"c","title":null,"started_at":"2024-05-01T10:00:00Z"})",
         "missing field `stopped_at` at line 1 column 66"},
        {"title of wrong kind", kMeta, R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"boolean as string", kMeta, R"({"has_system":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 20"},
        {"record as string", kMeta, R"("meta")", "invalid type: string \"meta\", expected struct Meta at line 1 column 6"},
        {"record as number", kState, "7", "invalid type: integer `7`, expected struct State at line 1 column 1"},
        {"duplicate with equal values", kState, R"({"next_seq":1,"next_seq":1})",
         "duplicate field `next_seq` at line 1 column 24"},
        {"duplicate unknown keys are fine", kMark, R"({"x":1,"x":2,"t":1.5,"name":"a"})", ""},
        {"keys are case-sensitive", kMark, R"({"T":1,"name":"a"})", "missing field `t` at line 1 column 18"},
        {"mark with a further key", kMark, R"({"t":0,"name":"a","color":[1,{"z":null}]})", ""},
        {"mark without t", kMark, R"({"name":"a"})", "missing field `t` at line 1 column 12"},
        // Numbers.
        {"next_seq at u32 max", kState, state_with("[0,0]", "4294967295"), ""},
        {"next_seq over u32", kState, state_with("[0,0]", "4294967296"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
        {"negative marks_sent", kState, state_with("[0,0]", "0", "-1"),
         "invalid value: integer `-1`, expected u64 at line 1 column 45"},
        {"fraction for u64", kState, state_with("[0,0]", "0", "1.5"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
        {"exponent for u32", kState, state_with("[0,0]", "1e2"),
         "invalid type: floating point `100.0`, expected u32 at line 1 column 31"},
        {"u64 max reads", kState, state_with("[18446744073709551615,0]"), ""},
        {"above u64", kState, state_with("[18446744073709551616,0]"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 32"},
        {"three offsets", kState, state_with("[1,2,3]"), "trailing characters at line 1 column 17"},
        {"one offset", kState, state_with("[1]"), "invalid length 1, expected an array of length 2 at line 1 column 14"},
        {"offsets as object", kState, state_with("{}"),
         "invalid type: map, expected an array of length 2 at line 1 column 11"},
        {"minus zero for u32", kState, state_with("[0,0]", "-0"),
         "invalid type: floating point `-0.0`, expected u32 at line 1 column 30"},
        {"minus zero for u64", kState, state_with("[-0,0]"),
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
        {"integers are doubles", kSegment, R"({"speaker":"a","start":2,"end":-3,"text":""})", ""},
        {"start as string", kSegment, R"({"speaker":"a","start":"1","end":2,"text":""})",
         "invalid type: string \"1\", expected f64 at line 1 column 26"},
        // Array form.
        {"state as array", kState, R"([null,[1,2],3,4,true])", ""},
        {"state array too short", kState, R"([null,[1,2],3])",
         "invalid length 3, expected struct State with 5 elements at line 1 column 14"},
        {"state array too long", kState, R"([null,[1,2],3,4,true,"x"])", "trailing characters at line 1 column 22"},
        {"optional fields must be present in arrays", kMark, "[1.0]",
         "invalid length 1, expected struct SpeakerMark with 2 elements at line 1 column 5"},
        {"empty snap array", kSnap, "[]", "invalid length 0, expected struct Snap with 1 element at line 1 column 2"},
        {"empty names", kSnap, R"({"names":[]})", ""},
        {"names of wrong kind", kSnap, R"({"names":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 12"},
        {"a name of wrong kind", kSnap, R"({"names":["a",null]})",
         "invalid type: null, expected a string at line 1 column 18"},
        // Whole text.
        {"blank lines after value", kTokens, "{\"access_token\":\"a\",\"refresh_token\":\"b\"}\r\n\t \n", ""},
        {"second value after", kTokens, R"({"access_token":"a","refresh_token":"b"} {})",
         "trailing characters at line 1 column 42"},
        {"position on a later line", kSettings, "{\n  \"server_url\": \"a\",\n  \"keep_audio\": \"yes\"\n}",
         "invalid type: string \"yes\", expected a boolean at line 3 column 21"},
        {"syntax: unterminated", kTokens, "{\"access_token\":\"a", "EOF while parsing a string at line 1 column 18"},
        {"syntax: trailing comma", kTokens, "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"syntax: empty text", kTokens, "", "EOF while parsing a value at line 1 column 0"},
        {"syntax: not UTF-8", kSettings, "{\"server_url\":\"\xff\"}", "invalid unicode code point at line 1 column 16"},
        {"syntax: bare word", kSettings, "nul", "EOF while parsing a value at line 1 column 3"},
    };
    for (const Case& c : cases) {
        auto r = c.read(c.text);
        if (c.want.empty()) {
            // The conditional yields a blank text after a successful read, when there is no error
            // to ask for a message.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
        } else {
            // ASSERT ends the whole test at the first row that reads against expectation, because
            // the two checks below need an error to look at. Those are EXPECTs, so a wrong message
            // does not hide the rows after it.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
            // Syntax faults, wrong types and missing fields share this one kind, so a caller can
            // tell them from file faults without looking at the text.
            EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name;
        }
    }
}

// A bare -0 looks like an integer, and an integer has no minus zero, so the double field must not
// be filled by way of one.
TEST(ReadMessages, MinusZeroKeepsItsSign) {
    for (const char* t : {"-0", "-0.0", "-0e5"}) {
        auto m = records::speaker_mark_from_json(std::string(R"({"t":)") + t + R"(,"name":""})");
        ASSERT_TRUE(m) << t;
        // In floating point -0.0 equals 0.0, so a plain comparison would miss a lost sign; signbit
        // looks at the sign itself.
        EXPECT_TRUE(std::signbit(m->t)) << t;
        // The writer gives one spelling for the three that were read.
        EXPECT_EQ(json::format_double(m->t), "-0.0") << t;
    }
}

TEST(ReadMessages, PositionsCountBytesOfMultibyteText) {
    // Cyrillic letters are two bytes each; columns count bytes.
    auto r = settings::settings_from_text("{\"user_name\":\"Яя\",\"keep_audio\":1}");
    ASSERT_FALSE(r);
    // The two letters fill bytes 15 to 18, which puts the value 1 at byte 34. Counted in letters
    // it would be 32.
    EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a boolean at line 1 column 34");
}

TEST(ReadMessages, DeepNestingIsRefusedNotOverflowed) {
    // A reader that calls itself for each open bracket would need 100000 nested calls here and
    // could run out of stack.
    std::string deep(100000, '[');
    auto r = records::snap_from_json(deep);
    ASSERT_FALSE(r);
    // The column is that of the 129th bracket, so 128 levels are let through. The third bracket
    // already stands where a name string is due, yet the fault reported is the nesting.
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace corvanta

// Written forms: byte-exact record files, key orders, doubles and instants.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "records/account.h"
#include "records/json_writer.h"
#include "records/recording.h"
#include "settings/settings.h"
#include "test_util.h"

namespace corvanta {
namespace {

using records::Timestamp;

// The expectation is non-fatal because a function that returns a value cannot use ASSERT. Text
// that does not parse marks the test as failed and yields a default Timestamp, so the caller
// carries on.
Timestamp at(std::string_view text) {
    auto t = records::parse_rfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(Timestamp{});
}

TEST(WriteForms, MetaFileLayoutMatchesFixtureAndReadsBack) {
    records::Meta m;
    m.client_id = "0f8e2c1d9b7a4e3f8c6d5b4a39281706";
    // With its offset removed this is 09:26:53 UTC, about 34 minutes before the stop time below.
    // The fixture therefore also pins how an offset is normalised on writing.
    m.started_at = at("2026-03-14T12:26:53+03:00");
    m.stopped_at = at("2026-03-14T10:01:07.12Z");
    m.has_system = true;
    m.stage = records::Stage::Recorded;
    m.meeting_id = "m-42";
    auto text = records::meta_to_pretty_json(m);
    ASSERT_TRUE(text);
    // The comparison covers the whole text, so a change in key order, indentation or the ending
    // fails here even when the JSON means the same.
    EXPECT_EQ(*text, testing::fixture("meta.json"));
    auto back = records::meta_from_json(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(WriteForms, FreshLiveStateLayoutMatchesFixture) {
    EXPECT_EQ(records::state_to_pretty_json(records::State{}), testing::fixture("live.json"));
    // These are the largest unsigned 64-bit and 32-bit values. Reading them through a double or a
    // signed type would change them and break the comparison below.
    records::State s{"m", {18446744073709551615ull, 7}, 4294967295u, 3, true};
    auto back = records::state_from_json(records::state_to_pretty_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(WriteForms, SettingsFileLayoutMatchesFixtureAndCompactAnswer) {
    settings::Settings s{"https://example.test/", "Анна \"A\" \\ Петрова\n", "", true, "en"};
    EXPECT_EQ(settings::settings_to_pretty_json(s), testing::fixture("settings.json"));
    // Inside the raw literals the backslashes are part of the JSON: the quote, the backslash and
    // the newline in the name come out escaped, while the Cyrillic letters stay as plain UTF-8.
    EXPECT_EQ(settings::settings_to_json(s),
              R"({"server_url":"https://example.test/","user_name":"Анна \"A\" \\ Петрова\n",)"
              R"("model_path":"","keep_audio":true,"ui_lang":"en"})");
    auto back = settings::settings_from_text(testing::fixture("settings.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(WriteForms, MetaWithoutOptionalsWritesNullsAndTaggedStageAsString) {
    // The input leaves out title and meeting_id and gives the stage as an object with one key.
    // Reading accepts both, but writing settles on one form: explicit nulls and a plain string for
    // the stage.
    auto m = records::meta_from_json(
        R"({"client_id":"c","started_at":"2024-05-01T10:00:00Z","stopped_at":"2024-05-01T10:00:00Z",)"
        R"("has_system":false,"stage":{"recorded":null}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, std::nullopt);
    EXPECT_EQ(m->meeting_id, std::nullopt);
    auto text = records::meta_to_pretty_json(*m);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("  \"title\": null,\n"), std::string::npos);
    EXPECT_NE(text->find("  \"stage\": \"recorded\",\n"), std::string::npos);
    // Checks that meeting_id is the last key and that no newline follows the closing brace.
    EXPECT_TRUE(text->ends_with("  \"meeting_id\": null\n}"));
}

// Writing refuses what reading would refuse, so a record on disk can be loaded again. The limits
// are tested from both sides: one second past year 9999, one second before year 0, then the last
// nanosecond of 9999, which must pass.
TEST(WriteForms, MetaWithAnInstantTheReaderRefusesIsNotWritten) {
    records::Meta m = records::Meta::fresh("c", Timestamp{253402300800, 0});  // year 10000
    EXPECT_FALSE(records::meta_to_pretty_json(m));
    m.started_at = m.stopped_at = Timestamp{-62167219201, 0};  // year -1
    EXPECT_FALSE(records::meta_to_pretty_json(m));
    m.started_at = m.stopped_at = Timestamp{253402300799, 999999999};  // last writable instant
    auto text = records::meta_to_pretty_json(m);
    ASSERT_TRUE(text);
    EXPECT_TRUE(records::meta_from_json(*text));
}

// One segment has two layouts. segment_to_json writes speaker, start, end, text, while the value
// built by segment_to_value dumps its keys alphabetically. Swapping one function for the other
// changes the bytes without changing the meaning.
TEST(WriteForms, SegmentKeyOrdersDifferBetweenTranscriptAndChunks) {
    records::Segment s{"Я", 2.0, 3.25, "привет \"мир\""};
    auto compact = records::segment_to_json(s);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, R"({"speaker":"Я","start":2.0,"end":3.25,"text":"привет \"мир\""})");
    EXPECT_EQ(json::dump(records::segment_to_value(s)),
              R"({"end":3.25,"speaker":"Я","start":2.0,"text":"привет \"мир\""})");
    EXPECT_EQ(json::dump(records::speaker_mark_to_value({1.5, "Анна"})), R"({"name":"Анна","t":1.5})");

    // The second entry has an empty text and a tiny end time, so the exact comparison below also
    // proves that 1e-7 survives the exponent form.
    std::vector<records::Segment> list{s, {"B", 0.0, 1e-7, ""}};
    auto whole = records::segments_to_json(list);
    ASSERT_TRUE(whole);
    auto back = records::segments_from_json(*whole);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
}

TEST(WriteForms, TranscriptWithNonFiniteTimeIsRefused) {
    // Written as null it could never be read back, and the recording would be stuck.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(records::segment_to_json({"a", bad, 1.0, ""}));
        // The bad number sits in the second segment, so one valid entry at the front must not be
        // enough for the list to be accepted.
        std::vector<records::Segment> list{{"a", 0.0, 1.0, ""}, {"b", 1.0, bad, ""}};
        EXPECT_FALSE(records::segments_to_json(list));
    }
}

TEST(WriteForms, DoublesAreShortestWithFractionOrExponent) {
    struct Case {
        double v;
        const char* want;
    };
    // The cases mark where the notation changes: 1e15 is still written out with ".0" but 1e16
    // takes an exponent, and 0.00001 stays positional while 1e-7 does not. 5e-324 is the smallest
    // positive double.
    const Case cases[] = {
        {2.0, "2.0"},         {-3.0, "-3.0"},         {0.1, "0.1"},      {0.3, "0.3"},
        {1e15, "1000000000000000.0"},                  {1e16, "1e16"},    {1.5e300, "1.5e300"},
        {123456789012345680.0, "1.2345678901234568e17"},                  {0.00001, "0.00001"},
        {1e-7, "1e-7"},       {5e-324, "5e-324"},      {-0.0, "-0.0"},    {12.625, "12.625"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::format_double(c.v), c.want) << c.want;
        // Non-finite values are written as null, which is no number to read back. For -0.0 the
        // sign is proved by the text comparison alone, since -0.0 == 0.0 holds.
        if (std::isfinite(c.v)) {
            auto back = records::speaker_mark_from_json(std::string(R"({"t":)") + c.want + R"(,"name":""})");
            ASSERT_TRUE(back) << c.want;
            EXPECT_EQ(back->t, c.v) << c.want;
        }
    }
}

TEST(WriteForms, StringsEscapeOnlyWhatJsonRequires) {
    EXPECT_EQ(json::quote("a\"b\\c/\x01\x1f\x7f\b\f\n\r\tЯ€😀"), "\"a\\\"b\\\\c/\\u0001\\u001f\x7f\\b\\f\\n\\r\\tЯ€😀\"");
    // Broken UTF-8 must not make a file that can never be read back.
    std::string broken = json::quote("ok\xd0");
    // The lone lead byte 0xd0 is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(broken, "\"ok\xEF\xBF\xBD\"");
    EXPECT_TRUE(json::parse(broken));
    EXPECT_EQ(json::dump(nlohmann::json("x\xff")), "\"x\xEF\xBF\xBD\"");
}

TEST(WriteForms, InstantsRoundTripToUtcWithMinimalFraction) {
    struct Case {
        const char* in;
        const char* z;
    };
    // A fraction is written with three, six or nine digits, or dropped when zero: .12 becomes .120
    // and .000120 keeps six. Digits past the ninth are cut, not rounded. Offsets are subtracted,
    // so 10:00 at -0130 is 11:30 UTC, and 01:00 at +02:00 on 1 January falls in the previous year.
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T13:00:00+03:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.12z", "2024-05-01T10:00:00.120Z"},
        {"2024-05-01t10:00:00.000120UTC", "2024-05-01T10:00:00.000120Z"},
        {"2024-05-01 10:00:00.1234567891234 utc  ", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.000-0130", "2024-05-01T11:30:00Z"},
        {"2024-01-01T01:00:00+02:00", "2023-12-31T23:00:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
    };
    for (const Case& c : cases) {
        auto t = records::parse_rfc3339(c.in);
        ASSERT_TRUE(t) << c.in << ": " << t.error().message();
        EXPECT_EQ(records::format_rfc3339_z(*t), c.z) << c.in;
    }
    EXPECT_EQ(records::format_rfc3339_utc_offset(at("2024-05-01T10:00:00.5Z")), "2024-05-01T10:00:00.500+00:00");
    // Out of the four-digit range the year carries its sign.
    EXPECT_EQ(records::format_rfc3339_z(Timestamp{253402300800, 0}), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(records::format_rfc3339_z(Timestamp{-62167219201, 0}), "-0001-12-31T23:59:59Z");
}

TEST(WriteForms, TimestampFromClockKeepsNanoseconds) {
    using namespace std::chrono;
    // The cast is needed because the system clock's tick may be coarser than a nanosecond;
    // 120000000 ns is 0.12 s, which microsecond ticks also hold exactly.
    system_clock::time_point tp{duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(120000000))};
    Timestamp t = Timestamp::from(tp);
    EXPECT_EQ(t.seconds, 1700000000);
    EXPECT_EQ(t.nanos, 120000000u);
    EXPECT_EQ(t.time_point(), tp);
    // Seconds round down and nanos count forward from there, so one nanosecond before the epoch is
    // -1 s plus 999999999 ns. The nanos part is never negative.
    Timestamp before = Timestamp::from(system_clock::time_point{} - nanoseconds(1));
    EXPECT_EQ(before.seconds, -1);
    EXPECT_EQ(before.nanos, 999999999u);
}

TEST(WriteForms, TimestampBeyondTheClockSaturates) {
    // Years up to 9999 read from a record lie far outside the nanosecond clock's range.
    using Clock = std::chrono::system_clock;
    EXPECT_EQ(at("9999-12-31T23:59:59Z").time_point(), Clock::time_point::max());
    EXPECT_EQ(at("0000-01-01T00:00:00Z").time_point(), Clock::time_point::min());
    // A signed 64-bit count of nanoseconds ends at 23:47:16.854775807 on this day, so this instant
    // must convert both ways without being clamped.
    Timestamp late = at("2262-04-11T23:47:15.5Z");  // just inside the range
    EXPECT_EQ(Timestamp::from(late.time_point()), late);
}

TEST(WriteForms, AccountAnswers) {
    EXPECT_EQ(records::me_to_json(std::nullopt), "null");
    // A missing email becomes null, while an empty bot_username stays an empty string.
    EXPECT_EQ(records::me_to_json(records::Me{std::nullopt, "Анна", true, ""}),
              R"({"email":null,"name":"Анна","telegram_linked":true,"bot_username":""})");
    // The first id is negative and too large for 32 bits.
    std::vector<records::Chat> chats{{-1001234567890, "Команда", "supergroup", "*"}, {5, "b", "group", ""}};
    EXPECT_EQ(records::chats_to_json(chats),
              R"([{"id":-1001234567890,"title":"Команда","kind":"supergroup","auto_keywords":"*"},)"
              R"({"id":5,"title":"b","kind":"group","auto_keywords":""}])");
    EXPECT_EQ(records::chats_to_json({}), "[]");
}

}  // namespace
}  // namespace corvanta

// Account records as the service sends them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/account.h"

namespace corvanta {
namespace {

using records::Chat;
using records::Me;

// This reader parses the text itself, so its errors carry a line and column; the two readers
// tested below take parsed JSON, and their messages have no position.
TEST(Account, TokensFromRawBody) {
    auto t = records::tokens_from_json(R"( {"access_token":"A","expires_in":900,"refresh_token":"R"} )");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (records::Tokens{"A", "R"}));
    // The array form is read by position, access token first. A failed read falls back to empty
    // tokens, so the comparison fails instead of touching a missing value.
    EXPECT_EQ(records::tokens_from_json(R"(["A","R"])").value_or(records::Tokens{}), (records::Tokens{"A", "R"}));

    struct Case {
        const char* body;
        const char* want;
    };
    // The column marks where the fault becomes certain. A missing field is known only at the
    // closing brace, column 20 of the first body; in the second the object ends at 40, so the
    // stray "<" is at 41; a null in columns 17 to 20 is reported at its last letter.
    const Case cases[] = {
        {R"({"access_token":"A"})", "missing field `refresh_token` at line 1 column 20"},
        {R"({"access_token":"A","refresh_token":"R"}<html>)", "trailing characters at line 1 column 41"},
        {R"(["A"])", "invalid length 1, expected struct Tokens with 2 elements at line 1 column 5"},
        {R"({"access_token":null,"refresh_token":"R"})", "invalid type: null, expected a string at line 1 column 20"},
        {"<html>", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto r = records::tokens_from_json(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.want) << c.body;
    }
}

TEST(Account, MeFromParsedReply) {
    struct Case {
        const char* reply;
        // Empty when the reply must be refused; `error` is compared only in that case.
        std::optional<Me> want;
        const char* error;
    };
    // Absent and null are different here: bot_username becomes "" when absent but refuses null,
    // while email and name take both as no value. The array of three leaves out only the trailing
    // bot_username and still reads; the array of two stops before the required telegram_linked and
    // fails.
    const Case cases[] = {
        {R"({"telegram_linked":false})", Me{std::nullopt, std::nullopt, false, ""}, ""},
        {R"({"email":null,"name":null,"telegram_linked":true,"bot_username":"bot","plan":"pro"})",
         Me{std::nullopt, std::nullopt, true, "bot"}, ""},
        {R"({"email":"a@b.c","name":"Анна","telegram_linked":true})", Me{"a@b.c", "Анна", true, ""}, ""},
        {R"([null,"n",true])", Me{std::nullopt, "n", true, ""}, ""},
        {R"({"telegram_linked":true,"bot_username":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"email":"a@b.c"})", std::nullopt, "missing field `telegram_linked`"},
        {R"({"telegram_linked":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
        {R"([null,null])", std::nullopt, "invalid length 2, expected struct Me with 4 elements"},
        {R"("me")", std::nullopt, "invalid type: string \"me\", expected struct Me"},
    };
    for (const Case& c : cases) {
        auto r = records::me_from_value(nlohmann::json::parse(c.reply));
        if (c.want) {
            ASSERT_TRUE(r) << c.reply << ": " << r.error().message();
            EXPECT_EQ(*r, *c.want) << c.reply;
        } else {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(r.error().message(), c.error) << c.reply;
        }
    }
    // Extra keys never reach the answer.
    auto me = records::me_from_value(nlohmann::json::parse(R"({"telegram_linked":true,"secret":"x"})"));
    ASSERT_TRUE(me);
    // Absent email and name are written as null, so the output holds all four keys whatever the
    // reply left out.
    EXPECT_EQ(records::me_to_json(*me), R"({"email":null,"name":null,"telegram_linked":true,"bot_username":""})");
}

TEST(Account, ChatsFromParsedReply) {
    // The ids need 64 bits: the first is below the 32-bit range and the second is 2^63 - 1, the
    // largest i64.
    auto list = records::chats_from_value(nlohmann::json::parse(
        R"([{"id":-1001234567890,"title":"Б","kind":"supergroup","auto_keywords":"*","x":1},)"
        R"({"id":9223372036854775807,"title":"A","kind":"group","auto_keywords":"отчёт, план"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (Chat{-1001234567890, "Б", "supergroup", "*"}));
    EXPECT_EQ((*list)[1].id, 9223372036854775807);
    EXPECT_EQ(records::chats_to_json(*list),
              R"([{"id":-1001234567890,"title":"Б","kind":"supergroup","auto_keywords":"*"},)"
              R"({"id":9223372036854775807,"title":"A","kind":"group","auto_keywords":"отчёт, план"}])");
    EXPECT_EQ(records::chats_from_value(nlohmann::json::array())->size(), 0u);

    struct Case {
        const char* reply;
        const char* want;
    };
    // One bad element refuses the whole list: the fourth reply starts with a complete chat and
    // still fails. 9223372036854775808 is one past the largest i64 and must give an error, not
    // wrap to a negative id. A fifth array element is refused, though an unknown key in an object
    // is skipped.
    const Case cases[] = {
        {R"({"chats":[]})", "invalid type: map, expected a sequence"},
        {R"([{"id":1.5,"title":"a","kind":"g","auto_keywords":""}])", "invalid type: floating point `1.5`, expected i64"},
        {R"([{"id":9223372036854775808,"title":"a","kind":"g","auto_keywords":""}])",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"([{"id":1,"title":"a","kind":"g","auto_keywords":""},{"id":2,"title":"b","kind":"g"}])",
         "missing field `auto_keywords`"},
        {R"([[1,"a","g","",5]])", "invalid length 5, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        auto r = records::chats_from_value(nlohmann::json::parse(c.reply));
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().message(), c.want) << c.reply;
    }
}

}  // namespace
}  // namespace corvanta

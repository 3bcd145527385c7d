#pragma once
// The account records the service sends: Tokens (sign-in and refresh replies), Me (GET /me) and
// Chat (GET /me/chats), with the JSON texts handed to the page. Reading errors carry the reader's
// message alone (positions only when read from raw text). Thread-safe: pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "records/json_reader.h"

namespace corvanta::records {

struct Tokens {
    std::string access_token;
    std::string refresh_token;
    friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct Me {
    std::optional<std::string> email;  // absent or null: none
    std::optional<std::string> name;   // absent or null: none
    bool telegram_linked = false;      // required
    std::string bot_username;          // absent: empty; null is an error
    friend bool operator==(const Me&, const Me&) = default;
};

struct Chat {
    std::int64_t id = 0;
    std::string title;
    std::string kind;
    std::string auto_keywords;
    friend bool operator==(const Chat&, const Chat&) = default;
};

// The raw reply body: exactly one JSON value with only JSON whitespace around it.
Result<Tokens> tokens_from_json(std::string_view body);
// Replies the client already parsed into a value.
Result<Me> me_from_value(const nlohmann::json& value);
Result<std::vector<Chat>> chats_from_value(const nlohmann::json& value);  // must be an array

// Answers of the `me` and `chats` commands: compact, keys in field order; "null" for no Me.
std::string me_to_json(const std::optional<Me>& me);
std::string chats_to_json(std::span<const Chat> chats);

}  // namespace corvanta::records

namespace corvanta::json {
template <> struct RecordTraits<records::Tokens> { static Result<records::Tokens> read(const Node&, const Reader&); };
template <> struct RecordTraits<records::Me> { static Result<records::Me> read(const Node&, const Reader&); };
template <> struct RecordTraits<records::Chat> { static Result<records::Chat> read(const Node&, const Reader&); };
}  // namespace corvanta::json

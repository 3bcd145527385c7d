/*
 * Turns JSON replies into Tokens, Me and Chat records and writes Me and lists of Chat back as JSON
 * text. The public readers go through json::from_json_text or json::from_json_value, which rely on
 * the RecordTraits specialisations at the end. Each read gives Reader::read_struct a shape and a
 * callback that stores one field by its index, and hands back the error instead of a half-filled
 * record. Nothing here keeps state between calls.
 */
#include "records/account.h"

#include <nlohmann/json.hpp>

#include "records/json_writer.h"

namespace corvanta::records {
namespace {

using json::Node;
using json::Reader;

// Each name's place here is the index the read callbacks below act on, so names, required flags
// and callback cases must be reordered together.
constexpr std::string_view kTokensFields[] = {"access_token", "refresh_token"};
constexpr bool kTokensRequired[] = {true, true};
constexpr std::string_view kMeFields[] = {"email", "name", "telegram_linked", "bot_username"};
constexpr bool kMeRequired[] = {false, false, true, false};
constexpr std::string_view kChatFields[] = {"id", "title", "kind", "auto_keywords"};
constexpr bool kChatRequired[] = {true, true, true, true};

// Moves a read value into a record field, or passes its error on with the field untouched; this
// lets a field case be a single return.
template <class T, class U>
Result<void> take(Result<T> r, U& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

void chat_into(json::Writer& w, const Chat& c) {
    w.begin_object();
    w.key("id").number(c.id);
    w.key("title").string(c.title);
    w.key("kind").string(c.kind);
    w.key("auto_keywords").string(c.auto_keywords);
    w.end_object();
}

}  // namespace

Result<Tokens> tokens_from_json(std::string_view body) { return json::from_json_text<Tokens>(body); }

Result<Me> me_from_value(const nlohmann::json& value) { return json::from_json_value<Me>(value); }

Result<std::vector<Chat>> chats_from_value(const nlohmann::json& value) {
    return json::from_json_value<std::vector<Chat>>(value);
}

// An absent record is the JSON text null; inside a present one, a missing email or name is written
// as null instead of being left out.
std::string me_to_json(const std::optional<Me>& me) {
    if (!me) return "null";
    json::Writer w(false);
    w.begin_object();
    w.key("email");
    if (me->email) w.string(*me->email);
    else w.null();
    w.key("name");
    if (me->name) w.string(*me->name);
    else w.null();
    w.key("telegram_linked").boolean(me->telegram_linked);
    w.key("bot_username").string(me->bot_username);
    w.end_object();
    return std::move(w).text();
}

std::string chats_to_json(std::span<const Chat> chats) {
    json::Writer w(false);
    w.begin_array();
    for (const Chat& c : chats) chat_into(w, c);
    w.end_array();
    return std::move(w).text();
}

}  // namespace corvanta::records

namespace corvanta::json {

using namespace corvanta::records;

Result<Tokens> RecordTraits<Tokens>::read(const Node& n, const Reader& r) {
    Tokens t;
    static constexpr Reader::StructShape shape{"Tokens", kTokensFields, kTokensRequired, 2};
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        return take(r.string(v), i == 0 ? t.access_token : t.refresh_token);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return t;
}

Result<Me> RecordTraits<Me>::read(const Node& n, const Reader& r) {
    Me me;
    // bot_username has a default, so the array form may stop after telegram_linked.
    static constexpr Reader::StructShape shape{"Me", kMeFields, kMeRequired, 3};
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
        case 0: return take(r.optional_string(v), me.email);
        case 1: return take(r.optional_string(v), me.name);
        case 2: return take(r.boolean(v), me.telegram_linked);
        // string rather than optional_string: an explicit null fails, while an absent key does not
        // get here and leaves the empty default.
        default: return take(r.string(v), me.bot_username);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return me;
}

Result<Chat> RecordTraits<Chat>::read(const Node& n, const Reader& r) {
    Chat c;
    static constexpr Reader::StructShape shape{"Chat", kChatFields, kChatRequired, 4};
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
        // Ids may be negative; above 9223372036854775807 i64 reports an invalid value.
        case 0: return take(r.i64(v), c.id);
        case 1: return take(r.string(v), c.title);
        case 2: return take(r.string(v), c.kind);
        default: return take(r.string(v), c.auto_keywords);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return c;
}

}  // namespace corvanta::json

// The service's endpoints as the program uses them: paths, bodies and the statuses each call maps.
#include "api/client.h"

#include "records/json_writer.h"

#include <algorithm>
#include <format>

namespace corvanta::api {
namespace {

using nlohmann::json;

constexpr const char* kTooManyAttempts = "Слишком много попыток, попробуйте позже";
constexpr const char* kBadCredentialsFormat =
    "Логин — от 3 символов (латиница, цифры, . _ - @), пароль — от 6 символов";

// A missing key, a value that is not a text and a reply that is not an object all give nullopt:
// {"id": 7} has no text "id". The last case also covers the null that request() returns for a 204
// and the discarded value of a failed parse.
std::optional<std::string> text_field(const json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only `id` is encoded; `rest` is appended as it stands, so it may hold slashes and a query. The
// id "a/b" with "/finish" gives "/meetings/a%2Fb/finish".
std::string meeting_path(const std::string& id, std::string_view rest = {}) {
    return "/meetings/" + path_segment(id) + std::string(rest);
}

Result<void> ignore_value(Result<json> r) {
    // The error is moved into a new unexpected because the two Result types differ; its kind and
    // status survive for the caller.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<std::string> meeting_id_from(Result<json> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    // A successful reply without a text id is a failure here, a 204 included: later calls could
    // not address the meeting.
    if (auto id = text_field(*r, "id")) return *id;
    return fail("нет id встречи");
}

}  // namespace

// ---- sign-in ----

Result<std::optional<std::string>> ApiClient::send_login_code(const std::string& email) {
    json body = json::object();
    body["email"] = email;
    // Goes through send() with no token instead of request(), so that a 401 during sign-in does
    // not start a token refresh.
    Sent s = send(Method::Post, "/auth/login", corvanta::json::dump(body), std::nullopt, std::nullopt);
    if (!s.reply) return std::unexpected(std::move(s.reply.error()));
    // The status is checked before the body is parsed, so an error page that is not JSON is
    // reported by its status and not as a decoding error.
    if (s.reply->status >= 400) return fail(status_error(s.reply->status, s.url));
    auto value = parse_reply(s.reply->body);
    if (!value) return std::unexpected(std::move(value.error()));
    // No `dev_code` is still success, with nullopt; only a body that is not JSON fails.
    return text_field(*value, "dev_code");
}

Result<void> ApiClient::verify_login_code(const std::string& email, const std::string& code) {
    json body = json::object();
    body["code"] = code;
    body["email"] = email;
    Sent s = send(Method::Post, "/auth/verify", corvanta::json::dump(body), std::nullopt, std::nullopt);
    if (!s.reply) return std::unexpected(std::move(s.reply.error()));
    // The statuses with a message of their own are taken out first; all others go to
    // sign_in_reply, which also stores the tokens on success.
    switch (s.reply->status) {
    case 401: return fail("Неверный или просроченный код");
    case 429: return fail(kTooManyAttempts);
    default: return sign_in_reply(*s.reply, s.url);
    }
}

Result<void> ApiClient::auth_with_password(const std::string& login, const std::string& password, bool create) {
    json body = json::object();
    body["login"] = login;
    body["password"] = password;
    const char* path = create ? "/auth/register" : "/auth/password";
    // A time-out is not resent because the server may already have acted on the request: a second
    // register could then meet a 409 for the login the first one created.
    auto reply = post_public(path, body, /*retry_timeouts=*/false);
    if (!reply) return std::unexpected(std::move(reply.error()));
    switch (reply->status) {
    case 401: return fail("Неверный логин или пароль");
    case 409: return fail("Такой логин уже занят — выберите другой или войдите");
    case 422: {
        // Parsed without exceptions: a broken body becomes a discarded value, in which text_field
        // finds nothing. So {"detail": "..."} shows the server's own text, while a `detail` that
        // is a list, or no JSON at all, falls back to kBadCredentialsFormat.
        auto value = json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
        if (auto detail = text_field(value, "detail")) return fail(*detail);
        return fail(kBadCredentialsFormat);
    }
    case 429: return fail(kTooManyAttempts);
    // post_public returns the reply without its address, so the address is built again for
    // sign_in_reply.
    default: return sign_in_reply(*reply, url_for(path));
    }
}

Result<ApiClient::TelegramStart> ApiClient::telegram_start(const std::string& device) {
    json body = json::object();
    body["device"] = device;
    // Time-outs are resent here: with the default public_timeout of 20 s, three sends that all
    // time out can hold the caller for about 60 s.
    auto reply = post_public("/auth/telegram/start", body, /*retry_timeouts=*/true);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status >= 400) return fail(status_error(reply->status, url_for("/auth/telegram/start")));
    auto value = parse_reply(reply->body);
    if (!value) return std::unexpected(std::move(value.error()));
    // Missing fields become "" and not an error, so a caller has to expect an empty token or url.
    return TelegramStart{text_field(*value, "token").value_or(""), text_field(*value, "url").value_or("")};
}

Result<bool> ApiClient::telegram_poll(const std::string& token) {
    json body = json::object();
    body["token"] = token;
    auto reply = post_public("/auth/telegram/poll", body, /*retry_timeouts=*/true);
    if (!reply) return std::unexpected(std::move(reply.error()));
    switch (reply->status) {
    // Must be caught before the default branch, which expects tokens in the reply; a pending
    // confirmation is not an error, and the caller may poll again.
    case 202: return false;
    case 403: return fail("Вход отклонён в Telegram");
    case 404:
    case 410: return fail("Время на подтверждение вышло, попробуйте ещё раз");
    default:
        // True is returned only after the tokens have been stored; a failed save ends the poll
        // with that error.
        if (auto ok = sign_in_reply(*reply, url_for("/auth/telegram/poll")); !ok)
            return std::unexpected(std::move(ok.error()));
        return true;
    }
}

// ---- account, chats, messenger link ----

Result<records::Me> ApiClient::get_me() {
    auto value = request(Method::Get, "/me");
    if (!value) return std::unexpected(std::move(value.error()));
    // The reader's message alone: the `me` command shows it unchanged.
    return records::me_from_value(*value);
}

Result<void> ApiClient::patch_ui_lang(const std::string& lang) {
    json body = json::object();
    body["ui_lang"] = lang;
    return ignore_value(request(Method::Patch, "/me", body));
}

Result<void> ApiClient::patch_user_name(const std::string& name) {
    json body = json::object();
    body["name"] = name;
    return ignore_value(request(Method::Patch, "/me", body));
}

Result<std::vector<records::Chat>> ApiClient::get_chats() {
    auto value = request(Method::Get, "/me/chats");
    if (!value) return std::unexpected(std::move(value.error()));
    return records::chats_from_value(*value);
}

Result<void> ApiClient::patch_chat_keywords(std::int64_t chat_id, const std::string& keywords) {
    json body = json::object();
    body["auto_keywords"] = keywords;
    // The id is an integer, so its decimal form needs no path_segment: -100 gives
    // "/me/chats/-100".
    return ignore_value(request(Method::Patch, std::format("/me/chats/{}", chat_id), body));
}

Result<void> ApiClient::delete_chat(std::int64_t chat_id) {
    return ignore_value(request(Method::Delete, std::format("/me/chats/{}", chat_id)));
}

Result<std::string> ApiClient::create_telegram_link() {
    auto value = request(Method::Post, "/me/telegram-link");
    if (!value) return std::unexpected(std::move(value.error()));
    return text_field(*value, "url").value_or("");
}

// ---- meetings and uploads ----

Result<std::string> ApiClient::create_meeting(const std::string& client_id, const std::optional<std::string>& title,
                                              const std::string& started_at, std::int64_t duration_sec) {
    json body = json::object();
    body["client_id"] = client_id;
    body["duration_sec"] = duration_sec;
    body["started_at"] = started_at;
    // The key is sent even without a title, as an explicit null.
    body["title"] = title ? json(*title) : json(nullptr);
    return meeting_id_from(request(Method::Post, "/meetings", body));
}

Result<std::string> ApiClient::create_live_meeting(const std::string& client_id, const std::string& started_at) {
    json body = json::object();
    body["client_id"] = client_id;
    // The length is not known yet when a live meeting starts; finish_meeting sends it later.
    body["duration_sec"] = 0;
    body["live"] = true;
    body["started_at"] = started_at;
    return meeting_id_from(request(Method::Post, "/meetings", body));
}

Result<void> ApiClient::finish_meeting(const std::string& meeting_id, std::int64_t duration_sec) {
    json body = json::object();
    body["duration_sec"] = duration_sec;
    return ignore_value(request(Method::Post, meeting_path(meeting_id, "/finish"), body));
}

Result<void> ApiClient::delete_meeting(const std::string& meeting_id) {
    return ignore_value(request(Method::Delete, meeting_path(meeting_id)));
}

Result<bool> ApiClient::upload_chunk(const std::string& meeting_id, const json& chunk) {
    auto r = request(Method::Post, meeting_path(meeting_id, "/chunks"), chunk);
    if (r) return true;
    // request() turns a 409 into a status error, so it has to be picked out here. The kind is
    // checked first, so that only an error made from a server's reply is judged by its status.
    if (r.error().kind() == ErrorKind::Status && r.error().status() == 409) return false;
    return std::unexpected(std::move(r.error()));
}

Result<void> ApiClient::upload_transcript(const std::string& meeting_id, std::span<const records::Segment> segments,
                                          std::span<const records::SpeakerMark> marks) {
    std::vector<std::string> names;
    names.reserve(marks.size());
    for (const auto& m : marks) names.push_back(m.name);
    // Sorting must come before std::unique, which drops only neighbouring duplicates. Marks named
    // "bob", "Ann", "bob" give ["Ann", "bob"]; the marks themselves are sent below in full and in
    // their given order.
    std::ranges::sort(names);  // byte order: std::string compares as unsigned char
    names.erase(std::unique(names.begin(), names.end()), names.end());

    json body = json::object();
    body["screen_names"] = names;
    // Set to an array before the loop, so that an empty span is sent as [] and the key is never
    // missing; `speaker_marks` is treated the same way.
    body["segments"] = json::array();
    for (const auto& s : segments) body["segments"].push_back(records::segment_to_value(s));
    body["speaker_marks"] = json::array();
    for (const auto& m : marks) body["speaker_marks"].push_back(records::speaker_mark_to_value(m));

    auto r = request(Method::Post, meeting_path(meeting_id, "/transcript"), body);
    if (r) return {};
    if (r.error().kind() == ErrorKind::Status && r.error().status() == 409) return {};
    return std::unexpected(std::move(r.error()));
}

Result<json> ApiClient::get_transcript_page(const std::string& meeting_id, std::uint32_t offset) {
    // The query goes in as `rest`, past the encoding, so its "?" and "&" keep their meaning. Pages
    // hold at most 150 entries by this limit; offset 300 asks for
    // "/transcript?offset=300&limit=150".
    return request(Method::Get, meeting_path(meeting_id, std::format("/transcript?offset={}&limit=150", offset)));
}

Result<json> ApiClient::patch_speaker_names(const std::string& meeting_id, const std::string& from,
                                            const std::string& to) {
    json body = json::object();
    body["mapping"] = json::object();
    // The old name is the key and the new one the value, one pair per call: {"mapping": {"A":
    // "B"}} for A renamed to B.
    body["mapping"][from] = to;
    return request(Method::Patch, meeting_path(meeting_id, "/speakers"), body);
}

Result<void> ApiClient::link_previous_meeting(const std::string& meeting_id,
                                              const std::optional<std::string>& previous_id) {
    json body = json::object();
    // Without a previous meeting the key is still sent, as null, so the body states the absence
    // outright.
    body["previous_id"] = previous_id ? json(*previous_id) : json(nullptr);
    return ignore_value(request(Method::Post, meeting_path(meeting_id, "/link"), body));
}

Result<json> ApiClient::share_meeting_to_chats(const std::string& meeting_id, std::span<const std::int64_t> chat_ids) {
    json body = json::object();
    // Starts as an array, so no chats gives [] and not null.
    body["chat_ids"] = json::array();
    for (auto id : chat_ids) body["chat_ids"].push_back(id);
    return request(Method::Post, meeting_path(meeting_id, "/share"), body);
}

Result<json> ApiClient::list_meetings(std::uint32_t limit) {
    return request(Method::Get, std::format("/meetings?limit={}", limit));
}

Result<json> ApiClient::get_meeting(const std::string& meeting_id) {
    return request(Method::Get, meeting_path(meeting_id));
}

Result<json> ApiClient::get_followups(const std::string& meeting_id) {
    return request(Method::Get, meeting_path(meeting_id, "/followups"));
}

Result<void> ApiClient::set_topic(const std::string& meeting_id, const std::optional<std::string>& series_id,
                                  const std::optional<std::string>& new_name) {
    // Starts as an object because a default json would be sent as null: with neither argument the
    // body is {}. With both, only `series_id` is sent and the name is dropped.
    json body = json::object();
    if (series_id) {
        body["series_id"] = *series_id;
    } else if (new_name) {
        body["new_name"] = *new_name;
    }
    return ignore_value(request(Method::Post, meeting_path(meeting_id, "/series"), body));
}

// A fixed path, not built with meeting_path: "tasks" stands where the other calls put a meeting
// id.
Result<json> ApiClient::all_tasks() { return request(Method::Get, "/meetings/tasks"); }

Result<json> ApiClient::topics() { return request(Method::Get, "/series"); }

}  // namespace corvanta::api

#pragma once
// ApiClient: the program's one client of the service's HTTPS JSON interface.
// Threading: any number of threads may call it at once; every call blocks its caller. Locks, always
// taken in this order and never the other way: the refresh lock (held for a whole token refresh, its
// sends included, and by store_tokens/clear_tokens), then the token lock or the address lock (each
// held only to copy or replace its value, never during a send).

#include "api/credential_store.h"
#include "api/http.h"
#include "core/error.h"
#include "records/account.h"
#include "records/recording.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::api {

struct ApiConfig {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{60'000};  // request() and post_diag
    std::chrono::milliseconds public_timeout{20'000};   // post_public, per send
    std::string ca_file;                                // see HttpConfig
    std::shared_ptr<SecretStore> secrets;               // null: system_secret_store()
    std::optional<CredentialEntry> entry;               // none: refresh_token_entry() at each use
};

// "Нужно войти в аккаунт"; the store's failure is dropped, not kept as a cause.
Error login_required_error(const Error& store_failure);
// True when the entry's secret can be read from `store` (its value is not looked at).
bool has_refresh_token(SecretStore& store, const CredentialEntry& entry = refresh_token_entry());
bool has_refresh_token();  // the system store, the default entry

// Refuses, before anything is sent, an address that would carry tokens or passwords in the clear:
// only https:// is accepted, and http:// on a loopback host (127.0.0.0/8, ::1, localhost).
Result<void> check_secure_url(const std::string& url);

// `id` as one path segment: everything but unreserved characters percent-encoded, and a segment of
// dots alone encoded too, so that no id from outside can reach another endpoint.
std::string path_segment(std::string_view id);

class ApiClient {
public:
    explicit ApiClient(std::string base_url, ApiConfig config = {});
    static std::shared_ptr<ApiClient> create(std::string base_url, ApiConfig config = {});

    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Every "/" at the end is removed; nothing else is changed. Takes effect at the next send.
    void set_base_url(std::string url);
    std::string base_url() const;
    std::string url_for(std::string_view path) const;

    // ---- senders ----

    // POST without authorisation, public_timeout per send, up to three sends: a connection error is
    // always resent, a time-out only when `retry_timeouts`. The reply is handed back whatever its status.
    Result<HttpReply> post_public(std::string_view path, const nlohmann::json& body, bool retry_timeouts);
    // Authorised call with the single-flight refresh. 204 gives null; 400 and above a status error;
    // anything else the body read as JSON (a JSON error when it is not).
    Result<nlohmann::json> request(Method method, std::string_view path);
    Result<nlohmann::json> request(Method method, std::string_view path, const nlohmann::json& body);
    // One POST, authorised only when a token is in memory (no refresh); the body must be JSON.
    Result<nlohmann::json> post_diag(std::string_view path, const nlohmann::json& body);

    // ---- tokens ----

    // Saves the refresh token first; only then replaces the access token in memory.
    Result<void> store_tokens(const records::Tokens& tokens);
    // Forgets the access token and deletes the stored refresh token. Waits for a refresh under way,
    // so that it cannot store tokens again afterwards. Failures other than "not found" are logged.
    void clear_tokens();
    bool has_refresh_token() const;
    std::optional<std::string> access_token() const;

    // ---- sign-in, without an account ----

    // The reply's `dev_code` when it is a text.
    Result<std::optional<std::string>> send_login_code(const std::string& email);
    Result<void> verify_login_code(const std::string& email, const std::string& code);
    Result<void> auth_with_password(const std::string& login, const std::string& password, bool create);
    struct TelegramStart {
        std::string token;
        std::string url;
    };
    Result<TelegramStart> telegram_start(const std::string& device);
    // false while the user has not confirmed yet (202); true once signed in.
    Result<bool> telegram_poll(const std::string& token);

    // ---- account, chats, messenger link ----

    Result<records::Me> get_me();
    Result<void> patch_ui_lang(const std::string& lang);
    Result<void> patch_user_name(const std::string& name);
    Result<std::vector<records::Chat>> get_chats();
    Result<void> patch_chat_keywords(std::int64_t chat_id, const std::string& keywords);
    Result<void> delete_chat(std::int64_t chat_id);
    // The reply's `url` when it is a text, else "".
    Result<std::string> create_telegram_link();

    // ---- meetings and uploads (meeting ids are percent-encoded into the path) ----

    Result<std::string> create_meeting(const std::string& client_id, const std::optional<std::string>& title,
                                       const std::string& started_at, std::int64_t duration_sec);
    Result<std::string> create_live_meeting(const std::string& client_id, const std::string& started_at);
    Result<void> finish_meeting(const std::string& meeting_id, std::int64_t duration_sec);
    Result<void> delete_meeting(const std::string& meeting_id);
    // true when accepted; false when the server already has the chunk (409).
    Result<bool> upload_chunk(const std::string& meeting_id, const nlohmann::json& chunk);
    // 409 counts as success.
    Result<void> upload_transcript(const std::string& meeting_id, std::span<const records::Segment> segments,
                                   std::span<const records::SpeakerMark> marks);
    Result<nlohmann::json> get_transcript_page(const std::string& meeting_id, std::uint32_t offset);
    Result<nlohmann::json> patch_speaker_names(const std::string& meeting_id, const std::string& from,
                                               const std::string& to);
    Result<void> link_previous_meeting(const std::string& meeting_id, const std::optional<std::string>& previous_id);
    Result<nlohmann::json> share_meeting_to_chats(const std::string& meeting_id, std::span<const std::int64_t> chat_ids);

    // Calls the commands send through request() themselves; handed on unchanged.
    Result<nlohmann::json> list_meetings(std::uint32_t limit);                   // GET /meetings?limit=
    Result<nlohmann::json> get_meeting(const std::string& meeting_id);           // GET /meetings/{}
    Result<nlohmann::json> get_followups(const std::string& meeting_id);         // GET /meetings/{}/followups
    // `series_id` when a topic is chosen, else `new_name` when one is named, else the empty object.
    Result<void> set_topic(const std::string& meeting_id, const std::optional<std::string>& series_id,
                           const std::optional<std::string>& new_name);
    Result<nlohmann::json> all_tasks();                                          // GET /meetings/tasks
    Result<nlohmann::json> topics();                                             // GET /series

private:
    struct Sent {
        std::string url;
        Result<HttpReply> reply;
    };
    Sent send(Method method, std::string_view path, const std::optional<std::string>& body,
              const std::optional<std::string>& token, std::optional<std::chrono::milliseconds> timeout);
    // The access token to go on with; `used` is the token just refused (none when the call had none).
    Result<nlohmann::json> request_text(Method method, std::string_view path, const std::optional<std::string>& text);
    Result<std::string> refresh(const std::optional<std::string>& used);
    Result<void> store_tokens_locked(const records::Tokens& tokens);
    void clear_tokens_locked();
    CredentialEntry entry() const;
    // The sign-in calls' common ending: the status mapping, then Tokens stored.
    Result<void> sign_in_reply(const HttpReply& reply, const std::string& url);

    ApiConfig config_;
    std::shared_ptr<SecretStore> secrets_;
    HttpClient http_;

    mutable std::mutex base_mutex_;
    std::string base_url_;
    mutable std::mutex token_mutex_;
    std::optional<std::string> access_token_;
    std::mutex refresh_mutex_;
};

// Reads a reply body as JSON: "error decoding response body" with the reader's message below it.
Result<nlohmann::json> parse_reply(std::string_view body);

}  // namespace corvanta::api

/*
 * Sends JSON requests to the service and keeps the sign-in behind them: an access token in memory
 * and a refresh token in the secret store. Signed-in calls go through request_text, which gets a
 * token from refresh when there is none, repeats sends that got no answer, and renews the token
 * once after a 401. Each path ends in send, which checks the address before anything leaves.
 * refresh_mutex_ serialises changes to the sign-in, while token_mutex_ covers just the token in
 * memory; where both are needed, refresh_mutex_ is taken first.
 */
#include "api/client.h"

#include "core/log.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <format>

namespace corvanta::api {
namespace {

// Counts the first send too, so a request is repeated at most twice.
constexpr int kMaxSends = 3;

// Failures where no reply came, which request_text repeats for every method. After a timeout the
// server may already have acted on the request, so it can receive the same body twice.
bool transient(const Error& e) {
    const ErrorKind k = e.kind();
    return k == ErrorKind::Connect || k == ErrorKind::Timeout;
}

// ASCII only: the C library's classes follow the process locale, which the desktop toolkit sets
// from the environment, and an 8-bit locale counts bytes above 0x7F as letters.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

// The program's own reader refuses deeper nesting; replies handed on are written out again
// recursively, so a reply nested without end must stop here.
constexpr int kMaxReplyDepth = 128;

// Scans without recursion, so the depth of the body costs no stack here. Brackets inside strings
// don't count, and an escaped quote doesn't end a string. With a limit of 128 the 129th open
// bracket returns true. Pairing isn't checked; that is left to the parser.
bool deeper_than(std::string_view body, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Judges the text of the host and resolves no names, so a name other than localhost is refused
// even if it points to this machine. Brackets come off first because inet_pton doesn't accept
// "[::1]".
bool loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Gives nothing when curl can't parse the URL, which includes one without a scheme, since no
// default scheme is asked for. Both strings are copied before curl's own are freed.
std::optional<UrlParts> split_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            out = UrlParts{lower(scheme), host};
        // The scheme may have been fetched when the host was not; curl_free ignores a null
        // pointer.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// Paths are appended as they are and begin with a slash, as "/auth/refresh" does, so a slash left
// here would be doubled.
std::string strip_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

// The cause is dropped: an unreadable store and a missing entry give the same message.
Error login_required_error(const Error&) { return Error("Нужно войти в аккаунт"); }

// A store that can't be read counts as having no token.
bool has_refresh_token(SecretStore& store, const CredentialEntry& entry) {
    auto secret = store.get(entry);
    return secret && secret->has_value();
}

bool has_refresh_token() { return has_refresh_token(*system_secret_store(), refresh_token_entry()); }

Result<void> check_secure_url(const std::string& url) {
    auto parts = split_url(url);
    if (parts && (parts->scheme == "https" || (parts->scheme == "http" && loopback_host(parts->host)))) return {};
    return fail(std::format("Адрес сервера «{}» не подходит: данные входа отправляются только по https:// "
                            "(http:// — только на этот компьютер)",
                            url));
}

// Works byte by byte, so "a/b" becomes "a%2Fb" and a two-byte UTF-8 letter becomes two escapes.
// Dots stay in "a.b", but an id made only of dots is escaped, ".." becoming "%2E%2E", because a
// bare one is a relative path step.
std::string path_segment(std::string_view id) {
    const bool dots_only = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        const bool unreserved = ascii_alnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += std::format("%{:02X}", static_cast<unsigned>(c));
        }
    }
    return out;
}

Result<nlohmann::json> parse_reply(std::string_view body) {
    if (deeper_than(body, kMaxReplyDepth)) {
        // Only the strict reader knows exactly where its limit lies.
        if (auto strict = json::parse(body); !strict) return fail(decode_error(strict.error().message()));
    }
    auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
    // The body is parsed a second time only after a failure, to get the strict reader's message.
    auto strict = json::parse(body);
    return fail(decode_error(strict ? std::string("invalid JSON") : strict.error().message()));
}

// secrets_ and http_ are built from config_, so config_ must be declared before them in the class.
ApiClient::ApiClient(std::string base_url, ApiConfig config)
    : config_(std::move(config)),
      secrets_(config_.secrets ? config_.secrets : system_secret_store()),
      http_(HttpConfig{config_.connect_timeout, config_.request_timeout, config_.ca_file}),
      base_url_(strip_slashes(std::move(base_url))) {}

std::shared_ptr<ApiClient> ApiClient::create(std::string base_url, ApiConfig config) {
    return std::make_shared<ApiClient>(std::move(base_url), std::move(config));
}

void ApiClient::set_base_url(std::string url) {
    url = strip_slashes(std::move(url));
    std::lock_guard lock(base_mutex_);
    base_url_ = std::move(url);
}

std::string ApiClient::base_url() const {
    std::lock_guard lock(base_mutex_);
    return base_url_;
}

std::string ApiClient::url_for(std::string_view path) const { return base_url() + std::string(path); }

CredentialEntry ApiClient::entry() const { return config_.entry ? *config_.entry : refresh_token_entry(); }

std::optional<std::string> ApiClient::access_token() const {
    std::lock_guard lock(token_mutex_);
    return access_token_;
}

// Makes one attempt and leaves repeats to the callers. The URL is built anew each time, so a
// repeat follows a changed base URL, and it is returned with the reply for use in error texts.
ApiClient::Sent ApiClient::send(Method method, std::string_view path, const std::optional<std::string>& body,
                                const std::optional<std::string>& token,
                                std::optional<std::chrono::milliseconds> timeout) {
    Sent out{url_for(path), HttpReply{}};
    // Checked on every send, before the token or body is handed to the HTTP layer.
    if (auto ok = check_secure_url(out.url); !ok) {
        out.reply = std::unexpected(std::move(ok.error()));
        return out;
    }
    HttpRequest req;
    req.method = method;
    req.url = out.url;
    req.body = body;
    req.timeout = timeout;
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    out.reply = http_.send(req);
    return out;
}

Result<HttpReply> ApiClient::post_public(std::string_view path, const nlohmann::json& body, bool retry_timeouts) {
    const std::string text = json::dump(body);
    for (int sends = 1;; ++sends) {
        Sent s = send(Method::Post, path, text, std::nullopt, config_.public_timeout);
        if (s.reply) return std::move(s.reply);
        const Error& e = s.reply.error();
        // A failed connection is always worth repeating. A timeout is repeated only if the caller
        // allows it, since the server may have acted already.
        const bool again = e.kind() == ErrorKind::Connect || (retry_timeouts && e.kind() == ErrorKind::Timeout);
        if (sends >= kMaxSends || !again) return std::move(s.reply);
        log::get(log::kApi)->warn("{}: сеть не ответила ({}), повтор {}", path, e.message(), sends);
    }
}

Result<nlohmann::json> ApiClient::request(Method method, std::string_view path) {
    return request_text(method, path, std::nullopt);
}

Result<nlohmann::json> ApiClient::request(Method method, std::string_view path, const nlohmann::json& body) {
    return request_text(method, path, json::dump(body));
}

Result<nlohmann::json> ApiClient::request_text(Method method, std::string_view path,
                                               const std::optional<std::string>& text) {
    std::optional<std::string> token = access_token();
    if (!token) {
        auto fresh = refresh(std::nullopt);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        token = std::move(*fresh);
    }
    // Allows one renewal per request. A second 401 falls through to the status check and is
    // returned as an error, so the loop can't run on. The send counter restarts after the renewal,
    // giving at most six sends.
    bool refreshed_on_401 = false;
    for (;;) {
        Sent s;
        for (int sends = 1;; ++sends) {
            s = send(method, path, text, token, std::nullopt);
            if (s.reply) break;
            if (sends >= kMaxSends || !transient(s.reply.error())) return std::unexpected(std::move(s.reply.error()));
            log::get(log::kApi)->warn("{}: нет ответа ({}) — повторяю", path, s.reply.error().message());
        }
        const int status = s.reply->status;
        if (status == 401 && !refreshed_on_401) {
            refreshed_on_401 = true;
            auto fresh = refresh(token);
            if (!fresh) return std::unexpected(std::move(fresh.error()));
            token = std::move(*fresh);
            continue;
        }
        // A 204 has no body, and parsing an empty one would fail, so the caller gets JSON null.
        if (status == 204) return nlohmann::json(nullptr);
        if (status >= 400) return fail(status_error(status, s.url));
        return parse_reply(s.reply->body);
    }
}

// Takes the token the caller was refused, or none. If two threads get a 401 with token A, the
// first stores B; the second then finds B differs from A and returns it without another request.
// The lock is held through the network call, so others wait for its result.
Result<std::string> ApiClient::refresh(const std::optional<std::string>& used) {
    std::lock_guard refresh_lock(refresh_mutex_);
    {
        std::lock_guard lock(token_mutex_);
        // Someone else refreshed while this thread waited: go on with their token.
        if (access_token_ && (!used || *access_token_ != *used)) return *access_token_;
    }
    auto stored = secrets_->get(entry());
    if (!stored) return fail(login_required_error(stored.error()));
    if (!stored->has_value()) return fail(login_required_error(Error("no entry")));

    nlohmann::json body = nlohmann::json::object();
    body["refresh_token"] = **stored;
    const std::string text = json::dump(body);
    Sent s;
    for (int sends = 1;; ++sends) {
        s = send(Method::Post, "/auth/refresh", text, std::nullopt, std::nullopt);
        if (s.reply) break;
        // Unlike request_text, a timeout isn't repeated: the server may already have accepted this
        // refresh token and issued its successor.
        if (sends >= kMaxSends || s.reply.error().kind() != ErrorKind::Connect)
            return std::unexpected(std::move(s.reply.error()));
    }
    const int status = s.reply->status;
    if (status == 401) {
        clear_tokens_locked();
        return fail("Сессия истекла, войдите снова");
    }
    // Same text, but no status code: callers act on their own endpoint's 404 or 409 (drop the
    // chunks, count a meeting as closed), and the refresh's answer must not pass for that.
    if (status >= 400) return fail(status_error(status, s.url).message());
    auto tokens = records::tokens_from_json(s.reply->body);
    if (!tokens) return fail(decode_error(tokens.error().chain()));
    if (auto ok = store_tokens_locked(*tokens); !ok) return std::unexpected(std::move(ok.error()));
    return tokens->access_token;
}

// Sends once with whatever token is in memory, or none, and never refreshes, so a 401 comes back
// as an error.
Result<nlohmann::json> ApiClient::post_diag(std::string_view path, const nlohmann::json& body) {
    Sent s = send(Method::Post, path, json::dump(body), access_token(), config_.request_timeout);
    if (!s.reply) return std::unexpected(std::move(s.reply.error()));
    if (s.reply->status >= 400) return fail(status_error(s.reply->status, s.url));
    return parse_reply(s.reply->body);
}

Result<void> ApiClient::store_tokens(const records::Tokens& tokens) {
    // Serialised with refreshes, so a sign-in is never overwritten by a refresh of the old session.
    std::lock_guard refresh_lock(refresh_mutex_);
    return store_tokens_locked(tokens);
}

// Needs refresh_mutex_ held. The store is written first: if that fails, the token in memory stays
// as it was.
Result<void> ApiClient::store_tokens_locked(const records::Tokens& tokens) {
    if (auto ok = secrets_->set(entry(), tokens.refresh_token); !ok) return ok;
    std::lock_guard lock(token_mutex_);
    access_token_ = tokens.access_token;
    return {};
}

void ApiClient::clear_tokens() {
    std::lock_guard refresh_lock(refresh_mutex_);
    clear_tokens_locked();
}

// Needs refresh_mutex_ held and token_mutex_ free, as it locks the latter itself. A failed removal
// from the store is only logged.
void ApiClient::clear_tokens_locked() {
    {
        std::lock_guard lock(token_mutex_);
        access_token_.reset();
    }
    if (auto removed = secrets_->remove(entry()); !removed)
        log::get(log::kApi)->warn("Не удалось удалить сохранённый вход: {}", removed.error().chain());
}

bool ApiClient::has_refresh_token() const { return api::has_refresh_token(*secrets_, entry()); }

// Must be called without refresh_mutex_, which store_tokens takes. An error status or an
// undecodable body leaves the current sign-in untouched.
Result<void> ApiClient::sign_in_reply(const HttpReply& reply, const std::string& url) {
    if (reply.status >= 400) return fail(status_error(reply.status, url));
    auto tokens = records::tokens_from_json(reply.body);
    if (!tokens) return fail(decode_error(tokens.error().chain()));
    return store_tokens(*tokens);
}

}  // namespace corvanta::api

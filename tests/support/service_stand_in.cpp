/*
 * Runs an HTTP or HTTPS server on a loopback port in its own thread, answers requests from a table
 * of scripted routes and records what arrived. Each request passes through one catch-all handler
 * to Impl::handle, which picks the reply and stores the request under a single mutex, then sits
 * out any delay and writes the response. Tests change the routes and read the recordings under
 * that same mutex, so both can happen while the server is running. For TLS, a CA and a server
 * certificate are generated once per process and shared between instances.
 */
#include "service_stand_in.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <format>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvanta::test {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// ---- a throw-away CA and a server certificate for 127.0.0.1 / localhost ----

struct Pki {
    fs::path dir;
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
};

struct RemoveAtExit {
    fs::path dir;
    ~RemoveAtExit() {
        // The error_code overload reports failure without throwing; an exception leaving this
        // destructor would terminate the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a
// copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("stand-in: bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate: it names itself as issuer and is signed with its
// own key. The caller owns the result and must free it.
X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that permits
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // The offsets are seconds from now: validity runs from one hour ago to 60 * 60 * 24 * 30 =
    // 2,592,000 seconds, or 30 days, ahead.
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        // A client checks the host it dialled against these names. base_url uses the literal
        // address, which needs the IP entry; a DNS entry doesn't cover it.
        add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the names, key and extensions; a later
    // change would invalidate it.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

// Either pointer may be null and is then skipped, so one function writes certificate files and key
// files. The key is written unencrypted, as no cipher is passed.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("stand-in: cannot write " + path);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

Pki make_pki() {
    Pki p;
    // The process id in the name keeps test processes running in parallel out of each other's
    // directory.
    p.dir = fs::temp_directory_path() / std::format("corvanta-stand-in-{}", ::getpid());
    fs::create_directories(p.dir);
    p.ca_cert = (p.dir / "ca.pem").string();
    p.server_cert = (p.dir / "server.pem").string();
    p.server_key = (p.dir / "server-key.pem").string();
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!ca_key || !key) throw std::runtime_error("stand-in: key generation failed");
    X509* ca = make_cert(ca_key, "Corvanta test CA", 1, nullptr, nullptr, true);
    // The CA has to exist first: the leaf takes its issuer name and key identifier from it and is
    // signed with its key. That key is never written to disk.
    X509* leaf = make_cert(key, "127.0.0.1", 2, ca, ca_key, false);
    write_pem(p.ca_cert, ca, nullptr);
    write_pem(p.server_cert, leaf, nullptr);
    write_pem(p.server_key, nullptr, key);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return p;
}

// Made once per process, removed at its exit.
const Pki& pki() {
    static const Pki made = make_pki();
    // Holds its own copy of the path, so the removal at exit doesn't depend on `made` still being
    // alive.
    static const RemoveAtExit cleanup{made.dir};
    return made;
}

bool segment_match(std::string_view pattern, std::string_view path) {
    // "*" matches exactly one non-empty segment.
    while (true) {
        const auto pp = pattern.find('/');
        const auto ps = path.find('/');
        std::string_view a = pattern.substr(0, pp);
        std::string_view b = path.substr(0, ps);
        if (a == "*" ? b.empty() : a != b) return false;
        // At least one side has no slash left. The positions are equal only if both ended
        // together, so a longer path or a longer pattern is no match.
        if (pp == std::string_view::npos || ps == std::string_view::npos) return pp == ps;
        pattern.remove_prefix(pp + 1);
        path.remove_prefix(ps + 1);
    }
}

}  // namespace

// ---- Reply, RecordedRequest ----

Reply Reply::json(int status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Reply Reply::status_only(int status) {
    Reply r;
    r.status = status;
    // An empty content type tells handle to set no content, which leaves the response without a
    // body.
    r.content_type.clear();
    return r;
}

// The JSON body is never sent: handle sees the drop flag and installs a body provider that fails,
// so the client gets the status and headers but no complete body.
Reply Reply::dropped(int status) {
    Reply r = Reply::json(status, nlohmann::json::object());
    r.drop = true;
    return r;
}

bool RecordedRequest::has_header(std::string_view name) const { return headers.contains(lower(std::string(name))); }

// Names are lowered here and when stored, which makes the lookup case-insensitive. An absent
// header reads as an empty string; has_header tells it from a header that is present but empty.
std::string RecordedRequest::header(std::string_view name) const {
    auto it = headers.find(lower(std::string(name)));
    return it == headers.end() ? std::string() : it->second;
}

// With exceptions turned off, a malformed body gives a discarded value instead of a throw. Its
// is_object() is false, so callers can test for that.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// ---- the server ----

struct ServiceStandIn::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    // Guards the routes, fallback, recordings, meetings and stopping flag. The options, server and
    // port are set in the constructor before the listening thread starts.
    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    struct Route {
        std::string method;
        std::string path;
        std::vector<Reply> replies;
        std::function<Reply(const RecordedRequest&)> responder;
    };
    std::vector<Route> routes;
    Reply fallback_reply = Reply::json(404, {{"detail", "Not Found"}});
    std::vector<RecordedRequest> recorded;
    struct Meeting {
        std::string id;
        std::string client_id;
    };
    std::vector<Meeting> meetings;
    std::size_t meetings_made = 0;  // not reset, so an id is never handed out twice

    Reply pick(const RecordedRequest& req) {
        auto take = [&req](Route& route) {
            if (route.responder) return route.responder(req);
            Reply r = route.replies.front();
            // The last reply stays and repeats. With replies 503 and 200, the first request gets
            // 503 and later ones get 200.
            if (route.replies.size() > 1) route.replies.erase(route.replies.begin());
            return r;
        };
        // A route with neither responder nor replies is passed over, which keeps take from calling
        // front() on an empty vector.
        auto usable = [](const Route& r) { return r.responder || !r.replies.empty(); };
        for (auto& route : routes)
            if (route.method == req.method && route.path == req.path && usable(route)) return take(route);
        for (auto& route : routes)
            if (route.method == req.method && segment_match(route.path, req.path) && usable(route)) return take(route);
        return fallback_reply;
    }

    // Setting a known method and path again replaces the route in place and keeps its rank among
    // the patterns. Replies and responder are both overwritten; a leftover responder would
    // otherwise take precedence over new replies.
    void set(std::string method, std::string path, std::vector<Reply> replies,
             std::function<Reply(const RecordedRequest&)> responder) {
        std::lock_guard lock(mutex);
        for (auto& route : routes)
            if (route.method == method && route.path == path) {
                route.replies = std::move(replies);
                route.responder = std::move(responder);
                return;
            }
        routes.push_back(Route{std::move(method), std::move(path), std::move(replies), std::move(responder)});
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        const auto q = req.target.find('?');
        rec.path = req.target.substr(0, q);
        // The check matters because npos + 1 wraps to 0, which would copy the whole target into
        // the query. "/meetings?limit=5" splits into "/meetings" and "limit=5".
        if (q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) rec.headers.emplace(lower(name), value);
        rec.body = req.body;

        Reply reply;
        {
            std::lock_guard lock(mutex);
            reply = pick(rec);
            recorded.push_back(std::move(rec));
        }
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // Waiting releases the mutex, so other requests are answered during the delay. The
            // destructor sets `stopping` to end the wait early.
            stopping_cv.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.drop) {
            // The provider returns false at once, which makes httplib abandon the chunked body
            // after the headers have gone out. A type is filled in if the reply has none.
            res.set_chunked_content_provider(reply.content_type.empty() ? "application/json" : reply.content_type,
                                             [](size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    }
};

ServiceStandIn::ServiceStandIn() : ServiceStandIn(Options{}) {}

ServiceStandIn::ServiceStandIn(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    if (options.tls) {
        const Pki& p = pki();
        impl_->server = std::make_unique<httplib::SSLServer>(p.server_cert.c_str(), p.server_key.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    // Captures the Impl pointer, which stays put on the heap for as long as the server thread
    // runs; the destructor joins that thread before Impl is freed.
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    impl_->server->Patch(".*", handler);
    impl_->server->Delete(".*", handler);
    impl_->server->Put(".*", handler);
    // Binding happens before the thread starts, so the port is known and a failure is thrown to
    // the test rather than lost in the thread.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("stand-in: cannot listen on 127.0.0.1");
    impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
    // Returns once the server is accepting, so a test can connect as soon as the constructor
    // finishes.
    impl_->server->wait_until_ready();
}

ServiceStandIn::~ServiceStandIn() {
    {
        std::lock_guard lock(impl_->mutex);
        // Must be set before the server is stopped: the join below waits for running handlers, and
        // a long delayed reply would hold it up.
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int ServiceStandIn::port() const { return impl_->port; }

std::string ServiceStandIn::base_url() const {
    return std::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

// Empty without TLS. With TLS it names the CA certificate a client needs in order to verify the
// server.
std::string ServiceStandIn::ca_file() const { return impl_->options.tls ? pki().ca_cert : std::string(); }

api::ApiConfig ServiceStandIn::client_config(std::shared_ptr<api::SecretStore> secrets) const {
    api::ApiConfig c;
    c.connect_timeout = std::chrono::milliseconds(2000);
    c.request_timeout = std::chrono::milliseconds(5000);
    c.public_timeout = std::chrono::milliseconds(5000);
    c.ca_file = ca_file();
    c.secrets = std::move(secrets);
    c.entry = api::CredentialEntry{"corvanta-ai-test", "refresh-token"};
    return c;
}

void ServiceStandIn::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void ServiceStandIn::on(std::string method, std::string path, std::vector<Reply> replies) {
    impl_->set(std::move(method), std::move(path), std::move(replies), nullptr);
}

void ServiceStandIn::on(std::string method, std::string path, std::function<Reply(const RecordedRequest&)> responder) {
    impl_->set(std::move(method), std::move(path), {}, std::move(responder));
}

void ServiceStandIn::fallback(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback_reply = std::move(reply);
}

// Scripts a successful answer for each endpoint listed. Since `on` replaces a route with the same
// method and path, a test can call this first and then override single routes.
void ServiceStandIn::script_service() {
    const nlohmann::json tokens = {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}};
    const nlohmann::json ok = {{"ok", true}};
    on("POST", "/auth/login", Reply::json(200, ok));
    on("POST", "/auth/verify", Reply::json(200, tokens));
    on("POST", "/auth/password", Reply::json(200, tokens));
    on("POST", "/auth/register", Reply::json(200, tokens));
    on("POST", "/auth/refresh", Reply::json(200, tokens));
    on("POST", "/auth/telegram/start",
       Reply::json(200, {{"token", "tg-token"}, {"url", "https://t.me/corvanta_bot?start=tg-token"}}));
    on("POST", "/auth/telegram/poll", Reply::json(200, tokens));
    on("GET", "/me",
       Reply::json(200, {{"email", "user@example.com"},
                         {"name", "Тест"},
                         {"telegram_linked", false},
                         {"bot_username", "corvanta_bot"}}));
    on("PATCH", "/me", Reply::json(200, ok));
    on("GET", "/me/chats", Reply::json(200, nlohmann::json::array()));
    on("PATCH", "/me/chats/*", Reply::json(200, ok));
    on("DELETE", "/me/chats/*", Reply::status_only(204));
    on("POST", "/me/telegram-link", Reply::json(200, {{"url", "https://t.me/corvanta_bot?start=link"}}));
    on("GET", "/meetings", Reply::json(200, nlohmann::json::array()));
    script_meetings();
    on("GET", "/meetings/tasks", Reply::json(200, nlohmann::json::array()));
    on("GET", "/meetings/*",
       Reply::json(200, {{"id", "meeting-1"},
                         {"status", "done"},
                         {"title", "Встреча"},
                         {"result", {{"title", "Встреча"}, {"action_items", nlohmann::json::array()}}}}));
    on("DELETE", "/meetings/*", Reply::status_only(204));
    on("POST", "/meetings/*/finish", Reply::json(200, ok));
    on("POST", "/meetings/*/chunks", Reply::json(201, ok));
    on("POST", "/meetings/*/transcript", Reply::json(201, ok));
    on("GET", "/meetings/*/transcript", Reply::json(200, {{"segments", nlohmann::json::array()}, {"total", 0}}));
    on("PATCH", "/meetings/*/speakers", Reply::json(200, ok));
    on("POST", "/meetings/*/link", Reply::json(200, ok));
    on("POST", "/meetings/*/share", Reply::json(200, {{"shared", nlohmann::json::array()}}));
    on("GET", "/meetings/*/followups", Reply::json(200, nlohmann::json::array()));
    on("POST", "/meetings/*/series", Reply::json(200, ok));
    on("GET", "/series", Reply::json(200, nlohmann::json::array()));
    on("POST", "/client/events", Reply::json(200, ok));
    on("POST", "/client/logs", Reply::json(200, {{"id", 1}}));
    on("GET", "/models/ggml-large-v3-turbo-q5_0.bin", Reply::text(200, "model", "application/octet-stream"));
}

// Each POST creates a meeting, even for a client_id seen before, so meetings_for can reveal a
// repeated creation. A body that isn't JSON, or has no string client_id, is stored under an empty
// one.
void ServiceStandIn::script_meetings() {
    // Responders run under the stand-in's lock, so the list is touched here without taking it.
    on("POST", "/meetings", [impl = impl_.get()](const RecordedRequest& req) {
        const nlohmann::json body = req.json();
        std::string client_id;
        if (body.is_object() && body.contains("client_id") && body["client_id"].is_string())
            client_id = body["client_id"].get<std::string>();
        // The counter is raised before it is formatted, so the first id is "meeting-1".
        std::string id = std::format("meeting-{}", ++impl->meetings_made);
        impl->meetings.push_back({id, std::move(client_id)});
        return Reply::json(201, {{"id", id}});
    });
}

std::size_t ServiceStandIn::meetings_for(std::string_view client_id) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(impl_->meetings, [&](const Impl::Meeting& m) { return m.client_id == client_id; }));
}

std::vector<std::string> ServiceStandIn::created_meetings() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& m : impl_->meetings) out.push_back(m.id);
    return out;
}

// Until routes are set again, requests get the 404 fallback. Ids carry on: after two meetings, the
// next one following a reset is "meeting-3".
void ServiceStandIn::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
    impl_->meetings.clear();
    impl_->fallback_reply = Reply::json(404, {{"detail", "Not Found"}});
    impl_->recorded.clear();
}

// Returns a copy taken under the lock, because server threads may append while the caller reads.
std::vector<RecordedRequest> ServiceStandIn::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> ServiceStandIn::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t ServiceStandIn::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

// Leaves routes and meetings alone, so a reply sequence that is partly used up continues from
// where it was.
void ServiceStandIn::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

std::string ServiceStandIn::closed_url() {
    // The port stays bound (never listening) for the life of the process: connections to it are
    // refused, and no other server of a parallel test can be handed the same port meanwhile.
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname then reads the choice back, in
        // network byte order, hence ntohs.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("stand-in: cannot reserve a closed port");
        return static_cast<int>(ntohs(addr.sin_port));
    }();
    return std::format("http://127.0.0.1:{}", port);
}

}  // namespace corvanta::test

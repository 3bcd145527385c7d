/*
 * Carries HTTP exchanges over libcurl's easy interface, blocking the caller until each ends. Every
 * transfer gets its own handle, set up by common_options and watched by watch_connect, so that
 * transport_error can tell a failed connection from a request that ran out of time.
 * HttpClient::send gathers the body in memory and returns a reply of whatever status, while
 * stream_get passes the body to handlers piece by piece and turns 400 and above into an error.
 * Transfers share the default CA path, kept under a mutex, and curl's one-time global set-up,
 * which must precede the first handle.
 */
#include "api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <format>
#include <memory>
#include <mutex>

namespace corvanta::api {
namespace {

// is_request_failure searches error chains for these two texts: this one as a prefix, since the
// address follows it, and the next as a whole message. A message built in another form would no
// longer be recognised.
constexpr std::string_view kSendContext = "error sending request for url";
constexpr std::string_view kDecodeContext = "error decoding response body";

// Guards g_ca_file, which is read anew for each transfer without a CA file of its own, so a change
// takes effect from the next such transfer.
std::mutex g_ca_mutex;
std::string g_ca_file;

void global_init() {
    static std::once_flag once;
    // Clients may be built and streams started on several threads at once; call_once makes the
    // later ones wait until the set-up is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// curl keeps a pointer to the header list and does not copy it, so the owner must outlive
// curl_easy_perform.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist append(Slist list, const std::string& line) {
    curl_slist* raw = curl_slist_append(list.get(), line.c_str());
    // curl returns the head of the grown list, or null with the old list untouched. The old owner
    // must let go before the new one takes the head, or the same nodes would be freed twice.
    if (raw) {
        (void)list.release();
        return Slist(raw);
    }
    return list;
}

// Loopback must never go through a proxy the environment names, whatever no_proxy says.
std::string no_proxy_list() {
    std::string out = "localhost,127.0.0.1,::1";
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
        // An empty variable is passed over, so NO_PROXY still counts when no_proxy is set to
        // nothing. The first one with a value wins and the two are not merged.
        if (const char* v = std::getenv(var); v && *v) {
            out += ',';
            out += v;
            break;
        }
    }
    return out;
}

// curl copies the strings set here, so they may be temporaries, but errbuf is written during the
// transfer and must live until it ends.
void common_options(CURL* h, const std::string& url, std::chrono::milliseconds connect_timeout,
                    const std::string& ca_file, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Without this curl may use signals to time out name lookups, which does not work in a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Ids are percent-encoded by the caller; keep curl from folding any dot segments on its own.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    const std::string ca = ca_file.empty() ? default_ca_file() : ca_file;
    // The caller's file comes first, then the process default; with neither, curl keeps its
    // built-in certificate source.
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // The environment is read once, at the first transfer; later changes to the variables have no
    // effect.
    static const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
}

// Runs once the connection (TLS included) stands, just before the request goes out on it.
int mark_connected(void* user, char*, char*, int, int) {
    *static_cast<bool*>(user) = true;
    return CURL_PREREQFUNC_OK;
}

// `connected` must outlive the transfer. It is never set back, so after a redirect it still tells
// of the first connection.
void watch_connect(CURL* h, bool* connected) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &mark_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, connected);
}

// Sorts a failed transfer into Connect, Timeout or Io, as described in the header.
Error transport_error(bool connected, CURLcode code, const char* errbuf, const std::string& url) {
    // curl does not fill the buffer for every failure; the code's general text stands in then.
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : curl_easy_strerror(code);
    ErrorKind kind = ErrorKind::Io;
    switch (code) {
    // These codes arise while resolving, connecting or setting up TLS, before the request goes
    // out. The distinction matters to post_public, which resends after any connection error but
    // after a time-out only when asked.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
        kind = ErrorKind::Connect;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        // Running out of time before the connection (and its TLS set-up) stood is the connection
        // limit, a connection error; afterwards it is the request's own time-out.
        if (connected) {
            kind = ErrorKind::Timeout;
            detail = "operation timed out";
        } else {
            kind = ErrorKind::Connect;
        }
        break;
    // Anything else, such as a connection dropped in the middle of a reply, stays Io and is
    // recognised later by the context added below.
    default:
        break;
    }
    return Error(std::move(detail), kind).wrap(std::format("{} ({})", kSendContext, url));
}

// curl takes any count other than the one it passed as a write failure, so the full size must be
// returned.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

// The views cover whole string literals, so data() ends in a NUL; send relies on that when it
// hands the name to curl.
std::string_view method_name(Method m) {
    switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    }
    return "GET";
}

void set_default_ca_file(std::string path) {
    std::lock_guard lock(g_ca_mutex);
    g_ca_file = std::move(path);
}

std::string default_ca_file() {
    std::lock_guard lock(g_ca_mutex);
    // Returns a copy made under the lock, so the caller holds nothing that a later
    // set_default_ca_file could change.
    return g_ca_file;
}

HttpClient::HttpClient(HttpConfig config) : config_(std::move(config)) { global_init(); }

Result<HttpReply> HttpClient::send(const HttpRequest& request) const {
    Easy h(curl_easy_init());
    if (!h) return fail(Error("http client").wrap(std::format("{} ({})", kSendContext, request.url)));
    char errbuf[CURL_ERROR_SIZE] = {};
    common_options(h.get(), request.url, config_.connect_timeout, config_.ca_file, errbuf);
    // This limit covers the whole exchange, connecting included, unlike the connection limit set
    // in common_options.
    const auto timeout = request.timeout.value_or(config_.timeout);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // A 3xx comes back as an ordinary reply, so the request's headers are not sent on to another
    // address.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);

    Slist headers;
    for (const auto& [name, value] : request.headers) headers = append(std::move(headers), name + ": " + value);
    // A large body must not wait for "100 Continue".
    headers = append(std::move(headers), "Expect:");

    switch (request.method) {
    case Method::Get:
        curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
        break;
    case Method::Post:
        curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
        break;
    case Method::Patch:
    case Method::Delete:
        // Changes only the word in the request line; a body, if there is one, is attached below.
        curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
        break;
    }
    if (request.body) {
        headers = append(std::move(headers), "Content-Type: application/json");
        // The explicit size lets the body contain NUL bytes. curl does not copy the data, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == Method::Post) {
        headers = append(std::move(headers), "Content-Type:");  // curl would claim a form otherwise
        // An explicit empty body makes curl send a length of zero; with no fields set it would try
        // to read the body from its input callback.
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "");
    }
    // Set only after the last append, because the first one turns a null list into a real head.
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());

    bool connected = false;
    watch_connect(h.get(), &connected);
    HttpReply reply;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);

    const CURLcode code = curl_easy_perform(h.get());
    if (code != CURLE_OK) return fail(transport_error(connected, code, errbuf, request.url));
    // curl writes a long through this pointer, so the status cannot be read straight into the int
    // field.
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    return reply;
}

// Status 404 gives "HTTP status client error (404 Not Found) for url (…)"; 599 has no phrase here
// and gives "server error (599)". The number is also kept in the error itself.
Error status_error(int status, std::string_view url) {
    const char* side = status >= 500 ? "server" : "client";
    std::string_view reason = reason_phrase(status);
    std::string code = reason.empty() ? std::to_string(status) : std::format("{} {}", status, reason);
    return Error(std::format("HTTP status {} error ({}) for url ({})", side, code, url), ErrorKind::Status,
                 status);
}

Error decode_error(std::string cause) {
    return Error(std::move(cause), ErrorKind::Json).wrap(std::string(kDecodeContext));
}

// Tells a failed exchange with a server from other errors, such as a file's. Three kinds settle it
// at once; for the rest the chain is searched from the outermost message down to the last cause.
bool is_request_failure(const Error& e) {
    switch (e.kind()) {
    case ErrorKind::Connect:
    case ErrorKind::Timeout:
    case ErrorKind::Status: return true;
    default: break;
    }
    // A reply cut short is Io and an unreadable reply Json, like a file's: the context tells them apart.
    for (const Error* link = &e; link; link = link->cause())
        if (link->message().starts_with(kSendContext) || link->message() == kDecodeContext) return true;
    return false;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // status_error takes the empty text as "no phrase" and prints the number alone.
    default: return "";
    }
}

namespace {

// Lives on stream_get's stack for one transfer. It records why a callback stopped the transfer,
// since curl itself reports just a write error; handle and handlers are borrowed.
struct StreamState {
    CURL* handle = nullptr;
    const StreamHandlers* handlers = nullptr;
    bool headers_seen = false;
    bool aborted = false;
    int error_status = 0;
};

// Reports the final reply's status once, before its first byte; false stops the transfer.
bool stream_begin(StreamState& s) {
    // Later calls give true even after a refusal, so stream_get must check error_status and
    // aborted before calling again.
    if (s.headers_seen) return true;
    s.headers_seen = true;
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    // Stops before any of an error page's body reaches on_chunk.
    if (status >= 400) {
        s.error_status = static_cast<int>(status);
        return false;
    }
    // curl reports -1 when the server names no length; the handler then gets an empty optional
    // instead of a false zero.
    curl_off_t length = -1;
    curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> len;
    if (length >= 0) len = static_cast<std::uint64_t>(length);
    if (s.handlers->on_headers && !s.handlers->on_headers(static_cast<int>(status), len)) {
        s.aborted = true;
        return false;
    }
    return true;
}

size_t stream_write(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<StreamState*>(user);
    // Returning 0 for a piece that has bytes makes curl end the transfer with a write error.
    if (!stream_begin(s)) return 0;
    const size_t total = size * n;
    if (s.handlers->on_chunk && !s.handlers->on_chunk(std::span<const char>(data, total))) {
        s.aborted = true;
        return 0;
    }
    return total;
}

}  // namespace

Result<void> stream_get(const std::string& url, const StreamConfig& config, const StreamHandlers& handlers) {
    global_init();
    Easy h(curl_easy_init());
    if (!h) return fail(Error("http client").wrap(std::format("{} ({})", kSendContext, url)));
    char errbuf[CURL_ERROR_SIZE] = {};
    common_options(h.get(), url, config.connect_timeout, config.ca_file, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    // With redirects off, a 3xx is below 400 and so goes to the handlers like any other reply.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
    // A redirect may lead to https only, even when the first address was plain http.
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
    // No overall limit: a stall of read_timeout with no byte at all ends the transfer as a time-out.
    const long stall_s = std::max(1L, static_cast<long>((config.read_timeout.count() + 999) / 1000));
    // curl counts whole seconds, so the limit is rounded up: 1500 ms gives 2499 / 1000 = 2 s. Zero
    // gives 0 and is raised to 1, because 0 would switch the check off.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, stall_s);

    bool connected = false;
    watch_connect(h.get(), &connected);
    StreamState state;
    state.handle = h.get();
    state.handlers = &handlers;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &stream_write);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &state);

    const CURLcode code = curl_easy_perform(h.get());
    // The recorded reasons are tested before curl's code, or a refusal by status or handler would
    // be reported as a transport failure.
    if (state.error_status) return fail(status_error(state.error_status, url));
    if (state.aborted) return fail("скачивание прервано");
    // on_chunk may already have received part of the body by now, so data handed over is complete
    // only when this function succeeds.
    if (code != CURLE_OK) return fail(transport_error(connected, code, errbuf, url));
    // An empty body never reaches the write callback.
    if (!stream_begin(state)) {
        // An error reply without a body gets here: curl reports success, and the status is first
        // seen by the call above.
        if (state.error_status) return fail(status_error(state.error_status, url));
        return fail("скачивание прервано");
    }
    return {};
}

}  // namespace corvanta::api

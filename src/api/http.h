#pragma once
// The HTTPS layer under the service client and the model download: libcurl easy handles, one per call.
// Threading: every function may be called from any thread at once; each call blocks its caller.
//
// Failures come back as corvanta::Error values whose innermost kind tells them apart:
//   Connect  the request could not go out (name resolution, refused connection, TLS set-up, or the
//            connection time limit ran out);
//   Timeout  the request's overall limit (or the stream's read limit) ran out after connecting;
//   Io       any other failure to send the request or read its reply (reply cut short, bad address);
//   Status   an error status, where the caller asked for one (status_error);
//   Json     a reply that is not JSON (decode_error).
// A transport failure reads "error sending request for url (URL)" with the cause below it.

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::api {

enum class Method { Get, Post, Patch, Delete };
std::string_view method_name(Method m);

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent with the content type "application/json" when present. A POST without one has no body.
    std::optional<std::string> body;
    // Overrides the client's overall time limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
};

struct HttpReply {
    int status = 0;
    std::string body;
};

struct HttpConfig {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{60'000};
    // CA bundle to verify servers with; empty: default_ca_file(), and when that is empty the system's.
    std::string ca_file;
};

// A CA bundle for every client made afterwards without one of its own (tests point it at the
// stand-in's certificate). Verification itself is always on.
void set_default_ca_file(std::string path);
std::string default_ca_file();

// A blocking HTTP(S) client with fixed time limits. Redirects are never followed.
class HttpClient {
public:
    explicit HttpClient(HttpConfig config = {});

    // The reply whatever its status, or a transport error (Connect, Timeout or Io).
    Result<HttpReply> send(const HttpRequest& request) const;

    const HttpConfig& config() const noexcept { return config_; }

private:
    HttpConfig config_;
};

// "HTTP status client error (404 Not Found) for url (URL)", or "server error" for 500 and above;
// kind Status, carrying the code.
Error status_error(int status, std::string_view url);
// "error decoding response body" with `cause` below it; kind Json.
Error decode_error(std::string cause);
// The standard reason phrase of a status code, "" for an unknown one.
std::string_view reason_phrase(int status);
// Whether `e` came from a request to a server: it could not go out, its reply did not come or could
// not be read, or the server answered an error status. Anything else failed on this machine.
bool is_request_failure(const Error& e);

struct StreamConfig {
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest wait for the reply to start and for each further piece of its body; the whole download
    // has no limit.
    std::chrono::milliseconds read_timeout{60'000};
    // Model hosts answer with redirects to their storage; only https:// targets are followed.
    bool follow_redirects = true;
    std::string ca_file;  // as in HttpConfig
};

struct StreamHandlers {
    // Called once with the final status (below 400) and the reply's Content-Length when it has one.
    // Returning false aborts the download.
    std::function<bool(int status, std::optional<std::uint64_t> content_length)> on_headers;
    // Called for each piece of the body as it arrives. Returning false aborts the download.
    std::function<bool(std::span<const char> bytes)> on_chunk;
};

// Streaming GET (the speech-model download): a status of 400 or above gives status_error without
// calling the handlers; a handler's abort gives the message "скачивание прервано"; transport failures
// are classified as above.
Result<void> stream_get(const std::string& url, const StreamConfig& config,
                        const StreamHandlers& handlers);

}  // namespace corvanta::api

// The HTTPS layer: the streaming GET of the model download and the no-redirect rule of service calls.
#include "api/http.h"

#include "support/service_stand_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanta {
namespace {

using api::StreamConfig;
using api::StreamHandlers;
using test::Reply;
using test::ServiceStandIn;
using namespace std::chrono_literals;

const char* const kModel = "/models/ggml-large-v3-turbo-q5_0.bin";

// Records what stream_get reports. The handlers keep a pointer to this object, so it must stay in
// place until the call has returned.
struct Download {
    int status = 0;
    std::optional<std::uint64_t> length;
    int header_calls = 0;
    std::string bytes;
    std::size_t chunks = 0;
    std::size_t stop_after = 0;  // abort after this many bytes; 0: never

    // The first handler takes the status and the length, the second each piece of the body;
    // returning false from either ends the download.
    StreamHandlers handlers() {
        return {[this](int s, std::optional<std::uint64_t> len) {
                    ++header_calls;
                    status = s;
                    length = len;
                    return true;
                },
                [this](std::span<const char> b) {
                    bytes.append(b.data(), b.size());
                    ++chunks;
                    // The limit is checked after the piece is added, so that piece is kept whole:
                    // with stop_after = 1 the download ends after the first piece, however long it
                    // is.
                    return stop_after == 0 || bytes.size() < stop_after;
                }};
    }
};

StreamConfig quick(const ServiceStandIn& server) {
    StreamConfig c;
    c.connect_timeout = 2s;
    c.read_timeout = 1s;
    c.ca_file = server.ca_file();
    return c;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The values run 0, 31, 62 and so on and repeat after 251 bytes. As 251 is prime, pieces of a
    // power-of-two size don't line up with the period, so a lost, doubled or swapped piece changes
    // the text.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 251);
    return s;
}

TEST(StreamGet, DeliversTheBodyInPiecesWithItsLength) {
    for (bool tls : {false, true}) {
        ServiceStandIn server({.tls = tls});
        // Large enough to arrive in more than one piece, which the chunk count below relies on.
        const std::string body = pattern(3'000'000);
        server.on("GET", kModel, Reply::text(200, body, "application/octet-stream"));
        Download d;
        auto r = api::stream_get(server.base_url() + kModel, quick(server), d.handlers());
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(d.header_calls, 1);
        EXPECT_EQ(d.status, 200);
        EXPECT_EQ(d.length, 3'000'000u);
        EXPECT_EQ(d.bytes, body) << "tls " << tls;
        EXPECT_GT(d.chunks, 1u);
    }
}

TEST(StreamGet, EmptyBodyStillReportsHeaders) {
    ServiceStandIn server;
    server.on("GET", kModel, Reply::text(200, "", "application/octet-stream"));
    Download d;
    ASSERT_TRUE(api::stream_get(server.base_url() + kModel, quick(server), d.handlers()));
    EXPECT_EQ(d.header_calls, 1);
    // A length of zero is reported as 0, not as unknown.
    EXPECT_EQ(d.length, 0u);
}

TEST(StreamGet, Failures) {
    ServiceStandIn server;
    const std::string url = server.base_url() + kModel;
    {
        // For an error status neither handler is called, so the error page can't end up in a model
        // file; status and address reach the caller through the error alone.
        server.on("GET", kModel, Reply::json(404, {{"detail", "Not Found"}}));
        Download d;
        auto r = api::stream_get(url, quick(server), d.handlers());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "HTTP status client error (404 Not Found) for url (" + url + ")");
        EXPECT_EQ(r.error().status(), 404);
        EXPECT_EQ(d.header_calls, 0);
        EXPECT_TRUE(d.bytes.empty());
    }
    {
        server.on("GET", kModel, Reply::text(200, pattern(2'000'000), "application/octet-stream"));
        Download d;
        d.stop_after = 1;
        auto r = api::stream_get(url, quick(server), d.handlers());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "скачивание прервано");
        EXPECT_LT(d.bytes.size(), 2'000'000u);
    }
    {
        // The server still has the 2 MB reply from the block above. Refusing at the headers gives
        // the same error as stopping within the body.
        StreamHandlers refuse{[](int, std::optional<std::uint64_t>) { return false; },
                              [](std::span<const char>) { return true; }};
        auto r = api::stream_get(url, quick(server), refuse);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "скачивание прервано");
    }
    {
        // The reply comes after 4 s and the read limit is 1 s. Connecting itself succeeds, so this
        // is a Timeout, while the closed port in the next block is a Connect error.
        server.on("GET", kModel, Reply::text(200, "late", "application/octet-stream").after(4s));
        Download d;
        auto r = api::stream_get(url, quick(server), d.handlers());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(r.error().chain(), "error sending request for url (" + url + "): operation timed out");
    }
    {
        Download d;
        auto r = api::stream_get(ServiceStandIn::closed_url() + kModel, quick(server), d.handlers());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
    }
}

TEST(StreamGet, FollowsRedirectsOnlyToHttps) {
    // The rule looks at where a redirect leads, not where the download starts: the hub is plain
    // HTTP in both cases, and only the hop to the TLS storage is followed.
    ServiceStandIn storage({.tls = true});
    storage.on("GET", "/blob", Reply::text(200, "model-bytes", "application/octet-stream"));
    ServiceStandIn hub;
    Reply to_https = Reply::status_only(302);
    to_https.headers = {{"Location", storage.base_url() + "/blob"}};
    Reply to_http = Reply::status_only(302);
    to_http.headers = {{"Location", hub.base_url() + "/plain"}};
    hub.on("GET", "/secure", to_https);
    hub.on("GET", "/insecure", to_http);
    hub.on("GET", "/plain", Reply::text(200, "should not be fetched"));

    // The settings come from the storage server, because the second hop has to verify its
    // certificate.
    auto config = quick(storage);
    Download d;
    auto r = api::stream_get(hub.base_url() + "/secure", config, d.handlers());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(d.bytes, "model-bytes");

    Download refused;
    EXPECT_FALSE(api::stream_get(hub.base_url() + "/insecure", config, refused.handlers()));
    // The error alone would not show that the plain address was left alone; the request count
    // does.
    EXPECT_EQ(hub.count("GET", "/plain"), 0u);
}

TEST(HttpClient, ServiceCallsDoNotFollowRedirects) {
    ServiceStandIn server;
    // A followed 307 repeats the method and the body, so the password would be posted to another
    // address. Instead the redirect comes back as an ordinary result and the caller sees its
    // status.
    Reply moved = Reply::status_only(307);
    moved.headers = {{"Location", server.base_url() + "/elsewhere"}};
    server.on("POST", "/auth/password", moved);
    api::HttpClient http;
    auto r = http.send({api::Method::Post, server.base_url() + "/auth/password", {}, "{}", std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(server.count("POST", "/elsewhere"), 0u);
}

// Codes from 400 are called client errors and 502 a server error. 499 has no standard phrase, so
// the number stands alone in the brackets, without a trailing blank.
TEST(HttpClient, StatusErrorTexts) {
    struct Case {
        int status;
        const char* want;
    } cases[] = {
        {400, "HTTP status client error (400 Bad Request) for url (https://x/y)"},
        {401, "HTTP status client error (401 Unauthorized) for url (https://x/y)"},
        {409, "HTTP status client error (409 Conflict) for url (https://x/y)"},
        {413, "HTTP status client error (413 Payload Too Large) for url (https://x/y)"},
        {429, "HTTP status client error (429 Too Many Requests) for url (https://x/y)"},
        {499, "HTTP status client error (499) for url (https://x/y)"},
        {502, "HTTP status server error (502 Bad Gateway) for url (https://x/y)"},
    };
    for (const auto& c : cases) {
        const Error e = api::status_error(c.status, "https://x/y");
        EXPECT_EQ(e.message(), c.want);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.kind(), ErrorKind::Status);
    }
}

}  // namespace
}  // namespace corvanta

// The service client's transport: addresses, resend rules, the token refresh and the token store.
#include "api/client.h"

#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

namespace corvanta {
namespace {

using api::ApiClient;
using api::Method;
using test::Reply;
using test::ServiceStandIn;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The pair a successful refresh hands out. Both values differ from the "stale" and "refresh-old"
// of signed_in(), so a test can tell which generation of token was sent or stored.
const nlohmann::json kFreshTokens = {{"access_token", "access-new"}, {"refresh_token", "refresh-new"}};

// Members are initialised in the order they are declared, and this order matters: config is built
// from server and store, and entry from config. Tests that need other timeouts change config
// before they call client() or signed_in().
struct ApiClientTest : ::testing::Test {
    ServiceStandIn server;
    std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
    api::ApiConfig config = server.client_config(store);
    // The key under which the tests look into the store directly; the dereference relies on
    // client_config() having filled in an entry.
    api::CredentialEntry entry = *config.entry;

    std::shared_ptr<ApiClient> client() { return ApiClient::create(server.base_url(), config); }
    // Goes through store_tokens(), so the access token ends up in the client's memory and
    // "refresh-old" in the store. EXPECT is used because ASSERT returns without a value, which a
    // function that returns a client cannot do.
    std::shared_ptr<ApiClient> signed_in(const std::string& access = "stale") {
        auto c = client();
        EXPECT_TRUE(c->store_tokens({access, "refresh-old"}));
        return c;
    }
};

// The cut repeats until no slash is left at the end: "///" becomes an empty base, and
// url_for("/me") is then just "/me". A slash inside the path, as in "/v1", stays.
TEST(ApiAddress, TrailingSlashesGoAndNothingElseChanges) {
    struct Case {
        std::string given, base, me;
    } cases[] = {
        {"https://api.example.com///", "https://api.example.com", "https://api.example.com/me"},
        {"https://api.example.com/v1/", "https://api.example.com/v1", "https://api.example.com/v1/me"},
        {"", "", "/me"},
        {"///", "", "/me"},
    };
    for (const auto& c : cases) {
        // The address can arrive through set_base_url() or the constructor, and both must trim it
        // alike. The placeholder makes sure that the first result comes from the setter.
        ApiClient client("placeholder");
        client.set_base_url(c.given);
        EXPECT_EQ(client.base_url(), c.base) << c.given;
        EXPECT_EQ(client.url_for("/me"), c.me) << c.given;
        EXPECT_EQ(ApiClient(c.given).base_url(), c.base) << c.given;
    }
}

// The scheme is compared without regard to case, and loopback covers the whole 127.x.x.x range,
// not just 127.0.0.1. The host must be matched whole: "127.0.0.1.example.com" begins like a
// loopback address but is an ordinary name that can resolve anywhere.
TEST(ApiAddress, TokensGoOnlyToHttpsOrLoopback) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://api.corvanta.ai/me", true},
        {"HTTPS://api.corvanta.ai/me", true},
        {"http://127.0.0.1:8080/me", true},
        {"http://127.12.0.3/me", true},
        {"http://localhost:3000/me", true},
        {"http://[::1]:3000/me", true},
        // refused: plain text to anything that is not this machine
        {"http://api.corvanta.ai/me", false},
        {"http://127.0.0.1.example.com/me", false},
        {"http://128.0.0.1/me", false},
        {"http://localhost.example.com/me", false},
        {"ftp://127.0.0.1/me", false},
        {"/me", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api::check_secure_url(c.url).has_value(), c.ok) << c.url;
}

TEST_F(ApiClientTest, PlainHttpToAnotherHostSendsNothing) {
    // With a refresh token in the store but no access token in memory, request() begins with a
    // refresh. That is why the message below names /auth/refresh and not /me.
    store->put(entry, "refresh-old");
    auto c = ApiClient::create("http://example.invalid", config);
    auto r = c->request(Method::Get, "/me");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("Адрес сервера «http://example.invalid/auth/refresh» не подходит"));
    // A public call carries no token, but its body holds a password, so the same address rule
    // applies to it.
    auto p = c->post_public("/auth/password", {{"login", "a"}, {"password", "b"}}, false);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), HasSubstr("https://"));
}

// Letters, digits and "-", "_", ".", "~" pass unchanged, and other characters become %XX for each
// UTF-8 byte: "ид" is four bytes and gives four groups. An id of just "." or ".." is escaped
// although dots are otherwise kept, since URL handling would resolve it as a path step.
TEST(ApiPath, IdsBecomeOneEscapedSegment) {
    struct Case {
        const char* id;
        const char* want;
    } cases[] = {
        {"0f3a9c", "0f3a9c"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"x/../../me", "x%2F..%2F..%2Fme"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a b?c#d%", "a%20b%3Fc%23d%25"},
        {"ид", "%D0%B8%D0%B4"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::path_segment(c.id), c.want) << c.id;
}

TEST_F(ApiClientTest, HostileMeetingIdStaysInsideItsEndpoint) {
    auto c = signed_in("good");
    server.on("DELETE", "/meetings/*", Reply::status_only(204));
    // Unescaped, this id would make "/meetings/x/../../me": the first ".." removes "x", the second
    // removes "meetings", and the DELETE would land on "/me".
    ASSERT_TRUE(c->delete_meeting("x/../../me"));
    ASSERT_TRUE(c->delete_meeting(".."));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The recorded path still holds the escapes, which shows that nothing between the client and
    // the server resolved the dots.
    EXPECT_EQ(reqs[0].path, "/meetings/x%2F..%2F..%2Fme");
    EXPECT_EQ(reqs[1].path, "/meetings/%2E%2E");
}

// ---- post_public ----

TEST_F(ApiClientTest, PublicConnectionErrorsAreSentThreeTimesWithNumberedWarnings) {
    // The capture starts before the call because the warnings are written while it runs.
    test::LogCapture logs;
    auto c = ApiClient::create(ServiceStandIn::closed_url(), config);
    // retry_timeouts is false here and the call is still repeated: the flag governs timeouts, not
    // refused connections.
    auto r = c->post_public("/auth/password", {{"login", "u"}}, /*retry_timeouts=*/false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Connect);
    const std::string url = c->url_for("/auth/password");
    EXPECT_EQ(r.error().message(), "error sending request for url (" + url + ")");
    // Three sends give two warnings, since a warning announces the next attempt. The third failure
    // is not logged as a repeat but returned as the error.
    EXPECT_THAT(logs.texts(log::kApi, spdlog::level::warn),
                ::testing::ElementsAre("/auth/password: сеть не ответила (error sending request for url (" + url +
                                           ")), повтор 1",
                                       "/auth/password: сеть не ответила (error sending request for url (" + url +
                                           ")), повтор 2"));
}

TEST_F(ApiClientTest, PublicTimeoutsAreResentOnlyWhenAsked) {
    // The reply takes 2 s against a limit of 200 ms, so an attempt is sure to time out while the
    // test stays short: three attempts take about 0.6 s.
    config.public_timeout = 200ms;
    server.on("POST", "/slow", Reply::json(200, {}).after(2s));
    auto c = client();

    auto once = c->post_public("/slow", nlohmann::json::object(), /*retry_timeouts=*/false);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().kind(), ErrorKind::Timeout);
    // message() holds just the outer text with the address; chain() adds the cause after a colon,
    // here "operation timed out".
    EXPECT_EQ(once.error().chain(), "error sending request for url (" + c->url_for("/slow") + "): operation timed out");
    EXPECT_EQ(server.count("POST", "/slow"), 1u);

    // Without this the first call's request would be counted too and the total below would be 4.
    server.clear_requests();
    auto thrice = c->post_public("/slow", nlohmann::json::object(), /*retry_timeouts=*/true);
    ASSERT_FALSE(thrice);
    EXPECT_EQ(server.count("POST", "/slow"), 3u);
}

TEST_F(ApiClientTest, PublicRepliesComeBackWhateverTheirStatusAndCarryNoToken) {
    // The client does hold an access token here, so the missing Authorization header below shows
    // that public calls leave it out on purpose and not for want of one.
    auto c = signed_in("secret-access");
    server.on("POST", "/auth/password", Reply::json(500, {{"detail", "boom"}}));
    auto r = c->post_public("/auth/password", {{"password", "p"}, {"login", "l"}}, false);
    // A 500 is a successful result at this level: post_public() reports transport failures as
    // errors and leaves the status for its caller to judge.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    auto reqs = server.requests("POST", "/auth/password");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The keys were given as password, login. nlohmann::json keeps object keys sorted, so the
    // body's text does not depend on the order at the call.
    EXPECT_EQ(reqs[0].body, R"({"login":"l","password":"p"})");
}

// Here the request did reach the server and the connection ended without a reply. The server may
// already have acted on it, so this counts as Io, not Connect, and is sent once, unlike a refused
// connection.
TEST_F(ApiClientTest, DroppedReplyIsATransportErrorAndNotResent) {
    server.on("POST", "/auth/telegram/start", Reply::dropped());
    auto c = client();
    auto r = c->telegram_start("pc");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("error sending request for url ("));
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(server.count("POST", "/auth/telegram/start"), 1u);
}

// ---- request ----

nlohmann::json nested_arrays(int depth) {
    // The innermost array is the first level, so depth 1 gives [] and depth 3 gives [[[]]]. A
    // depth below 1 also gives [].
    nlohmann::json v = nlohmann::json::array();
    // array() is spelled out because plain braces around a single json value may be taken as a
    // copy of it instead of an array that holds it, and the nesting would not grow.
    for (int i = 1; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
}

TEST_F(ApiClientTest, RequestStatusesAndBodies) {
    auto c = signed_in("good");
    // The brackets are balanced, so the text is well-formed JSON and can be refused for its depth
    // alone. With the 100-level case that must pass, this brackets the limit without fixing its
    // exact value.
    const std::string bottomless = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        const char* name;
        Reply reply;
        std::optional<nlohmann::json> value;  // none: an error
        std::string error;
    } cases[] = {
        {"json", Reply::json(200, {{"a", 1}}), nlohmann::json{{"a", 1}}, ""},
        {"created", Reply::json(201, nlohmann::json::array({1, 2})), nlohmann::json::array({1, 2}), ""},
        {"204 body never read", Reply::text(204, "not json"), nlohmann::json(nullptr), ""},
        {"empty 200", Reply::status_only(200), std::nullopt, "error decoding response body"},
        {"not json", Reply::text(200, "<html>"), std::nullopt, "error decoding response body"},
        // replies are written out again for the page: nesting without end is refused, not handed on
        {"nested 100 deep", Reply::json(200, nested_arrays(100)), nested_arrays(100), ""},
        {"nested without end", Reply::text(200, bottomless, "application/json"), std::nullopt,
         "error decoding response body"},
        {"brackets inside strings", Reply::json(200, {{"t", std::string(500, '[')}}),
         nlohmann::json{{"t", std::string(500, '[')}}, ""},
        {"400", Reply::json(400, {}), std::nullopt, "HTTP status client error (400 Bad Request) for url ("},
        {"404", Reply::json(404, {}), std::nullopt, "HTTP status client error (404 Not Found) for url ("},
        {"422", Reply::json(422, {}), std::nullopt, "HTTP status client error (422 Unprocessable Entity) for url ("},
        {"500", Reply::json(500, {}), std::nullopt, "HTTP status server error (500 Internal Server Error) for url ("},
        {"503", Reply::status_only(503), std::nullopt, "HTTP status server error (503 Service Unavailable) for url ("},
    };
    // The handler for /thing is replaced on every round, while the request log keeps growing; the
    // total is compared with the number of cases after the loop.
    for (auto& cs : cases) {
        server.on("GET", "/thing", cs.reply);
        auto r = c->request(Method::Get, "/thing");
        if (cs.value) {
            ASSERT_TRUE(r) << cs.name << ": " << r.error().chain();
            EXPECT_EQ(*r, *cs.value) << cs.name;
        } else {
            ASSERT_FALSE(r) << cs.name;
            EXPECT_THAT(r.error().message(), StartsWith(cs.error)) << cs.name;
            // Two families of errors: from 400 up the error carries the status and the address,
            // while a 200 whose body cannot be used is a Json error. An empty 200 belongs to the
            // second family, although a 204 yields null.
            if (cs.reply.status >= 400) {
                EXPECT_EQ(r.error().status(), cs.reply.status) << cs.name;
                EXPECT_EQ(r.error().message(), cs.error + c->url_for("/thing") + ")") << cs.name;
            } else {
                EXPECT_EQ(r.error().kind(), ErrorKind::Json) << cs.name;
            }
        }
    }
    EXPECT_EQ(server.count("GET", "/thing"), std::size(cases));  // no status is resent
    // The table has no 401 in it, and no other status may start a refresh.
    EXPECT_EQ(server.count("POST", "/auth/refresh"), 0u);
}

TEST_F(ApiClientTest, RequestSendsBearerAndJsonBodyWithSortedKeys) {
    auto c = signed_in("tok");
    server.on("PATCH", "/x", Reply::json(200, {}));
    ASSERT_TRUE(c->request(Method::Patch, "/x", {{"z", 1}, {"a", "я"}, {"m", {{"y", 2}, {"b", 3}}}}));
    auto reqs = server.requests("PATCH", "/x");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].body, R"({"a":"я","m":{"b":3,"y":2},"z":1})");
}

TEST_F(ApiClientTest, RequestResendsTimeoutsAndConnectionErrorsThreeTimesInAll) {
    test::LogCapture logs;
    // Must be set before signed_in(), which hands config to the new client.
    config.request_timeout = 200ms;
    server.on("GET", "/slow", Reply::json(200, {}).after(2s));
    auto c = signed_in("tok");
    auto r = c->request(Method::Get, "/slow");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(server.count("GET", "/slow"), 3u);
    const std::string line = "/slow: нет ответа (error sending request for url (" + c->url_for("/slow") + ")) — повторяю";
    // Two identical lines for three sends: unlike post_public(), request() does not number its
    // repeats.
    EXPECT_THAT(logs.texts(log::kApi, spdlog::level::warn), ::testing::ElementsAre(line, line));

    auto closed = ApiClient::create(ServiceStandIn::closed_url(), config);
    // The access token in memory lets request() go straight to /me. Without it the call would
    // begin with a refresh, and the warnings counted below would not be those of /me.
    ASSERT_TRUE(closed->store_tokens({"tok", "r"}));
    auto rc = closed->request(Method::Get, "/me");
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().kind(), ErrorKind::Connect);
    // The capture still holds the two timeout lines from above, so two more for the refused
    // connections make 4.
    EXPECT_EQ(logs.texts(log::kApi, spdlog::level::warn).size(), 4u);
}

TEST_F(ApiClientTest, StaleTokenLeadsToOneRefreshAndOneResend) {
    auto c = signed_in("stale");
    // The list is answered in turn: the first GET gets 401, the second 200. The headers checked
    // below show that the token changed between them.
    server.on("GET", "/me/x", {Reply::json(401, {}), Reply::json(200, {{"ok", true}})});
    server.on("POST", "/auth/refresh", Reply::json(200, kFreshTokens));
    auto r = c->request(Method::Get, "/me/x");
    ASSERT_TRUE(r) << r.error().chain();
    auto gets = server.requests("GET", "/me/x");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(gets[1].header("Authorization"), "Bearer access-new");
    auto refreshes = server.requests("POST", "/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"refresh-old"})");
    // The refresh identifies itself by its body alone; the access token that was just rejected is
    // not sent along.
    EXPECT_FALSE(refreshes[0].has_header("Authorization"));
    // The refresh token is replaced too, in the store, while the new access token goes to memory.
    // Keeping "refresh-old" would leave the next refresh with a token from the previous pair.
    EXPECT_EQ(store->peek(entry), "refresh-new");
    EXPECT_EQ(c->access_token(), "access-new");
}

TEST_F(ApiClientTest, SecondUnauthorizedIsTheStatusError) {
    auto c = signed_in("stale");
    // A single reply is repeated for every GET, so the resend with the new token is rejected as
    // well. The call must then stop, at two GETs and one refresh, instead of refreshing in a loop.
    server.on("GET", "/me/x", Reply::json(401, {}));
    server.on("POST", "/auth/refresh", Reply::json(200, kFreshTokens));
    auto r = c->request(Method::Get, "/me/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HTTP status client error (401 Unauthorized) for url (" + c->url_for("/me/x") + ")");
    EXPECT_EQ(server.count("GET", "/me/x"), 2u);
    EXPECT_EQ(server.count("POST", "/auth/refresh"), 1u);
}

TEST_F(ApiClientTest, NoTokenAnywhereAsksToSignInWithoutTouchingTheNetwork) {
    auto c = client();
    auto r = c->request(Method::Get, "/me");
    ASSERT_FALSE(r);
    // The whole chain is compared, so the sign-in message must come without any technical cause
    // attached.
    EXPECT_EQ(r.error().chain(), "Нужно войти в аккаунт");
    EXPECT_TRUE(server.requests().empty());

    store->fail_get = true;  // an unreadable store reads the same
    auto r2 = c->request(Method::Get, "/me");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().chain(), "Нужно войти в аккаунт");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiClientTest, CallWithoutTokenRefreshesFirst) {
    // The state after a program start: the refresh token is in the store and no access token is in
    // memory yet.
    store->put(entry, "refresh-old");
    server.on("POST", "/auth/refresh", Reply::json(200, kFreshTokens));
    server.on("GET", "/me/x", Reply::json(200, {}));
    auto c = client();
    ASSERT_TRUE(c->request(Method::Get, "/me/x"));
    // Index 0 is the point: the very first GET already carries the new token, so no request went
    // out without one to collect a 401. at() throws if nothing was recorded, where [] would read
    // past the end.
    EXPECT_EQ(server.requests("GET", "/me/x").at(0).header("Authorization"), "Bearer access-new");
}

TEST_F(ApiClientTest, RefreshAnsweredUnauthorizedSignsOut) {
    auto c = signed_in("stale");
    server.on("GET", "/me/x", Reply::json(401, {}));
    server.on("POST", "/auth/refresh", Reply::json(401, {}));
    auto r = c->request(Method::Get, "/me/x");
    ASSERT_FALSE(r);
    // A 401 from the refresh itself means that the session is over, so both tokens are dropped and
    // the user is asked to sign in. Other refresh failures keep the tokens, as RefreshFailures
    // checks.
    EXPECT_EQ(r.error().chain(), "Сессия истекла, войдите снова");
    EXPECT_EQ(store->peek(entry), std::nullopt);
    EXPECT_EQ(c->access_token(), std::nullopt);
    EXPECT_FALSE(c->has_refresh_token());
}

TEST_F(ApiClientTest, RefreshFailures) {
    struct Case {
        const char* name;
        Reply reply;
        std::string want;
    } cases[] = {
        {"server error", Reply::json(500, {}), "HTTP status server error (500 Internal Server Error) for url ("},
        {"not found", Reply::json(404, {}), "HTTP status client error (404 Not Found) for url ("},
        {"conflict", Reply::json(409, {}), "HTTP status client error (409 Conflict) for url ("},
        {"one token only", Reply::json(200, {{"access_token", "a"}}), "error decoding response body: missing field `refresh_token`"},
        {"not json", Reply::text(200, "oops"), "error decoding response body"},
    };
    for (auto& cs : cases) {
        // A new client on every round, and signed_in() puts "refresh-old" back into the shared
        // store, so one case cannot affect the next.
        auto c = signed_in("stale");
        server.on("GET", "/me/x", Reply::json(401, {}));
        server.on("POST", "/auth/refresh", cs.reply);
        auto r = c->request(Method::Get, "/me/x");
        ASSERT_FALSE(r) << cs.name;
        // The prefix is compared with chain() because the "one token only" case names the missing
        // field in the cause, which message() alone would not show.
        EXPECT_THAT(r.error().chain(), StartsWith(cs.want)) << cs.name;
        // The refresh's status is not the call's: a caller testing for its endpoint's 404 or 409
        // must not see one.
        EXPECT_EQ(r.error().status(), std::nullopt) << cs.name;
        EXPECT_EQ(store->peek(entry), "refresh-old") << cs.name;  // nothing stored, nothing cleared
    }
}

TEST_F(ApiClientTest, RefreshResendsConnectionErrorsButNotTimeouts) {
    config.request_timeout = 200ms;
    // A refresh that timed out may still have been carried out by the server, so repeating it with
    // the same token is not harmless; a refused connection never delivered it. Hence the count of
    // 1 below.
    server.on("POST", "/auth/refresh", Reply::json(200, kFreshTokens).after(2s));
    store->put(entry, "refresh-old");
    auto c = client();
    auto r = c->request(Method::Get, "/me");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(server.count("POST", "/auth/refresh"), 1u);

    // Created after the timeout part, so it sees just the second client's lines.
    test::LogCapture logs;
    auto closed = ApiClient::create(ServiceStandIn::closed_url(), config);
    // This client finds "refresh-old" in the shared store, since the timed-out refresh above left
    // it there. The Connect error therefore comes from the refresh.
    auto rc = closed->request(Method::Get, "/me");
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().kind(), ErrorKind::Connect);
    EXPECT_TRUE(logs.texts(log::kApi, spdlog::level::warn).empty());  // the refresh resends silently
}

TEST_F(ApiClientTest, SixteenThreadsWithOneStaleTokenRefreshOnce) {
    auto c = signed_in("stale");
    // The reply depends on the token and not on a sequence, because the order in which 16 threads
    // arrive is not known. A late thread that already has the new token gets its 200 at once.
    server.on("GET", "/me/x", [](const test::RecordedRequest& r) {
        return r.header("Authorization") == "Bearer access-new" ? Reply::json(200, {{"ok", true}})
                                                                 : Reply::json(401, {});
    });
    // The delay keeps the refresh open long enough for other threads to receive their own 401 and
    // arrive while it runs. They must wait for its result and use it, not start a second one.
    server.on("POST", "/auth/refresh", Reply::json(200, kFreshTokens).after(100ms));
    constexpr int kThreads = 16;
    // Holds the threads back until the last one has started, so that their calls overlap.
    std::latch start(kThreads);
    // Sized beforehand, and a thread writes just the slot of its own index, so no lock is needed.
    std::vector<std::optional<Error>> errors(kThreads);
    {
        // The jthreads join when this block ends, so the errors are complete before they are read
        // below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto r = c->request(Method::Get, "/me/x");
                if (!r) errors[i] = r.error();
            });
    }
    // The text after << is evaluated only when the check fails, so an empty errors[i] is not
    // dereferenced.
    for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(errors[i]) << i << ": " << errors[i]->chain();
    EXPECT_EQ(server.count("POST", "/auth/refresh"), 1u);
}

TEST_F(ApiClientTest, SignOutDuringARefreshIsNotUndone) {
    auto c = signed_in("stale");
    server.on("GET", "/me/x", Reply::json(401, {}));
    // The 300 ms leave the refresh in flight while the sign-out begins. The loop below waits until
    // the server has seen it; clearing earlier would test a plain sign-out.
    server.on("POST", "/auth/refresh", Reply::json(200, kFreshTokens).after(300ms));
    std::jthread caller([&] { (void)c->request(Method::Get, "/me/x"); });
    while (server.count("POST", "/auth/refresh") == 0) std::this_thread::sleep_for(5ms);
    c->clear_tokens();  // waits for the refresh, then clears what it stored
    // Joined before the checks, so that a late write of the new tokens by the caller would show up
    // in them.
    caller.join();
    EXPECT_EQ(store->peek(entry), std::nullopt);
    EXPECT_EQ(c->access_token(), std::nullopt);
}

// ---- post_diag ----

TEST_F(ApiClientTest, DiagnosticsUploadIsSentOnceWithTokenOnlyWhenInMemory) {
    server.on("POST", "/client/events", {Reply::json(200, {{"ok", 1}}), Reply::status_only(204), Reply::json(500, {})});
    auto c = client();
    // No token exists anywhere at this point. request() would ask the user to sign in, but a
    // diagnostics upload goes out without the header.
    ASSERT_TRUE(c->post_diag("/client/events", {{"a", 1}}));
    // The second reply is a 204. request() turns that into null; here a reply without JSON is an
    // error.
    auto no_json = c->post_diag("/client/events", {{"a", 1}});
    ASSERT_FALSE(no_json);
    EXPECT_EQ(no_json.error().kind(), ErrorKind::Json);
    ASSERT_TRUE(c->store_tokens({"tok", "r"}));
    auto failed = c->post_diag("/client/events", {{"a", 1}});
    ASSERT_FALSE(failed);
    // The failed upload still reports its status, and the three recorded requests for three calls
    // show that a 500 is not sent again.
    EXPECT_EQ(failed.error().status(), 500);

    auto reqs = server.requests("POST", "/client/events");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok");
    EXPECT_EQ(server.count("POST", "/auth/refresh"), 0u);

    test::LogCapture logs;
    auto closed = ApiClient::create(ServiceStandIn::closed_url(), config);
    EXPECT_FALSE(closed->post_diag("/client/events", {}));
    // A refused connection is reported through the result alone and leaves no warning in the log.
    EXPECT_TRUE(logs.texts(log::kApi, spdlog::level::warn).empty());
}

// ---- tokens ----

TEST_F(ApiClientTest, StoreTokensKeepsMemoryUnchangedWhenTheStoreFails) {
    auto c = signed_in("first");
    // The store is written first and memory follows only on success. The other order would leave
    // "second" in memory beside "refresh-old" in the store, two halves of different pairs.
    store->fail_set = true;
    auto r = c->store_tokens({"second", "refresh-2"});
    ASSERT_FALSE(r);
    EXPECT_EQ(c->access_token(), "first");
    EXPECT_EQ(store->peek(entry), "refresh-old");
}

TEST_F(ApiClientTest, ClearTokensForgetsBothAndLogsOnlyRealFailures) {
    test::LogCapture logs;
    auto c = signed_in("a");
    EXPECT_TRUE(c->has_refresh_token());
    c->clear_tokens();
    EXPECT_FALSE(c->has_refresh_token());
    EXPECT_EQ(c->access_token(), std::nullopt);
    c->clear_tokens();  // nothing left to delete: quiet
    EXPECT_TRUE(logs.texts(log::kApi, spdlog::level::warn).empty());

    ASSERT_TRUE(c->store_tokens({"b", "r"}));
    // The sign-out must take effect in memory even when the store refuses to delete. The failure
    // is then reported by a single warning, as clear_tokens() has no result to return.
    store->fail_remove = true;
    c->clear_tokens();
    EXPECT_EQ(c->access_token(), std::nullopt);
    EXPECT_EQ(logs.texts(log::kApi, spdlog::level::warn).size(), 1u);
}

TEST(CredentialEntry, ServiceComesFromTheEnvironment) {
    ::unsetenv("CORVANTA_KEYRING");
    // The variable belongs to the whole process, so the test removes it before this check and
    // again at the end; a value left behind would reach other tests.
    EXPECT_EQ(api::refresh_token_entry().service, "corvanta-ai");
    ::setenv("CORVANTA_KEYRING", "corvanta-ai-other", 1);
    EXPECT_EQ(api::refresh_token_entry().service, "corvanta-ai-other");
    EXPECT_EQ(api::refresh_token_entry().user, "refresh-token");

    auto store = std::make_shared<test::MemorySecretStore>();
    api::ApiConfig config;
    config.secrets = store;  // no entry of its own: the environment's
    // Created while the variable names the other service, so the token must land under that name
    // and the default entry must stay empty.
    ApiClient client("https://api.example.com", config);
    ASSERT_TRUE(client.store_tokens({"a", "r"}));
    EXPECT_EQ(store->peek({"corvanta-ai-other", "refresh-token"}), "r");
    EXPECT_EQ(store->peek({"corvanta-ai", "refresh-token"}), std::nullopt);
    ::unsetenv("CORVANTA_KEYRING");
}

// ---- TLS ----

TEST(ApiTls, VerifiesTheServerWithTheConfiguredAuthority) {
    ServiceStandIn server({.tls = true});
    server.on("GET", "/me/x", Reply::json(200, {{"ok", true}}));
    auto store = std::make_shared<test::MemorySecretStore>();
    auto config = server.client_config(store);
    auto c = ApiClient::create(server.base_url(), config);
    // With a token in memory the first request goes straight to /me/x, with no refresh that would
    // need a handler of its own.
    ASSERT_TRUE(c->store_tokens({"tok", "r"}));
    auto r = c->request(Method::Get, "/me/x");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ((*r)["ok"], true);

    config.ca_file.clear();  // the system's roots do not know the test authority
    auto untrusted = ApiClient::create(server.base_url(), config);
    ASSERT_TRUE(untrusted->store_tokens({"tok", "r"}));
    auto bad = untrusted->request(Method::Get, "/me/x");
    ASSERT_FALSE(bad);
    // A failed certificate check counts as a connection error: it happens in the handshake, before
    // the request with its token is sent.
    EXPECT_EQ(bad.error().kind(), ErrorKind::Connect);
    EXPECT_EQ(server.count("GET", "/me/x"), 1u);  // the refused handshakes never reached the handler
}

}  // namespace
}  // namespace corvanta

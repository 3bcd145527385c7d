// The service's endpoints: bodies, paths and the statuses each call maps.
#include "api/client.h"

#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace corvanta {
namespace {

using api::ApiClient;
using test::Reply;
using test::ServiceStandIn;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// A sign-in needs both values: the table below has cases that leave one or both out, and each is
// an error naming the first field not found.
const nlohmann::json kTokens = {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}};
// Expected for a 422 whose detail is not a text, be it a list or a body that is not JSON at all.
const char* const kFormatHint = "Логин — от 3 символов (латиница, цифры, . _ - @), пароль — от 6 символов";

// Members are initialised in the order they are declared, and each needs the ones above it: the
// config takes the server's settings and the store, the entry is copied out of the config, and the
// client takes the server's address and the config. Keep that order when adding members.
struct EndpointsTest : ::testing::Test {
    ServiceStandIn server;
    std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
    api::ApiConfig config = server.client_config(store);
    api::CredentialEntry entry = *config.entry;
    std::shared_ptr<ApiClient> client = ApiClient::create(server.base_url(), config);

    // Puts the tokens in directly, without a sign-in request, so the request counts and lists of a
    // test hold only the calls it makes itself.
    void sign_in() { ASSERT_TRUE(client->store_tokens({"tok", "refresh-0"})); }
    // Gives the body of the latest matching request. With none it records a failure and returns a
    // null JSON value, so the caller's comparison fails as well and back() is not called on an
    // empty list.
    nlohmann::json last_body(std::string_view method, std::string_view path) {
        auto r = server.requests(method, path);
        EXPECT_FALSE(r.empty()) << method << " " << path;
        return r.empty() ? nlohmann::json() : r.back().json();
    }
};

// ---- sign-in ----

TEST_F(EndpointsTest, SignInStatusMapping) {
    using Call = std::function<Result<void>(ApiClient&)>;
    // The last argument chooses the endpoint: false posts to /auth/password, true to
    // /auth/register.
    const Call password = [](ApiClient& c) { return c.auth_with_password("user", "secret1", false); };
    const Call reg = [](ApiClient& c) { return c.auth_with_password("user", "secret1", true); };
    const Call verify = [](ApiClient& c) { return c.verify_login_code("a@b.c", "123456"); };
    // telegram_poll returns a value besides the error; dropping it here lets all four calls share
    // one signature in the table.
    const Call poll = [](ApiClient& c) -> Result<void> {
        auto r = c.telegram_poll("tg");
        if (!r) return std::unexpected(r.error());
        return {};
    };
    struct Case {
        const char* name;
        const char* path;
        Call call;
        Reply reply;
        std::string want;  // "" = success, tokens stored
    } cases[] = {
        {"password ok", "/auth/password", password, Reply::json(200, kTokens), ""},
        {"register ok", "/auth/register", reg, Reply::json(201, kTokens), ""},
        {"password 401", "/auth/password", password, Reply::json(401, {}), "Неверный логин или пароль"},
        {"register 409", "/auth/register", reg, Reply::json(409, {}), "Такой логин уже занят — выберите другой или войдите"},
        {"422 text detail", "/auth/register", reg, Reply::json(422, {{"detail", "Логин занят ботом"}}), "Логин занят ботом"},
        {"422 empty detail", "/auth/register", reg, Reply::json(422, {{"detail", ""}}), ""},
        {"422 list detail", "/auth/register", reg, Reply::text(422, R"({"detail":[{"loc":"login"}]})", "application/json"), kFormatHint},
        {"422 not json", "/auth/register", reg, Reply::text(422, "<html>"), kFormatHint},
        {"password 429", "/auth/password", password, Reply::json(429, {}), "Слишком много попыток, попробуйте позже"},
        {"password 500", "/auth/password", password, Reply::json(500, {}), "HTTP status server error (500 Internal Server Error)"},
        {"password no tokens", "/auth/password", password, Reply::json(200, {{"access_token", "a"}}),
         "error decoding response body: missing field `refresh_token`"},
        {"verify ok", "/auth/verify", verify, Reply::json(200, kTokens), ""},
        {"verify 401", "/auth/verify", verify, Reply::json(401, {}), "Неверный или просроченный код"},
        {"verify 429", "/auth/verify", verify, Reply::json(429, {}), "Слишком много попыток, попробуйте позже"},
        {"verify 404", "/auth/verify", verify, Reply::json(404, {}), "HTTP status client error (404 Not Found)"},
        {"poll ok", "/auth/telegram/poll", poll, Reply::json(200, kTokens), ""},
        {"poll 403", "/auth/telegram/poll", poll, Reply::json(403, {}), "Вход отклонён в Telegram"},
        {"poll 404", "/auth/telegram/poll", poll, Reply::json(404, {}), "Время на подтверждение вышло, попробуйте ещё раз"},
        {"poll 410", "/auth/telegram/poll", poll, Reply::json(410, {}), "Время на подтверждение вышло, попробуйте ещё раз"},
        {"poll no tokens", "/auth/telegram/poll", poll, Reply::json(200, {{"status", "ok"}}),
         "error decoding response body: missing field `access_token`"},
    };
    // Each case gets a reset server, a new client and an emptied store, so a token kept by an
    // earlier success can't hide a failure to store, or make a refused sign-in look as if it had
    // stored something.
    for (auto& c : cases) {
        server.reset();
        ApiClient api(server.base_url(), config);
        (void)store->remove(entry);
        server.on("POST", c.path, c.reply);
        auto r = c.call(api);
        // An empty "want" stands for success, yet one case is an error whose text is itself empty,
        // because the service's empty detail is passed on as it came. Only its name tells the two
        // apart.
        const bool empty_detail = std::string_view(c.name) == "422 empty detail";
        if (c.want.empty() && !empty_detail) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
            EXPECT_EQ(store->peek(entry), "refresh-1") << c.name;
            EXPECT_EQ(api.access_token(), "access-1") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // An empty prefix would match any text, so this case compares the whole chain; the
            // others compare just the start, as the text may go on with details such as the
            // address.
            if (empty_detail)
                EXPECT_EQ(r.error().chain(), "") << c.name;
            else
                EXPECT_THAT(r.error().chain(), StartsWith(c.want)) << c.name;
            EXPECT_EQ(store->peek(entry), std::nullopt) << c.name;
        }
        // One request per case: no status in the table, 429 and 500 included, makes the client
        // send again.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

TEST_F(EndpointsTest, SignInBodies) {
    server.script_service();
    ASSERT_TRUE(client->auth_with_password("user", "pässword", false));
    EXPECT_EQ(server.requests("POST", "/auth/password").at(0).body, R"({"login":"user","password":"pässword"})");
    ASSERT_TRUE(client->verify_login_code("a@b.c", "42"));
    EXPECT_EQ(server.requests("POST", "/auth/verify").at(0).body, R"({"code":"42","email":"a@b.c"})");
    ASSERT_TRUE(client->telegram_poll("tg-1"));
    EXPECT_EQ(server.requests("POST", "/auth/telegram/poll").at(0).body, R"({"token":"tg-1"})");
}

// The service accepts the sign-in but the store refuses the token. The access token must not stay
// in memory either, or the client would work until restart and then be signed out.
TEST_F(EndpointsTest, SignInFailsWhenTheTokensCannotBeStored) {
    server.on("POST", "/auth/password", Reply::json(200, kTokens));
    store->fail_set = true;
    auto r = client->auth_with_password("u", "p", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(client->access_token(), std::nullopt);
}

TEST_F(EndpointsTest, PasswordTimeoutIsNotResentButTelegramCallsAre) {
    // The fixture's client already exists with the old settings, so the changed config needs a
    // client of its own. Replies come after 2 s against a limit of 200 ms, so each attempt times
    // out.
    config.public_timeout = 200ms;
    auto c = ApiClient::create(server.base_url(), config);
    server.on("POST", "/auth/password", Reply::json(200, kTokens).after(2s));
    server.on("POST", "/auth/telegram/start", Reply::json(200, {}).after(2s));
    server.on("POST", "/auth/telegram/poll", Reply::json(200, kTokens).after(2s));
    EXPECT_FALSE(c->auth_with_password("u", "p", false));
    EXPECT_FALSE(c->telegram_start("pc"));
    EXPECT_FALSE(c->telegram_poll("tg"));
    // A timeout doesn't tell whether the service handled the request. The password call therefore
    // stops after one attempt, while each Telegram call makes three attempts before it reports
    // failure.
    EXPECT_EQ(server.count("POST", "/auth/password"), 1u);
    EXPECT_EQ(server.count("POST", "/auth/telegram/start"), 3u);
    EXPECT_EQ(server.count("POST", "/auth/telegram/poll"), 3u);
}

TEST_F(EndpointsTest, LoginCodeCallsAreSentOnceEvenOnATimeout) {
    // These two calls obey request_timeout, unlike the ones in the test above, which obey
    // public_timeout.
    config.request_timeout = 200ms;
    auto c = ApiClient::create(server.base_url(), config);
    server.on("POST", "/auth/login", Reply::json(200, {}).after(2s));
    server.on("POST", "/auth/verify", Reply::json(200, kTokens).after(2s));
    auto code = c->send_login_code("a@b.c");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().kind(), ErrorKind::Timeout);
    auto verified = c->verify_login_code("a@b.c", "1");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(server.count("POST", "/auth/login"), 1u);
    EXPECT_EQ(server.count("POST", "/auth/verify"), 1u);
    // The service's late answer held tokens, but a call that has timed out must leave the store as
    // it was.
    EXPECT_EQ(store->peek(entry), std::nullopt);
}

TEST_F(EndpointsTest, TelegramPollWaitingStoresNothing) {
    // A 202 means the user has not confirmed yet. The body is no JSON on purpose: the call
    // succeeds with false, so the status alone decides and the body is not parsed.
    server.on("POST", "/auth/telegram/poll", Reply::text(202, "not json"));
    auto r = client->telegram_poll("tg");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(store->peek(entry), std::nullopt);
}

TEST_F(EndpointsTest, TelegramStartAndLoginCodeReadOnlyTexts) {
    // Replies given as a list answer the requests to that path one after another, so the calls
    // below must stay in the same order as the list.
    server.on("POST", "/auth/telegram/start", {Reply::json(200, {{"token", "t"}, {"url", "u"}}),
                                               Reply::json(200, {{"token", 5}})});
    auto full = client->telegram_start("my-pc");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->token, "t");
    EXPECT_EQ(full->url, "u");
    EXPECT_EQ(last_body("POST", "/auth/telegram/start"), nlohmann::json({{"device", "my-pc"}}));
    // The second reply has a number for the token and no url. Both read as empty strings and the
    // call still succeeds, so a caller has to check for empty values itself.
    auto partial = client->telegram_start("my-pc");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->token, "");
    EXPECT_EQ(partial->url, "");

    server.on("POST", "/auth/login",
              {Reply::json(200, {{"dev_code", "1234"}}), Reply::json(200, {{"dev_code", 1234}}), Reply::status_only(200),
               Reply::json(500, {})});
    // Four replies, four outcomes: a text code is returned, a numeric one counts as no code, a 200
    // with an empty body is a Json error, and a 500 is an error carrying its status.
    EXPECT_EQ(client->send_login_code("a@b.c").value(), "1234");
    EXPECT_EQ(client->send_login_code("a@b.c").value(), std::nullopt);
    EXPECT_EQ(client->send_login_code("a@b.c").error().kind(), ErrorKind::Json);
    EXPECT_EQ(client->send_login_code("a@b.c").error().status(), 500);
    EXPECT_EQ(server.count("POST", "/auth/login"), 4u);
}

// ---- account and chats ----

TEST_F(EndpointsTest, AccountAndChats) {
    sign_in();
    server.script_service();
    ASSERT_TRUE(client->patch_ui_lang("en"));
    EXPECT_EQ(last_body("PATCH", "/me"), nlohmann::json({{"ui_lang", "en"}}));
    ASSERT_TRUE(client->patch_user_name("Анна"));
    EXPECT_EQ(last_body("PATCH", "/me"), nlohmann::json({{"name", "Анна"}}));
    // The chat id goes into the path with its sign, so -100123 gives /me/chats/-100123; the
    // keywords travel in the body unchanged.
    ASSERT_TRUE(client->patch_chat_keywords(-100123, "*"));
    EXPECT_EQ(last_body("PATCH", "/me/chats/-100123"), nlohmann::json({{"auto_keywords", "*"}}));
    ASSERT_TRUE(client->delete_chat(7));
    EXPECT_EQ(server.count("DELETE", "/me/chats/7"), 1u);

    auto me = client->get_me();
    ASSERT_TRUE(me) << me.error().chain();
    EXPECT_EQ(me->bot_username, "corvanta_bot");

    // The extra braces make the first reply an array holding one object. The second is a bare
    // object, which is valid JSON but not a list, and get_chats must report it as a Json error,
    // not as an empty list.
    server.on("GET", "/me/chats",
              {Reply::json(200, {{{"id", -5}, {"title", "Команда"}, {"kind", "supergroup"}, {"auto_keywords", ""}}}),
               Reply::json(200, {{"id", 1}})});
    auto chats = client->get_chats();
    ASSERT_TRUE(chats);
    ASSERT_EQ(chats->size(), 1u);
    EXPECT_EQ((*chats)[0].id, -5);
    auto object = client->get_chats();
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().kind(), ErrorKind::Json);

    // A reply without a url gives an empty string, not an error, as with the Telegram start call.
    server.on("POST", "/me/telegram-link", {Reply::json(200, {{"url", "https://t.me/x"}}), Reply::json(200, {})});
    EXPECT_EQ(client->create_telegram_link().value(), "https://t.me/x");
    EXPECT_EQ(client->create_telegram_link().value(), "");
    auto link = server.requests("POST", "/me/telegram-link").at(0);
    // A POST without a payload has neither a body nor a Content-Type header; an empty JSON object
    // would show up here as "{}".
    EXPECT_EQ(link.body, "");
    EXPECT_FALSE(link.has_header("Content-Type"));
}

// ---- meetings ----

TEST_F(EndpointsTest, CreateMeetingBodiesAndIds) {
    sign_in();
    // One reply for each of the three creations below, in order; the last goes to the live
    // meeting.
    server.on("POST", "/meetings", {Reply::json(201, {{"id", "m-1"}}), Reply::json(201, {{"id", 17}}),
                                    Reply::json(201, {{"id", "m-2"}})});
    // A meeting without a title sends an explicit null, so the key is present either way. The live
    // variant further down has no title key at all, but adds "live" and a duration of 0.
    auto made = client->create_meeting("c0ffee", std::nullopt, "2026-01-02T03:04:05+00:00", 61);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, "m-1");
    EXPECT_EQ(server.requests().back().body,
              R"({"client_id":"c0ffee","duration_sec":61,"started_at":"2026-01-02T03:04:05+00:00","title":null})");
    // The status is 201, yet the id is the number 17 and not a text, so the call fails: later
    // calls would have no usable id for their paths.
    auto numeric = client->create_meeting("c0ffee", "Планёрка", "t", 0);
    ASSERT_FALSE(numeric);
    EXPECT_EQ(numeric.error().chain(), "нет id встречи");
    EXPECT_EQ(last_body("POST", "/meetings")["title"], "Планёрка");
    ASSERT_TRUE(client->create_live_meeting("c0ffee", "t"));
    EXPECT_EQ(server.requests().back().body, R"({"client_id":"c0ffee","duration_sec":0,"live":true,"started_at":"t"})");
}

TEST_F(EndpointsTest, UploadsTreatConflictAsAlreadyThere) {
    sign_in();
    const nlohmann::json chunk = {{"seq", 3}, {"segments", nlohmann::json::array()}};
    // The result tells three things apart: true for newly stored, false for a 409 because the
    // service already has the chunk, and an error for the rest. A 204 needs no body, but a 200
    // with an empty one fails in parsing, so that error has no status to report.
    struct Case {
        const char* name;
        Reply reply;
        std::optional<bool> want;  // none: an error
        std::optional<int> status;
    } cases[] = {
        {"201 json", Reply::json(201, {{"ok", true}}), true, {}},
        {"204", Reply::status_only(204), true, {}},
        {"409", Reply::json(409, {}), false, {}},
        {"200 empty", Reply::status_only(200), std::nullopt, {}},
        {"413", Reply::json(413, {}), std::nullopt, 413},
        {"404", Reply::json(404, {}), std::nullopt, 404},
    };
    for (auto& c : cases) {
        // The path is the same in each round, so the reply set here has to take the place of the
        // one from the round before.
        server.on("POST", "/meetings/m-1/chunks", c.reply);
        auto r = client->upload_chunk("m-1", chunk);
        if (c.want) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
            EXPECT_EQ(*r, *c.want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().status(), c.status) << c.name;
        }
    }
    EXPECT_EQ(last_body("POST", "/meetings/m-1/chunks"), chunk);

    // For the transcript a 409 counts as plain success, since its result has no value to tell
    // "new" from "already there"; other refusals such as 422 stay errors with their status.
    server.on("POST", "/meetings/m-1/transcript", {Reply::json(409, {}), Reply::json(422, {})});
    EXPECT_TRUE(client->upload_transcript("m-1", {}, {}));
    auto refused = client->upload_transcript("m-1", {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 422);
}

TEST_F(EndpointsTest, AConflictOfTheTokenRefreshIsNotTheUploadsConflict) {
    // The upload with this access token gets a 401, which makes the client ask for new tokens, and
    // that request gets the 409. Read as the upload's own answer, it would mark a chunk as
    // delivered that the service had refused.
    ASSERT_TRUE(client->store_tokens({"stale", "refresh-0"}));
    server.on("POST", "/meetings/m-1/chunks", Reply::json(401, {}));
    server.on("POST", "/meetings/m-1/transcript", Reply::json(401, {}));
    server.on("POST", "/auth/refresh", Reply::json(409, {}));
    auto chunk = client->upload_chunk("m-1", {{"seq", 1}});
    ASSERT_FALSE(chunk);  // not "already there": the chunk must be sent again later
    EXPECT_EQ(chunk.error().status(), std::nullopt);
    EXPECT_FALSE(client->upload_transcript("m-1", {}, {}));
}

TEST_F(EndpointsTest, TranscriptUploadNamesEachScreenNameOnce) {
    sign_in();
    server.on("POST", "/meetings/m-1/transcript", Reply::json(201, {}));
    // The marks are out of time order and name one speaker twice. The marks go out exactly as
    // given, while screen_names is sorted and without repeats: Борис, Анна, Борис becomes Анна,
    // Борис.
    const records::Segment segs[] = {{"Я", 0.0, 2.0, "привет"}};
    const records::SpeakerMark marks[] = {{1.5, "Борис"}, {0.5, "Анна"}, {3.0, "Борис"}};
    ASSERT_TRUE(client->upload_transcript("m-1", segs, marks));
    EXPECT_EQ(server.requests().back().body,
              R"({"screen_names":["Анна","Борис"],"segments":[{"end":2.0,"speaker":"Я","start":0.0,"text":"привет"}],)"
              R"("speaker_marks":[{"name":"Борис","t":1.5},{"name":"Анна","t":0.5},{"name":"Борис","t":3.0}]})");

    // One name is the beginning of another, so names must be compared whole: both stay, with "An"
    // before "Ann", and only the second "Ann" is dropped.
    const records::SpeakerMark prefix[] = {{0.0, "Ann"}, {1.0, "An"}, {2.0, "Ann"}};
    ASSERT_TRUE(client->upload_transcript("m-1", {}, prefix));
    EXPECT_EQ(last_body("POST", "/meetings/m-1/transcript")["screen_names"], nlohmann::json({"An", "Ann"}));
    // Without marks the list is sent as an empty array, not left out and not null.
    ASSERT_TRUE(client->upload_transcript("m-1", {}, {}));
    EXPECT_EQ(last_body("POST", "/meetings/m-1/transcript")["screen_names"], nlohmann::json::array());
}

TEST_F(EndpointsTest, MeetingCallsUseTheirPathsAndBodies) {
    sign_in();
    // The server's script supplies the replies, so this test looks mainly at what the client
    // sends.
    server.script_service();
    ASSERT_TRUE(client->finish_meeting("m-1", 3600));
    EXPECT_EQ(last_body("POST", "/meetings/m-1/finish"), nlohmann::json({{"duration_sec", 3600}}));
    ASSERT_TRUE(client->delete_meeting("m-1"));
    ASSERT_TRUE(client->get_transcript_page("m-1", 300));
    // The caller gives just the offset; the page size of 150 is added by the client, so code that
    // walks the pages must step by the same number.
    EXPECT_EQ(server.requests("GET", "/meetings/m-1/transcript").at(0).query, "offset=300&limit=150");
    ASSERT_TRUE(client->patch_speaker_names("m-1", "Спикер 1", "Борис"));
    EXPECT_EQ(last_body("PATCH", "/meetings/m-1/speakers"), nlohmann::json({{"mapping", {{"Спикер 1", "Борис"}}}}));
    // No previous meeting is sent as an explicit null, not as an absent key, which differs from
    // how set_topic treats its missing values.
    ASSERT_TRUE(client->link_previous_meeting("m-1", std::nullopt));
    EXPECT_EQ(server.requests("POST", "/meetings/m-1/link").at(0).body, R"({"previous_id":null})");
    // The ids keep the caller's order and signs; they are neither sorted nor filtered.
    const std::int64_t chats[] = {3, -1, 2};
    ASSERT_TRUE(client->share_meeting_to_chats("m-1", chats));
    EXPECT_EQ(server.requests("POST", "/meetings/m-1/share").at(0).body, R"({"chat_ids":[3,-1,2]})");

    // A series id wins over a new name, which is then not sent at all. With only a name, new_name
    // is sent; with neither, the body is an empty object and still goes out.
    ASSERT_TRUE(client->set_topic("m-1", "s-9", "ignored"));
    ASSERT_TRUE(client->set_topic("m-1", std::nullopt, "Новая тема"));
    ASSERT_TRUE(client->set_topic("m-1", std::nullopt, std::nullopt));
    auto topics = server.requests("POST", "/meetings/m-1/series");
    ASSERT_EQ(topics.size(), 3u);
    EXPECT_EQ(topics[0].body, R"({"series_id":"s-9"})");
    EXPECT_EQ(topics[1].body, R"({"new_name":"Новая тема"})");
    EXPECT_EQ(topics[2].body, "{}");

    ASSERT_TRUE(client->list_meetings(8));
    EXPECT_EQ(server.requests("GET", "/meetings").at(0).query, "limit=8");
    ASSERT_TRUE(client->all_tasks());
    EXPECT_EQ(server.count("GET", "/meetings/tasks"), 1u);
    ASSERT_TRUE(client->topics());
    ASSERT_TRUE(client->get_followups("m-1"));
    // A meeting comes back as raw JSON, so its fields are looked up by key here.
    auto detail = client->get_meeting("m-1");
    ASSERT_TRUE(detail);
    EXPECT_EQ((*detail)["status"], "done");
}

}  // namespace
}  // namespace corvanta

// Account, sign-in and settings commands against the service stand-in.

#include "core/utf8.h"
#include "main/account_commands.h"
#include "main/settings_commands.h"
#include "records/recording.h"
#include "platform/data_folders.h"
#include "shell_fixture.h"

#include <cstdlib>

namespace corvanta::shell::testing {
namespace {

using json = nlohmann::json;

// Gives the sign-in tests a clock they drive themselves, so telegram_login runs its whole polling
// loop without real waiting, and a way to plant recordings that still await processing. Server,
// store, launcher, workers and the command entry point call() come from ShellTest.
class AccountTest : public ShellTest {
protected:
    // A clock whose sleep moves time on by `step` per sleep and runs `on_sleep` first.
    struct FakeClock {
        MonoTime now{};
        // A floor, not a fixed value: a sleep advances time by the longer of this and the
        // requested duration. With 100 s here, a shorter requested wait still moves the clock 100
        // s.
        std::chrono::seconds step{2};
        int sleeps = 0;
        std::function<void(int)> on_sleep;
        // Both lambdas capture this, so the FakeClock has to outlive each TelegramClock made from
        // it.
        TelegramClock clock() {
            return TelegramClock{[this] { return now; },
                                 [this](std::chrono::seconds d) {
                                     ++sleeps;
                                     // The hook runs before time moves and gets the count starting
                                     // at 1, so a test can act in the middle of a chosen wait.
                                     if (on_sleep) on_sleep(sleeps);
                                     now += std::max(d, step);
                                 }};
        }
    };
    // The ASSERT leaves only this helper, not the calling test; a failed write is still reported,
    // but the caller runs on.
    void pending_folder(const std::string& id) {
        fs::path f = recordings() / id;
        fs::create_directories(f);
        ASSERT_TRUE(records::write_meta(f, records::Meta::fresh(id, records::Timestamp::now())));
    }
};

TEST_F(AccountTest, MeIsNullWithoutSignInAndSendsNothing) {
    make_state();
    EXPECT_EQ(call("me", {{"anything", 1}}).text, "null");
    EXPECT_TRUE(server.requests().empty());
    sign_in();
    Got a = call("me");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["email"], "user@example.com");
    // Still signed in, but nothing listens at this address: an unreachable server has to be a
    // failure, so that it can't be mistaken for the null that means signed out.
    api->set_base_url(test::ServiceStandIn::closed_url());
    EXPECT_FALSE(call("me").ok);
}

TEST_F(AccountTest, LoginAnswersTheDevelopmentCode) {
    make_state();
    server.on("POST", "/auth/login", test::Reply::json(200, {{"ok", true}, {"dev_code", "123456"}}));
    EXPECT_EQ(call("login", {{"email", "a@b.c"}}).text, R"("123456")");
    // Replaces the earlier reply for this route. Without dev_code the answer is JSON null, not an
    // empty string.
    server.on("POST", "/auth/login", test::Reply::json(200, {{"ok", true}}));
    EXPECT_EQ(call("login", {{"email", "a@b.c"}}).text, "null");
}

TEST_F(AccountTest, PasswordLoginIsTrimmedPasswordIsNot) {
    make_state();
    // The padding mixes a no-break space, a tab and an ideographic space, so trimming only ASCII
    // blanks would fail here. Spaces in a password are significant and must reach the server
    // untouched.
    Got a = call("password_auth", {{"login", "\u00a0 anna@x.example\t\u3000"}, {"password", "  pw  "}, {"create", false}});
    ASSERT_EQ(a.text, "null");
    auto sent = server.requests("POST", "/auth/password");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["login"], "anna@x.example");
    EXPECT_EQ(sent[0].json()["password"], "  pw  ");
    EXPECT_TRUE(signed_in());
}

TEST_F(AccountTest, SignInHandsWaitingRecordingsOnOnlyWhenIdle) {
    make_state();
    // Has to exist before the sign-in, because the sign-in itself looks for waiting recordings.
    pending_folder("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    test::LogCapture logs;
    ASSERT_EQ(call("verify", {{"email", "a@b.c"}, {"code", "1"}}).text, "null");
    EXPECT_EQ(state->rec_state().kind, RecKind::Processing);
    // One folder gives one queued run with one entry. The state is still Processing afterwards,
    // which is what makes the second sign-in below find the shell busy.
    ASSERT_EQ(workers.pending_runs.size(), 1u);
    EXPECT_EQ(workers.pending_runs[0].size(), 1u);
    EXPECT_EQ(logs.texts(log::kApp, spdlog::level::info),
              std::vector<std::string>{"После входа отправляю необработанные записи: 1"});

    // Not idle: the list is built and dropped.
    ASSERT_EQ(call("password_auth", {{"login", "a"}, {"password", "b"}, {"create", true}}).text, "null");
    EXPECT_EQ(workers.pending_runs.size(), 1u);
    // With create true the request goes to the register route; the trimming test, with create
    // false, reaches /auth/password. The sign-in itself succeeds even though no second run is
    // queued.
    EXPECT_EQ(server.count("POST", "/auth/register"), 1u);
}

TEST_F(AccountTest, SignInWithNothingWaitingChangesNothing) {
    make_state();
    test::LogCapture logs;
    ASSERT_EQ(call("verify", {{"email", "a@b.c"}, {"code", "1"}}).text, "null");
    EXPECT_EQ(state->rec_state().kind, RecKind::Idle);
    EXPECT_TRUE(workers.pending_runs.empty());
    // The hand-over message is logged only when there is something to send, so no line with a
    // count of 0 appears.
    EXPECT_TRUE(logs.texts(log::kApp, spdlog::level::info).empty());
}

TEST_F(AccountTest, TelegramSignsInAfterPendingPolls) {
    make_state();
    server.on("POST", "/auth/telegram/poll",
              {test::Reply::status_only(202), test::Reply::status_only(202),
               test::Reply::json(200, {{"access_token", "a"}, {"refresh_token", "r"}})});
    FakeClock fc;
    test::LogCapture logs;
    ASSERT_TRUE(telegram_login(*app, *state, fc.clock()));
    EXPECT_EQ(server.count("POST", "/auth/telegram/poll"), 3u);
    // Each poll is preceded by a sleep, the first one included: two 202 answers and the final 200
    // make three polls and three sleeps.
    EXPECT_EQ(fc.sleeps, 3);
    EXPECT_TRUE(signed_in());
    EXPECT_EQ(launcher->urls, std::vector<std::string>{"https://t.me/corvanta_bot?start=tg-token"});
    // The one-time token in the link stays out of the log.
    auto infos = logs.texts(log::kApp, spdlog::level::info);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], "Вход через Telegram: запрашиваю ссылку");
    EXPECT_EQ(infos[1], "Вход через Telegram: открываю https://t.me/corvanta_bot");
    EXPECT_EQ(server.requests("POST", "/auth/telegram/start")[0].json()["device"], device_name());
}

TEST_F(AccountTest, TelegramDeadline) {
    make_state();
    // 202 means not confirmed yet, and this reply repeats for each poll, so only the clock can end
    // the attempt.
    server.on("POST", "/auth/telegram/poll", test::Reply::status_only(202));
    FakeClock fc;
    // The clock starts at zero, so the loop sees 100, 200 and so on. At 500 s it still sleeps once
    // more and polls at 600 s; the next test of the deadline, at 600 s, stops it.
    fc.step = std::chrono::seconds(100);
    auto r = telegram_login(*app, *state, fc.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTelegramTimeout);
    // The deadline is tested before each sleep: polls at 100 … 600 s.
    EXPECT_EQ(server.count("POST", "/auth/telegram/poll"), 6u);
}

TEST_F(AccountTest, TelegramFailureCount) {
    make_state();
    // Five failures, a pending answer, then six failures: the attempt ends with the sixth one's text.
    std::vector<test::Reply> replies(5, test::Reply::json(500, {{"detail", "x"}}));
    replies.push_back(test::Reply::status_only(202));
    for (int i = 0; i < 5; ++i) replies.push_back(test::Reply::json(500, {{"detail", "x"}}));
    // The twelfth reply. It counts as a failure like the 500s before it, and being the sixth in a
    // row it supplies the text the caller gets.
    replies.push_back(test::Reply::status_only(403));
    server.on("POST", "/auth/telegram/poll", replies);
    FakeClock fc;
    test::LogCapture logs;
    auto r = telegram_login(*app, *state, fc.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Вход отклонён в Telegram");
    EXPECT_EQ(server.count("POST", "/auth/telegram/poll"), 12u);
    auto warns = logs.texts(log::kApp, spdlog::level::warn);
    // Five failures, then six: the 202 between them logs no warning.
    ASSERT_EQ(warns.size(), 11u);
    // rfind with position 0 is a prefix test; the rest of the line, which depends on the error
    // text, is left open.
    EXPECT_EQ(warns[4].rfind("Вход через Telegram: проверка не удалась (5): ", 0), 0u);
    // The 202 set the count back, so the sixth warning starts again at 1. Only failures in a row
    // add up: five are tolerated, the sixth ends the attempt.
    EXPECT_EQ(warns[5].rfind("Вход через Telegram: проверка не удалась (1): ", 0), 0u);
    EXPECT_EQ(warns[10].rfind("Вход через Telegram: проверка не удалась (6): Вход отклонён в Telegram", 0), 0u);
    EXPECT_FALSE(signed_in());
}

TEST_F(AccountTest, NewerTelegramAttemptReplacesTheOlder) {
    make_state();
    server.on("POST", "/auth/telegram/poll", test::Reply::json(200, {{"access_token", "a"}, {"refresh_token", "r"}}));
    FakeClock older;
    shell::Answer<void> newer_result;
    // Runs a complete second login inside the first one's first sleep, on the same thread, so the
    // overlap is the same on each run.
    older.on_sleep = [&](int n) {
        if (n != 1) return;
        FakeClock newer;
        newer_result = telegram_login(*app, *state, newer.clock());
    };
    auto r = telegram_login(*app, *state, older.clock());
    ASSERT_FALSE(r);
    // A replaced attempt fails with an empty text, which sets it apart from failures that carry a
    // message.
    EXPECT_EQ(r.error(), "");
    EXPECT_TRUE(newer_result);
    EXPECT_EQ(server.count("POST", "/auth/telegram/poll"), 1u);  // the older one never polled
    // Each attempt takes the next generation: the older one got 1, the newer 2. On waking, the
    // older finds its number out of date and stops before polling.
    EXPECT_EQ(state->telegram_login_generation.load(), 2u);
}

TEST_F(AccountTest, SignOutDuringAPollKeepsNoTokens) {
    make_state();
    // The sign-out happens before the reply goes back, so the tokens arrive for an attempt that is
    // already void. They must be dropped, or the user would be signed in again right after
    // leaving.
    server.on("POST", "/auth/telegram/poll", [this](const test::RecordedRequest&) {
        logout(*state);  // the user signs out while this poll is under way
        return test::Reply::json(200, {{"access_token", "a"}, {"refresh_token", "r"}});
    });
    FakeClock fc;
    auto r = telegram_login(*app, *state, fc.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "");
    EXPECT_FALSE(signed_in());
    // The stored sign-in and the client's own token are checked separately, since either could be
    // left behind alone.
    EXPECT_FALSE(api->access_token());
}

TEST_F(AccountTest, TelegramLinkThatIsNotWebIsNotOpened) {
    make_state();
    for (const char* url : {"", "tg://resolve?domain=x", "HTTPS://t.me/x"}) {
        server.on("POST", "/auth/telegram/start", test::Reply::json(200, {{"token", "t"}, {"url", url}}));
        FakeClock fc;
        auto r = telegram_login(*app, *state, fc.clock());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "разрешены только http(s)-ссылки") << url;
    }
    server.on("POST", "/auth/telegram/start", test::Reply::json(200, {{"token", "t"}}));
    FakeClock fc;
    EXPECT_EQ(telegram_login(*app, *state, fc.clock()).error(), "разрешены только http(s)-ссылки");
    // The link is checked before the launcher and the polling loop, so a refused link causes
    // neither.
    EXPECT_EQ(server.count("POST", "/auth/telegram/poll"), 0u);
    EXPECT_TRUE(launcher->urls.empty());

    // A launcher that cannot start ends the attempt with its text.
    server.on("POST", "/auth/telegram/start", test::Reply::json(200, {{"token", "t"}, {"url", "https://t.me/x"}}));
    launcher->error = "нет обработчика ссылок";
    EXPECT_EQ(telegram_login(*app, *state, fc.clock()).error(), "нет обработчика ссылок");
}

TEST_F(AccountTest, TelegramStartFailureIsAnswered) {
    make_state();
    api->set_base_url(test::ServiceStandIn::closed_url());
    test::LogCapture logs;
    FakeClock fc;
    auto r = telegram_login(*app, *state, fc.clock());
    ASSERT_FALSE(r);
    auto warns = logs.texts(log::kApp, spdlog::level::warn);
    ASSERT_EQ(warns.size(), 1u);
    // The wording depends on the connection error, so the log line is compared with the text the
    // caller received.
    EXPECT_EQ(warns[0], "Вход через Telegram: сервер не ответил: " + r.error());
}

TEST_F(AccountTest, DeviceName) {
    const char* saved = std::getenv("COMPUTERNAME");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("COMPUTERNAME", "РАБОЧИЙ-ПК", 1);
    EXPECT_EQ(device_name(), "РАБОЧИЙ-ПК");
    setenv("COMPUTERNAME", "", 1);
    // An empty value counts as set and is returned as is; only a missing or non-UTF-8 value falls
    // back to the host name.
    EXPECT_EQ(device_name(), "");
    setenv("COMPUTERNAME", "\xff\xfe", 1);  // not UTF-8: the host name instead
    const std::string from_host = device_name();
    unsetenv("COMPUTERNAME");
    EXPECT_EQ(device_name(), from_host);
    EXPECT_FALSE(from_host.empty());
    // If the variable was absent at the start, the unsetenv above has already restored that.
    if (keep) setenv("COMPUTERNAME", keep->c_str(), 1);
}

TEST_F(AccountTest, TextHelpers) {
    EXPECT_EQ(loggable_link("https://t.me/bot?start=secret#frag"), "https://t.me/bot");
    // The cut is at whichever of "?" and "#" comes first; here the "?" lies inside the fragment.
    EXPECT_EQ(loggable_link("https://t.me/bot#frag?x"), "https://t.me/bot");
    // C0 AF would decode to "/", which has a one-byte form; ED A0 80 would decode to U+D800. Both
    // have a plausible byte pattern, so checking lead and continuation bytes alone would let them
    // pass.
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));  // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_TRUE(is_valid_utf8("компьютер"));
}

TEST_F(AccountTest, LogoutForgetsTheSignIn) {
    sign_in();
    make_state();
    EXPECT_EQ(call("logout").text, "null");
    EXPECT_FALSE(signed_in());
    store->fail_remove = true;
    sign_in();
    EXPECT_EQ(call("logout").text, "null");  // even when the store refuses
}

TEST_F(AccountTest, LogoutDropsTheReadyMeeting) {
    sign_in();
    make_state();
    state->set_ready_meeting("m-anna");
    EXPECT_EQ(call("logout").text, "null");
    // Signing in again shows that the null comes from the logout having cleared the meeting, not
    // from being signed out. Otherwise the next account would be handed the previous one's
    // meeting.
    sign_in();
    EXPECT_EQ(call("take_ready").text, "null");
}

// ---- settings ----

class SettingsTest : public ShellTest {
protected:
    // Filled by position, so the order must follow the fields of Settings. The address is the test
    // server's because saving also points the client at it.
    settings::Settings sample() { return {server.base_url(), "Анна", "", true, "ru"}; }
};

TEST_F(SettingsTest, UiLangIsEnglishOnlyForExactlyEn) {
    make_state(sample());
    struct Case {
        const char* requested;
        const char* stored;
    } cases[] = {{"en", "en"}, {"EN", "ru"}, {"en-US", "ru"}, {"", "ru"}, {"de", "ru"}};
    // Starting from "ru", "en" comes first, so the "EN" case has to switch the language back and
    // not merely leave it alone.
    for (const Case& c : cases) {
        ASSERT_EQ(call("set_ui_lang", {{"lang", c.requested}}).text, "null") << c.requested;
        EXPECT_EQ(state->settings().ui_lang, c.stored) << c.requested;
        auto file = settings::settings_from_text(read(platform::settings_path()));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->ui_lang, c.stored);
    }
    EXPECT_EQ(server.count("PATCH", "/me"), 0u);  // signed out: no server call
    sign_in();
    ASSERT_EQ(call("set_ui_lang", {{"lang", "en"}}).text, "null");
    auto sent = server.requests("PATCH", "/me");
    ASSERT_EQ(sent.size(), 1u);
    // Only the changed field is sent, not the whole record.
    EXPECT_EQ(sent[0].json(), (json{{"ui_lang", "en"}}));
}

TEST_F(SettingsTest, SaveWritesFileAddressAndNameThenMemory) {
    sign_in();
    make_state(sample());
    settings::Settings next = sample();
    next.user_name = "Борис";
    next.keep_audio = false;
    ASSERT_EQ(call("save_settings", {{"settings", json::parse(settings::settings_to_json(next))}}).text, "null");
    EXPECT_EQ(state->settings(), next);
    EXPECT_EQ(settings::settings_from_text(read(platform::settings_path())).value(), next);
    auto sent = server.requests("PATCH", "/me");
    ASSERT_EQ(sent.size(), 1u);
    // keep_audio changed as well but isn't sent; it stays in the local record, and the server gets
    // just the name.
    EXPECT_EQ(sent[0].json(), (json{{"name", "Борис"}}));

    // The array form of the record is taken too.
    ASSERT_EQ(call("save_settings", {{"settings", {server.base_url() + "/", "В", "", false}}}).text, "null");
    // The four values are taken in the order sample() lists them; the language, fifth there, may
    // be left out.
    EXPECT_EQ(state->settings().user_name, "В");
    EXPECT_EQ(api->base_url(), server.base_url());  // the trailing "/" is the client's to drop
}

TEST_F(SettingsTest, FailedWriteChangesNothing) {
    make_state(sample());
    // settings.json's folder cannot be made: a file stands where it should be.
    fs::remove_all(root_ / "config");
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // command runs.
    std::ofstream(root_ / "config") << "x";
    settings::Settings next = sample();
    // A different address makes the order visible: if the client were switched before the file was
    // written, its base_url would no longer be the test server's.
    next.server_url = "https://elsewhere.example";
    Got a = call("save_settings", {{"settings", json::parse(settings::settings_to_json(next))}});
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(str_of(a).empty());
    EXPECT_EQ(state->settings(), sample());
    EXPECT_EQ(api->base_url(), server.base_url());

    // set_ui_lang keeps its change in memory but answers the failure.
    Got b = call("set_ui_lang", {{"lang", "en"}});
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(state->settings().ui_lang, "en");
}

TEST_F(SettingsTest, SaveAndLanguageSwitchTogetherLoseNothing) {
    make_state(sample());
    settings::Settings next = sample();
    next.user_name = "Вера";
    next.ui_lang = "ru";
    // The saver replaces the whole record while the other thread changes one field. Both lambdas
    // use locals by reference, so the joins must come before the test returns.
    std::thread saver([&] { call("save_settings", {{"settings", json::parse(settings::settings_to_json(next))}}); });
    std::thread lang([&] { call("set_ui_lang", {{"lang", "en"}}); });
    saver.join();
    lang.join();
    // Whichever ran last, memory and file agree.
    auto file = settings::settings_from_text(read(platform::settings_path()));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, state->settings());
    // The language isn't checked, as either order is valid: "ru" if the save ran last, "en" if the
    // switch did. The name must survive both; a switch that wrote back a copy read before the save
    // would bring "Анна" back.
    EXPECT_EQ(file->user_name, "Вера");
}

TEST_F(SettingsTest, GetSettingsIsTheRecordInForce) {
    make_state(sample());
    // Compared as parsed JSON, so key order and spacing don't matter.
    EXPECT_EQ(json::parse(call("get_settings").text), json::parse(settings::settings_to_json(sample())));
}

}  // namespace
}  // namespace corvanta::shell::testing

// The refresh token in the session's real Secret Service (run inside scripts/test-session).
#include "api/client.h"
#include "api/credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace corvanta {
namespace {

using ::testing::HasSubstr;

// An unset variable gives null and an empty one a pointer to a zero byte; both count as no bus, so
// the tests skip instead of failing.
bool have_session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

// The process id keeps parallel runs off each other's item. Within one process the entry is the
// same at each call, so it can be built again to reach the same secret.
api::CredentialEntry test_entry() {
    return {"corvanta-ai-test-" + std::to_string(::getpid()), "refresh-token"};
}

TEST(SecretServiceStore, RoundTrip) {
    if (!have_session_bus()) GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/test-session)";
    auto store = api::system_secret_store();
    const auto entry = test_entry();

    // An absent secret is a success holding an empty optional; an error is kept for a store that
    // can't be asked.
    auto missing = store->get(entry);
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_EQ(*missing, std::nullopt);

    ASSERT_TRUE(store->set(entry, "первый-token"));
    EXPECT_EQ(store->get(entry).value(), "первый-token");
    ASSERT_TRUE(store->set(entry, "second"));  // replaces, does not add a second item
    EXPECT_EQ(store->get(entry).value(), "second");
    // The account is part of the key: the same service under another account finds nothing.
    EXPECT_EQ(store->get({entry.service, "someone-else"}).value(), std::nullopt);

    EXPECT_EQ(store->remove(entry).value(), true);
    EXPECT_EQ(store->get(entry).value(), std::nullopt);
    EXPECT_EQ(store->remove(entry).value(), false);  // nothing left: not an error
}

TEST(SecretServiceStore, ClientSignInStateFollowsTheStore) {
    if (!have_session_bus()) GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/test-session)";
    api::ApiConfig config;
    config.entry = test_entry();
    api::ApiClient client("https://api.example.com", config);
    EXPECT_FALSE(client.has_refresh_token());
    ASSERT_TRUE(client.store_tokens({"access", "refresh"}));
    EXPECT_TRUE(client.has_refresh_token());
    // A store made anew finds the token too, so the client has written it out and not just kept it
    // in memory.
    EXPECT_TRUE(api::has_refresh_token(*api::system_secret_store(), *config.entry));
    client.clear_tokens();
    EXPECT_FALSE(client.has_refresh_token());
    EXPECT_EQ(client.access_token(), std::nullopt);
}

// With nobody answering on the bus every call says so, and sign-in keeps nothing anywhere else.
TEST(SecretServiceStoreDeathTest, NoSecretServiceIsReportedAsSuch) {
    // In this style the child starts the test binary afresh, and the setenv below runs only there,
    // so the other tests keep the real bus address.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvanta-no-bus", 1);
            auto store = api::system_secret_store();
            auto got = store->get(test_entry());
            auto set = store->set(test_entry(), "x");
            bool ok = !got && !set;
            if (!got) std::cerr << got.error().chain() << "\n";
            ok = ok && got.error().message().find("Secret Service не отвечает") != std::string::npos;
            ok = ok && !api::has_refresh_token(*store, test_entry());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Хранилище паролей недоступно");
}

}  // namespace
}  // namespace corvanta

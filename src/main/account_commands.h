#pragma once
// Bodies of the account and sign-in commands, and what follows every successful sign-in.
// Threading: any thread; every body blocks on the service client (telegram_login for up to about
// ten minutes). Attempts of telegram_login are told apart by the state's attempt counter.

#include "main/app_state.h"
#include "main/commands.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvanta::shell {

inline constexpr std::string_view kTelegramTimeout = "Время на подтверждение вышло, попробуйте ещё раз";
inline constexpr std::chrono::seconds kTelegramWait{600};
inline constexpr std::chrono::seconds kTelegramPollEvery{2};
inline constexpr int kTelegramMaxFailures = 5;  // the sixth failure in a row ends the attempt

// After a sign-in: when idle and unfinished recordings wait, they are handed to the resending.
void after_login(platform::App& app, AppState& state);

// me_to_json text of the account, "null" when nobody is signed in.
Answer<std::string> me(AppState& state);
Answer<std::optional<std::string>> login(AppState& state, const std::string& email);
Answer<void> verify(platform::App& app, AppState& state, const std::string& email, const std::string& code);
Answer<void> password_auth(platform::App& app, AppState& state, const std::string& login, const std::string& password,
                           bool create);

// How the Telegram sign-in waits; the real clock and sleep unless a test gives its own.
struct TelegramClock {
    std::function<MonoTime()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
};
Answer<void> telegram_login(platform::App& app, AppState& state, const TelegramClock& clock = {});
Answer<std::string> telegram_link(AppState& state);
// Signs out; cannot fail. A Telegram sign-in still polling is told to stop storing tokens.
void logout(AppState& state);

// COMPUTERNAME when set and valid UTF-8 (even empty), else the host name, else "компьютер".
std::string device_name();
// The link as it may be logged: without its query and fragment, which may carry a sign-in token.
std::string loggable_link(std::string_view url);

}  // namespace corvanta::shell

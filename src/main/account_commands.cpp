/*
 * Carries out the account commands: reading the account, the ways of signing in, linking Telegram
 * and signing out. The API client holds the tokens, and failures come back as plain text. Each
 * successful sign-in ends in after_login, which hands pending recordings to a worker. Two counters
 * in AppState let a sign-out or a newer Telegram attempt stop a Telegram sign-in that is still
 * polling.
 */
#include "main/account_commands.h"

#include "core/log.h"
#include "core/utf8.h"
#include "main/tray_status.h"
#include "main/utility_commands.h"
#include "records/account.h"
#include "records/folder_records.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace corvanta::shell {
namespace {

std::unexpected<std::string> text_of(const Error& e) { return std::unexpected(e.chain()); }

}  // namespace

std::string device_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name && is_valid_utf8(name)) return name;
    // One byte more than gethostname is told about, so the name stays zero-terminated even when it
    // is cut.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::string trimmed = trim_unicode_space(lossy_utf8(host));
        if (!trimmed.empty()) return trimmed;
    }
    return "компьютер";
}

// Keeps the query and fragment out of the log: "a/b?c=d" becomes "a/b". With neither present,
// find_first_of gives npos and the whole text is kept.
std::string loggable_link(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

void after_login(platform::App& app, AppState& state) {
    // Read before the folder is listed, so a list begun during a recording is dropped even if that
    // recording ends meanwhile.
    const bool idle = state.rec_state().kind == RecKind::Idle;
    std::vector<std::filesystem::path> pending = records::pending_recordings();
    if (!idle || pending.empty()) return;
    // A recording started while the list was being built keeps its state; the list is dropped then.
    if (!set_rec_state_if(app, state, RecKind::Idle, RecState::processing())) return;
    // Logged before the move below, after which the size of the list no longer means anything.
    log::get(log::kApp)->info("После входа отправляю необработанные записи: {}", pending.size());
    try {
        state.workers.spawn_process_pending(app, state, std::move(pending));
    } catch (...) {
        set_rec_state_if(app, state, RecKind::Processing, RecState::idle());  // no run will end it
        throw;
    }
}

Answer<std::string> me(AppState& state) {
    // Being signed out is a normal answer, the JSON text null, and costs no request.
    if (!state.api->has_refresh_token()) return "null";
    auto account = state.api->get_me();
    if (!account) return text_of(account.error());
    return records::me_to_json(*account);
}

Answer<std::optional<std::string>> login(AppState& state, const std::string& email) {
    auto code = state.api->send_login_code(email);
    if (!code) return text_of(code.error());
    return *code;
}

Answer<void> verify(platform::App& app, AppState& state, const std::string& email, const std::string& code) {
    if (auto r = state.api->verify_login_code(email, code); !r) return text_of(r.error());
    after_login(app, state);
    return {};
}

Answer<void> password_auth(platform::App& app, AppState& state, const std::string& login_name,
                           const std::string& password, bool create) {
    // Blanks around the login name are dropped, but the password goes on exactly as typed.
    if (auto r = state.api->auth_with_password(trim_unicode_space(login_name), password, create); !r)
        return text_of(r.error());
    after_login(app, state);
    return {};
}

Answer<void> telegram_login(platform::App& app, AppState& state, const TelegramClock& clock) {
    // fetch_add returns the old value, so with the counter at 4 this is attempt 5. A second call
    // makes it 6, and this loop then ends after its next sleep with an empty error text.
    const std::uint64_t attempt = state.telegram_login_generation.fetch_add(1) + 1;
    // Taken before the first request, so a sign-out at any later point shows as a changed number.
    const std::uint64_t signouts = state.signout_generation.load();
    auto logger = log::get(log::kApp);
    logger->info("Вход через Telegram: запрашиваю ссылку");

    auto started = state.api->telegram_start(device_name());
    if (!started) {
        logger->warn("Вход через Telegram: сервер не ответил: {}", started.error().chain());
        return text_of(started.error());
    }
    logger->info("Вход через Telegram: открываю {}", loggable_link(started->url));
    if (auto opened = open_url(state.launcher(), started->url); !opened) return std::unexpected(opened.error());

    const MonoTime deadline = clock.now() + kTelegramWait;
    int failures = 0;
    for (;;) {
        // Tested before the sleep, so the last poll may run slightly past the deadline.
        if (clock.now() >= deadline) return std::unexpected(std::string(kTelegramTimeout));
        clock.sleep(kTelegramPollEvery);
        if (state.telegram_login_generation.load() != attempt) return std::unexpected(std::string());
        auto polled = state.api->telegram_poll(started->token);
        if (!polled) {
            ++failures;
            logger->warn("Вход через Telegram: проверка не удалась ({}): {}", failures, polled.error().chain());
            // Counts failures in a row, as a poll that answers "not yet" resets the count. The
            // limit itself is still tolerated; one more ends the attempt.
            if (failures > kTelegramMaxFailures) return text_of(polled.error());
            continue;
        }
        if (!*polled) {
            failures = 0;
            continue;
        }
        // Signed in; a sign-out that came while this poll was under way wins over it.
        if (state.signout_generation.load() != signouts) {
            state.api->clear_tokens();
            return std::unexpected(std::string());
        }
        after_login(app, state);
        return {};
    }
}

Answer<std::string> telegram_link(AppState& state) {
    auto link = state.api->create_telegram_link();
    if (!link) return text_of(link.error());
    return *link;
}

void logout(AppState& state) {
    // The counters go up before the tokens are cleared. In the other order, a poll finishing in
    // between could store new tokens, find the counter unchanged and leave the user signed in.
    state.signout_generation.fetch_add(1);
    state.telegram_login_generation.fetch_add(1);
    state.api->clear_tokens();
    // A summary that became ready for this account is not opened for the next one.
    state.take_ready_meeting();
}

}  // namespace corvanta::shell

/*
 * Keeps one secret per service and user in the desktop's Secret Service, found again by those two
 * names as attributes. Each operation takes the store's mutex, makes one blocking libsecret call
 * under the shared schema and hands a GError to store_error, which frees it and returns the
 * program's own Error. system_secret_store gives the whole process a single instance, so that one
 * mutex puts all its operations in a row.
 */
#include "api/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

namespace corvanta::api {
namespace {

const SecretSchema* schema() {
    // The schema's name is matched on lookup along with the attributes: changing it would hide
    // secrets saved under the old one.
    static const SecretSchema* s =
        secret_schema_new("ai.corvanta.desktop.Credential", SECRET_SCHEMA_NONE, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "username", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          static_cast<char*>(nullptr));
    return s;
}

// The one place where libsecret's errors become ours. Bus-level failures mean nobody answers.
Error store_error(GError* error, const char* what) {
    // Takes ownership of `error`: its message and domain are read before it is freed. Null is
    // accepted, since a save can fail without a GError.
    std::string detail = error && error->message ? error->message : "неизвестная ошибка";
    const bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
    if (error) g_error_free(error);
    Error cause(std::move(detail), ErrorKind::Io);
    if (unreachable)
        return std::move(cause).wrap(std::string("Хранилище паролей недоступно: служба Secret Service не отвечает (") +
                                     what + ")");
    return std::move(cause).wrap(std::string("Ошибка хранилища паролей (") + what + ")");
}

class LibsecretStore final : public SecretStore {
    std::mutex mutex_;

    Result<std::optional<std::string>> get_impl(const CredentialEntry& e) override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", e.service.c_str(),
                                                    "username", e.user.c_str(), static_cast<char*>(nullptr));
        // Tested before the secret: a null secret means "no such entry" only when there is no
        // error.
        if (error) {
            if (secret) secret_password_free(secret);
            return fail(store_error(error, "чтение"));
        }
        if (!secret) return std::optional<std::string>{};
        std::string out(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(out));
    }

    Result<void> set_impl(const CredentialEntry& e, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        const std::string label = e.service + " " + e.user;
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error, "service",
            e.service.c_str(), "username", e.user.c_str(), static_cast<char*>(nullptr));
        // FALSE without a GError is still a failed save, reported with "неизвестная ошибка" as its
        // cause.
        if (error || !ok) return fail(store_error(error, "запись"));
        return {};
    }

    Result<bool> remove_impl(const CredentialEntry& e) override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", e.service.c_str(),
                                                            "username", e.user.c_str(), static_cast<char*>(nullptr));
        if (error) return fail(store_error(error, "удаление"));
        // With errors ruled out, FALSE means that nothing matched.
        return removed != FALSE;
    }
};

}  // namespace

CredentialEntry refresh_token_entry() {
    // Read at every call, so nothing is cached here.
    const char* service = std::getenv("CORVANTA_KEYRING");
    return CredentialEntry{service ? std::string(service) : std::string("corvanta-ai"), "refresh-token"};
}

std::shared_ptr<SecretStore> system_secret_store() {
    static std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
    return store;
}

}  // namespace corvanta::api

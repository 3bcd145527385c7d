#pragma once
// The refresh token's home: one secret per service and user in the desktop's secret store.
// Threading: every store may be used from any thread at once; each call blocks (a D-Bus round trip).

#include "core/error.h"

#include <memory>
#include <optional>
#include <string>

namespace corvanta::api {

struct CredentialEntry {
    std::string service;
    std::string user;
};

// Service `CORVANTA_KEYRING` when set, else "corvanta-ai"; user "refresh-token".
CredentialEntry refresh_token_entry();

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret, std::nullopt when the entry does not exist, or the store's error.
    Result<std::optional<std::string>> get(const CredentialEntry& entry) { return get_impl(entry); }
    Result<void> set(const CredentialEntry& entry, const std::string& secret) { return set_impl(entry, secret); }
    // true when a secret was deleted, false when there was none; an error when the store refused.
    Result<bool> remove(const CredentialEntry& entry) { return remove_impl(entry); }

private:
    virtual Result<std::optional<std::string>> get_impl(const CredentialEntry& entry) = 0;
    virtual Result<void> set_impl(const CredentialEntry& entry, const std::string& secret) = 0;
    virtual Result<bool> remove_impl(const CredentialEntry& entry) = 0;
};

// The Secret Service of the session bus (gnome-keyring, KWallet…) through libsecret. When no such
// service answers, every call fails saying so; nothing is ever kept on disk in its place.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace corvanta::api

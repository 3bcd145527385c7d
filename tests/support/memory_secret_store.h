/*
 * Keeps secrets in a mutex-guarded map keyed by service and user. A test plants and inspects
 * entries through put and peek, which ignore the failure switches, while the overridden calls
 * check their own switch first and then work on the same map.
 */
#pragma once
// An in-memory SecretStore for tests, with switches that make each operation fail.

#include "api/credential_store.h"

#include <map>
#include <mutex>
#include <utility>

namespace corvanta::test {

class MemorySecretStore final : public api::SecretStore {
public:
    bool fail_get = false;
    bool fail_set = false;
    bool fail_remove = false;

    std::optional<std::string> peek(const api::CredentialEntry& e) {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find({e.service, e.user});
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }
    void put(const api::CredentialEntry& e, std::string secret) {
        std::lock_guard lock(mutex_);
        secrets_[{e.service, e.user}] = std::move(secret);
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;

    // An entry that isn't there is a success holding nullopt; an error comes from the switch
    // alone. The lock is left to peek, because a std::mutex can't be locked twice by one thread.
    Result<std::optional<std::string>> get_impl(const api::CredentialEntry& e) override {
        if (fail_get) return fail("хранилище паролей недоступно (проверка)", ErrorKind::Io);
        return peek(e);
    }
    Result<void> set_impl(const api::CredentialEntry& e, const std::string& secret) override {
        if (fail_set) return fail("хранилище паролей недоступно (проверка)", ErrorKind::Io);
        put(e, secret);
        return {};
    }
    // Yields false, not an error, when there was nothing to erase.
    Result<bool> remove_impl(const api::CredentialEntry& e) override {
        if (fail_remove) return fail("хранилище паролей недоступно (проверка)", ErrorKind::Io);
        std::lock_guard lock(mutex_);
        return secrets_.erase({e.service, e.user}) > 0;
    }
};

}  // namespace corvanta::test

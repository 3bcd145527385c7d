#include "core/thread.h"

#include "core/log.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace corvanta {

// The failure line goes where the failure hook writes its own, so both reach app.log and the queue alike.
bool run_guarded(const std::string& name, const std::function<void()>& fn) noexcept {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        try {
            log::get(log::kDiag)->error("Внутренняя ошибка (паника) в {}: {}", name, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log::get(log::kDiag)->error("Внутренняя ошибка (паника) в {}: {}", name, "неизвестное исключение");
        } catch (...) {
        }
    }
    return false;
}

void set_thread_name(std::string_view name) noexcept {
    constexpr std::size_t kMax = 15;  // the system's limit, without the terminating zero
    std::size_t n = std::min(name.size(), kMax);
    // Back off continuation bytes so a multi-byte character is never cut in half.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    char buf[kMax + 1] = {};
    name.copy(buf, n);
    pthread_setname_np(pthread_self(), buf);
}

std::thread spawn_joinable(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
        set_thread_name(name);
        run_guarded(name, fn);
    });
}

void spawn_thread(std::string name, std::function<void()> fn) {
    spawn_joinable(std::move(name), std::move(fn)).detach();
}

}  // namespace corvanta

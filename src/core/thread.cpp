#include "core/thread.h"

#include "core/log.h"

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

std::thread spawn_joinable(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] { run_guarded(name, fn); });
}

void spawn_thread(std::string name, std::function<void()> fn) {
    spawn_joinable(std::move(name), std::move(fn)).detach();
}

}  // namespace corvanta

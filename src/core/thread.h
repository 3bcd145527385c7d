#pragma once
// Starting the program's own background threads. Thread-safe; callable from any thread.

#include <functional>
#include <string>
#include <thread>

namespace corvanta {

// Starts a detached thread running `fn`. An exception escaping `fn` is logged at error level under
// corvanta_desktop as "Внутренняя ошибка (паника) в {name}: {what}" and ends only that thread.
// Throws std::system_error when the system refuses a new thread (an internal failure of the caller).
void spawn_thread(std::string name, std::function<void()> fn);

// The same guard around a thread that the caller joins.
[[nodiscard]] std::thread spawn_joinable(std::string name, std::function<void()> fn);

// Runs `fn` with the guard of spawn_thread on the calling thread; true when it ended normally.
bool run_guarded(const std::string& name, const std::function<void()>& fn) noexcept;

}  // namespace corvanta

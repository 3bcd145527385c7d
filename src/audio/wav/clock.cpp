/*
 * A flag under a mutex carries the stop message and one condition variable wakes its waiters;
 * system_clock shares one steady clock.
 */
#include "audio/wav/clock.h"

namespace corvanta::audio {

void StopSignal::send() {
    {
        std::lock_guard lock(mutex_);
        sent_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool StopSignal::wait_for(Duration timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sent_; });
}

bool StopSignal::wait_until_woken(const std::function<bool()>& woken) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return sent_ || woken(); });
    return sent_;
}

// Taking the lock, though nothing changes under it, ensures that a waiter which has just found
// woken() false is already waiting when the notification goes out.
void StopSignal::poke() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::wait_for_stop(StopSignal& stop, Duration timeout) { return stop.wait_for(timeout); }

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace corvanta::audio

#pragma once
// Monotonic time and the stop message of the capture threads. Thread-safe.
//
// The track writers read time and wait for their stop message only through a Clock, so tests can run
// them on a clock they move by hand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace corvanta::audio {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-shot stop message. Sending it twice is harmless.
class StopSignal {
public:
    void send();
    bool sent() const;
    // Blocks until sent or `timeout` of real time has passed; true when sent.
    bool wait_for(Duration timeout);
    // Blocks until sent or `woken()` holds, checked again at each poke(); true when sent.
    // `woken` runs under the signal's lock.
    bool wait_until_woken(const std::function<bool()>& woken);
    // Wakes a waiter of wait_until_woken to check its condition again.
    void poke();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool sent_ = false;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Blocks until `stop` is sent or `timeout` has passed on this clock; true when stopped.
    virtual bool wait_for_stop(StopSignal& stop, Duration timeout) = 0;
};

// The steady clock of the system.
class SystemClock final : public Clock {
public:
    Instant now() const override;
    bool wait_for_stop(StopSignal& stop, Duration timeout) override;
};

std::shared_ptr<Clock> system_clock();

}  // namespace corvanta::audio

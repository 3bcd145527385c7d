/*
 * Drives audio capture by hand-moved time and made-up devices, so that recordings can be tested
 * without sound hardware or real pauses. A thread that waits on ManualClock registers a deadline;
 * advance() moves time from one deadline to the next, has FakeAudioBackend deliver the samples of
 * each step, then wakes the threads that are due and lets them finish their pass. A stream is
 * opened, then started, and only a started one receives samples. The clock and the backend each
 * have a lock of their own, and the stream callbacks run under the backend's.
 */
#include "fake_audio_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace corvanta::audio::testing {
namespace {

using namespace std::chrono_literals;

// A writer pass that does not come back within this real time is a broken test, not a slow one.
constexpr auto kSettleLimit = 20s;

}  // namespace

// Set on a writer thread that time woke and that has not waited again; a thread that ends in between
// (a crash) is taken off the running count as it goes.
struct ManualClock::RunningMark {
    ManualClock* clock = nullptr;
    // Runs when its thread ends. Without it a thread that woke and then died would stay in
    // running_, and settle() would wait out its whole limit. The clock must outlive its threads,
    // as this uses it.
    ~RunningMark() {
        if (!clock) return;
        {
            std::lock_guard lock(clock->mutex_);
            --clock->running_;
        }
        clock->changed_.notify_all();
    }
};

namespace {
thread_local ManualClock::RunningMark t_running;

}  // namespace

// ---- ManualClock ----

ManualClock::ManualClock() : now_(Instant{} + 1000h) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

int ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiters_.size());
}

bool ManualClock::wait_for_stop(StopSignal& stop, Duration timeout) {
    // Lives on this thread's stack while waiters_ points to it, so it has to be taken off the list
    // before the method returns.
    Waiter me{&stop, {}};
    {
        std::lock_guard lock(mutex_);
        // Back from its last pass, the thread stops counting as running. This shares one lock with
        // the new entry in waiters_, so settle() cannot see the thread as neither running nor
        // waiting.
        if (t_running.clock == this) {
            t_running.clock = nullptr;
            --running_;
        }
        me.deadline = now_ + timeout;
        waiters_.push_back(&me);
    }
    changed_.notify_all();
    // mutex_ is free during the wait, so that other threads can register and advance() can set
    // released.
    const bool stopped = stop.wait_until_woken([&] {
        std::lock_guard lock(mutex_);
        return me.released;
    });
    {
        std::lock_guard lock(mutex_);
        waiters_.remove(&me);
        // advance() counted this thread as running when it released it. A stopped thread will not
        // wait again, so the count is given back here; otherwise t_running carries it until the
        // next wait or the thread's end. A thread stopped before its deadline was never counted.
        if (me.released) {
            if (stopped)
                --running_;
            else
                t_running.clock = this;
        }
    }
    changed_.notify_all();
    return stopped;
}

// n is the least number of waiting threads, not an exact one; settle(0) only waits until no woken
// thread is still at work. The limit is real time, and passing it throws.
void ManualClock::settle(int n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kSettleLimit,
                           [&] { return static_cast<int>(waiters_.size()) >= n && running_ == 0; }))
        throw std::runtime_error("ManualClock: writer threads did not come back to wait");
}

// With one thread that waits 10 ms at a time, advance(25ms) takes steps of 10, 10 and 5 ms: the
// thread wakes twice and keeps waiting for its deadline at 30. A zero duration only settles and
// wakes nobody.
void ManualClock::advance(Duration d, int waiters, const std::function<void(Duration)>& on_step) {
    settle(waiters);
    Instant target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + d;
    }
    for (;;) {
        Duration step{};
        std::vector<StopSignal*> due;
        {
            std::lock_guard lock(mutex_);
            if (now_ >= target) break;
            Instant next = target;
            // A deadline already reached, as after a zero timeout, must not shorten the step, or
            // time could stop moving. Such a waiter is released at the end of this step.
            for (auto* w : waiters_)
                if (!w->released && w->deadline > now_) next = std::min(next, w->deadline);
            step = next - now_;
            now_ = next;
        }
        // Called without the lock and before anyone is woken, so a thread that wakes at the end of
        // a step finds that step's samples delivered.
        if (on_step) on_step(step);
        {
            std::lock_guard lock(mutex_);
            for (auto* w : waiters_)
                if (!w->released && w->deadline <= now_) {
                    w->released = true;
                    // Counted before the poke, not by the woken thread, so that settle(0) below
                    // cannot pass before the thread has run. Its next deadline is then known when
                    // the next step is chosen.
                    ++running_;
                    due.push_back(w->signal);
                }
        }
        for (auto* s : due) s->poke();
        settle(0);
    }
}

// ---- FakeAudioBackend ----

class FakeAudioBackend::Stream final : public DeviceStream {
public:
    Stream(FakeAudioBackend& owner, CaptureSource source, int generation, std::string device_name,
           StreamConfig config, StreamCallbacks callbacks)
        : owner_(owner),
          source_(source),
          generation_(generation),
          device_name_(std::move(device_name)),
          config_(config),
          callbacks_(std::move(callbacks)) {
        config_.channels = std::max<std::uint32_t>(1, config_.channels);  // as a device that reports none
    }

    ~Stream() override {
        std::lock_guard lock(owner_.mutex_);
        auto& slot = owner_.slots_[source_];
        // A newer stream may have taken the slot since, and it must stay.
        if (slot.open == this) slot.open = nullptr;
    }

    Result<> start() override {
        std::lock_guard lock(owner_.mutex_);
        auto& slot = owner_.slots_[source_];
        owner_.check_throw(slot);
        if (slot.device && !slot.device->start_error.empty()) return fail(slot.device->start_error);
        started_ = true;
        // Counts successful starts, not calls of open_stream(). A start with the device gone
        // succeeds as well, but the changed generation keeps samples away.
        ++slot.opens;
        slot.open = this;
        return {};
    }

    void deliver(const FakeDevice& device, Duration step) {
        // The fraction of a frame is carried over: 15 ms at 44100 Hz are 661.5 frames, so one step
        // gives 661 and the next 662. The tiny addition below keeps a product that rounding left
        // just under a whole number from losing a frame.
        carry_ += std::chrono::duration<double>(step).count() * config_.sample_rate;
        auto frames = static_cast<std::uint64_t>(std::floor(carry_ + 1e-9));
        carry_ -= static_cast<double>(frames);
        // Blocks of 10 ms: 661 frames at 44100 Hz go out as 441 and 220. At least 1, or a rate
        // below 100 would never end the loop.
        const std::uint64_t chunk = std::max<std::uint64_t>(1, config_.sample_rate / 100);
        while (frames > 0) {
            const std::uint64_t n = std::min(frames, chunk);
            std::vector<float> buf(n * config_.channels);
            for (std::uint64_t f = 0; f < n; ++f)
                for (std::uint32_t c = 0; c < config_.channels; ++c)
                    buf[f * config_.channels + c] = device.signal ? device.signal(frame_ + f, c) : 0.25f;
            // Counts delivered frames only, so after a stall the signal goes on where it stopped.
            frame_ += n;
            frames -= n;
            push(buf);
        }
    }

    void push(std::span<const float> samples) {
        if (config_.format == SampleFormat::I16) {
            std::vector<std::int16_t> ints(samples.size());
            // Clamped first, because a larger value would not fit 16 bits: 1.5 becomes 32767 and
            // -1.0 becomes -32767.
            for (std::size_t i = 0; i < samples.size(); ++i)
                ints[i] = static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
            push_i16(ints);
        } else if (callbacks_.on_f32) {
            callbacks_.on_f32(samples);
        }
    }

    void push_i16(std::span<const std::int16_t> samples) {
        if (callbacks_.on_i16) callbacks_.on_i16(samples);
    }

    void error(std::string_view text) {
        if (callbacks_.on_error) callbacks_.on_error(text);
    }

    int generation() const { return generation_; }
    const std::string& device_name() const { return device_name_; }

private:
    FakeAudioBackend& owner_;
    CaptureSource source_;
    int generation_;
    std::string device_name_;
    StreamConfig config_;
    StreamCallbacks callbacks_;
    bool started_ = false;
    std::uint64_t frame_ = 0;
    double carry_ = 0.0;
};

FakeAudioBackend::FakeAudioBackend(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {
    FakeDevice mic;
    mic.name = "Fake microphone";
    FakeDevice speakers;
    speakers.name = "Fake speakers";
    slots_[CaptureSource::Microphone].device = mic;
    slots_[CaptureSource::Loopback].device = speakers;
}

FakeAudioBackend::~FakeAudioBackend() = default;

void FakeAudioBackend::check_throw(const Slot& slot) const {
    if (slot.throwing) throw std::runtime_error("synthetic device crash");
}

// The open stream is not closed: streaming() stays true until the stream is destroyed. Setting an
// equal device again does not revive it either, since the generation grows each time.
void FakeAudioBackend::set_device(CaptureSource source, std::optional<FakeDevice> device) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[source];
    slot.device = std::move(device);
    ++slot.generation;  // a stream on the old device gets nothing more
}

void FakeAudioBackend::rename_device(CaptureSource source, std::string name) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[source];
    // The generation stays, so the open stream goes on and keeps the name it was opened with,
    // while default_device() reports the new one.
    if (slot.device) slot.device->name = std::move(name);
}

void FakeAudioBackend::set_stalled(CaptureSource source, bool stalled) {
    std::lock_guard lock(mutex_);
    slots_[source].stalled = stalled;
}

void FakeAudioBackend::set_throwing(CaptureSource source, bool throwing) {
    std::lock_guard lock(mutex_);
    slots_[source].throwing = throwing;
}

void FakeAudioBackend::raise_error(CaptureSource source, std::string text) {
    std::lock_guard lock(mutex_);
    if (auto* s = slots_[source].open) s->error(text);
}

// Hands samples to the started stream at once, past the clock, a stall and the generation check;
// without such a stream they are dropped.
void FakeAudioBackend::feed(CaptureSource source, std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (auto* s = slots_[source].open) s->push(samples);
}

void FakeAudioBackend::feed_i16(CaptureSource source, std::span<const std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    if (auto* s = slots_[source].open) s->push_i16(samples);
}

int FakeAudioBackend::opens(CaptureSource source) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(source);
    return it == slots_.end() ? 0 : it->second.opens;
}

bool FakeAudioBackend::streaming(CaptureSource source) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(source);
    return it != slots_.end() && it->second.open != nullptr;
}

std::string FakeAudioBackend::streaming_name(CaptureSource source) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(source);
    return it == slots_.end() || !it->second.open ? std::string() : it->second.open->device_name();
}

void FakeAudioBackend::deliver(Duration step) {
    std::lock_guard lock(mutex_);
    for (auto& [source, slot] : slots_) {
        if (!slot.open || slot.stalled || !slot.device || slot.open->generation() != slot.generation) continue;
        slot.open->deliver(*slot.device, step);
    }
}

void FakeAudioBackend::advance(Duration d, int waiters) {
    clock_->advance(d, waiters, [this](Duration step) { deliver(step); });
}

std::optional<DeviceRef> FakeAudioBackend::default_device(CaptureSource source) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[source];
    check_throw(slot);
    if (!slot.device) return std::nullopt;
    // The generation serves as the id, so a replaced device differs from the old one even under
    // the same name.
    return DeviceRef{std::to_string(slot.generation), slot.device->name};
}

Result<StreamConfig> FakeAudioBackend::default_config(CaptureSource source, const DeviceRef&) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[source];
    check_throw(slot);
    if (!slot.device) return fail("устройство отключено");
    if (!slot.device->config_error.empty()) return fail(slot.device->config_error);
    return slot.device->config;
}

Result<std::unique_ptr<DeviceStream>> FakeAudioBackend::open_stream(CaptureSource source, const DeviceRef& device,
                                                                    const StreamConfig& config,
                                                                    StreamCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[source];
    check_throw(slot);
    if (!slot.device) return fail("устройство отключено");
    if (!slot.device->open_error.empty()) return fail(slot.device->open_error);
    // The stream belongs to the device present now, whatever id the caller passed, and receives
    // nothing until start() puts it in the slot.
    return std::unique_ptr<DeviceStream>(
        std::make_unique<Stream>(*this, source, slot.generation, device.name, config, std::move(callbacks)));
}

}  // namespace corvanta::audio::testing

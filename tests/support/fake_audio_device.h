#pragma once
// A hand-moved clock and a synthetic audio back end for capture tests. Link corvanta_audio to use them.
//
// The back end's devices deliver their signal while the clock moves, in 10 ms buffers, on the thread
// that moves it; they can be removed, renamed, stalled, made to fail and made to throw. Moving the
// clock steps from one waiter's deadline to the next and waits until every woken writer thread has
// finished its pass, so the writers' one-second passes happen in lockstep with the test.

#include "audio/wav/clock.h"
#include "audio/wav/device.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta::audio::testing {

class ManualClock final : public Clock {
public:
    ManualClock();
    Instant now() const override;
    bool wait_for_stop(StopSignal& stop, Duration timeout) override;

    // Moves time on by `d` in steps that end at each waiter's deadline; `on_step(step)` runs after each
    // step before the due waiters wake. First waits until `waiters` threads wait on the clock.
    void advance(Duration d, int waiters = 1, const std::function<void(Duration)>& on_step = {});
    // Blocks until `n` threads wait on the clock and none is in the middle of a pass.
    void settle(int n);
    int waiting() const;

    struct RunningMark;

private:
    struct Waiter {
        StopSignal* signal;
        Instant deadline;
        bool released = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Instant now_;
    std::list<Waiter*> waiters_;
    int running_ = 0;  // woken by time and not yet waiting again
};

struct FakeDevice {
    std::string name = "Fake device";
    StreamConfig config{2, 48000, SampleFormat::F32};
    // Sample value of a frame and channel; by default a constant 0.25.
    std::function<float(std::uint64_t frame, std::uint32_t channel)> signal;
    std::string config_error;  // when not empty, default_config fails with it
    std::string open_error;    // … open_stream fails
    std::string start_error;   // … start fails
};

class FakeAudioBackend final : public AudioBackend {
public:
    explicit FakeAudioBackend(std::shared_ptr<ManualClock> clock);
    ~FakeAudioBackend() override;

    // Sets the source's default device; none means no device (an open stream then stalls).
    void set_device(CaptureSource source, std::optional<FakeDevice> device);
    // The default device changes its name (a different device as the system sees it).
    void rename_device(CaptureSource source, std::string name);
    // A stalled device delivers nothing while the clock moves.
    void set_stalled(CaptureSource source, bool stalled);
    // The open stream of the source reports a device error.
    void raise_error(CaptureSource source, std::string text);
    // Every back-end call for the source throws (a crash of the writer thread).
    void set_throwing(CaptureSource source, bool throwing);
    // Hands a buffer to the open stream of the source now.
    void feed(CaptureSource source, std::span<const float> samples);
    void feed_i16(CaptureSource source, std::span<const std::int16_t> samples);

    // Streams of the source started so far, and whether one is open now.
    int opens(CaptureSource source) const;
    bool streaming(CaptureSource source) const;
    // The name of the device the source's open stream was opened on.
    std::string streaming_name(CaptureSource source) const;

    // Moves the clock on while the open streams deliver their devices' signal.
    void advance(Duration d, int waiters = 1);

    std::optional<DeviceRef> default_device(CaptureSource source) override;
    Result<StreamConfig> default_config(CaptureSource source, const DeviceRef& device) override;
    Result<std::unique_ptr<DeviceStream>> open_stream(CaptureSource source, const DeviceRef& device,
                                                      const StreamConfig& config, StreamCallbacks callbacks) override;

private:
    class Stream;
    struct Slot {
        std::optional<FakeDevice> device;
        int generation = 0;
        bool stalled = false;
        bool throwing = false;
        int opens = 0;
        Stream* open = nullptr;
    };
    void deliver(Duration step);
    void check_throw(const Slot& slot) const;

    std::shared_ptr<ManualClock> clock_;
    mutable std::recursive_mutex mutex_;
    std::map<CaptureSource, Slot> slots_;
};

}  // namespace corvanta::audio::testing

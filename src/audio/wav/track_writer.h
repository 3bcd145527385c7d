#pragma once
// Track writers: one thread per audio source that keeps a device stream alive across failures and
// default-device changes and writes the source, mixed down to mono and resampled to 16 kHz, into a
// track file, padded with silence where the device delivered nothing.
//
// Threads: spawn_track_writer and stop_track_writer block their caller (start report, finishing).
// TrackWriterState is shared by the writer thread and the stream callbacks behind one lock; the
// callbacks hold it for one buffer, the writer thread for a reset, a piece of padding or the finish.

#include "audio/wav/clock.h"
#include "audio/wav/device.h"
#include "audio/wav/wav_file.h"
#include "core/error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::audio {

// What a track writer runs on; empty members mean miniaudio and the system clock.
struct CaptureEnv {
    std::shared_ptr<AudioBackend> backend;
    std::shared_ptr<Clock> clock;
};

// Silence is written in pieces of this many samples, the lock let go between them, so a long outage
// never keeps a capture callback waiting for the whole gap.
inline constexpr std::uint64_t kPadPieceSamples = 16000;
// The header is rewritten and the file flushed after this many samples (5 s).
inline constexpr std::uint64_t kHeaderEverySamples = 80000;

class TrackWriterState {
public:
    // `start` is the reference of the silence padding and the first "last callback" time.
    TrackWriterState(std::optional<WavWriter> writer, std::shared_ptr<Clock> clock, Instant start);

    // Data callbacks of the current stream.
    void on_samples_f32(std::span<const float> samples);
    void on_samples_i16(std::span<const std::int16_t> samples);

    // Sets up the resampler for a new stream (sample counters kept) and notes "now" as its last callback.
    void reset_for_stream(std::uint32_t channels, std::uint32_t sample_rate);
    // Whole seconds since the last data callback (or the last reset), never negative.
    std::int64_t whole_seconds_since_callback() const;
    // Writes silence up to the running time when the track is more than 0.5 s behind it.
    void pad_silence();
    // Finishes the file once; success when it was already finished.
    Result<> finalize();

    std::uint64_t samples_written() const;
    // True once a sample or header write failed; stays true.
    bool write_failed() const noexcept { return write_failed_.load(); }
    // The innermost cause of the first failed write ("No space left on device"); none before one.
    std::optional<std::string> write_error() const;

private:
    void push_samples_locked(std::span<const float> samples);
    void write_sample_locked(std::int16_t sample);
    void note_write_error(const Error& e);

    mutable std::mutex mutex_;
    std::optional<WavWriter> writer_;
    std::shared_ptr<Clock> clock_;
    Instant start_;
    Instant last_callback_;
    std::size_t channels_ = 1;
    double step_ = 1.0;
    double phase_ = 0.0;
    std::uint64_t since_flush_ = 0;
    std::uint64_t written_ = 0;
    float sum_ = 0.0f;
    std::uint32_t count_ = 0;
    float last_value_ = 0.0f;
    std::vector<float> scratch_;
    std::atomic<bool> write_failed_{false};
    mutable std::mutex error_mutex_;  // the callbacks' lock is not taken to read the cause
    std::optional<std::string> write_error_;
};

// What the starter of a track writer holds. Destroying it stops the writer (errors discarded).
class TrackWriterHandle {
public:
    TrackWriterHandle() = default;
    TrackWriterHandle(TrackWriterHandle&& other) noexcept;
    TrackWriterHandle& operator=(TrackWriterHandle&& other) noexcept;
    TrackWriterHandle(const TrackWriterHandle&) = delete;
    TrackWriterHandle& operator=(const TrackWriterHandle&) = delete;
    ~TrackWriterHandle();

    // True while the writer runs and its file has taken every sample so far.
    bool writing() const;
    // Samples the track holds so far, silence included.
    std::uint64_t samples_written() const;
    // The cause of the first failed write of the track; none while every write went through.
    std::optional<std::string> write_error() const;

private:
    friend Result<TrackWriterHandle> spawn_track_writer(CaptureSource, const std::filesystem::path&, CaptureEnv);
    friend Result<> stop_track_writer(TrackWriterHandle&);
    struct Outcome;

    std::shared_ptr<StopSignal> stop_;
    std::optional<std::thread> thread_;
    std::shared_ptr<Outcome> outcome_;
    std::shared_ptr<TrackWriterState> state_;
};

// Creates the track file, opens the source's default device and starts its writer thread; blocks until
// the thread reports. Fails with the cause chain of a failed file creation or first opening (the file
// then stays as a valid WAV without samples).
Result<TrackWriterHandle> spawn_track_writer(CaptureSource source, const std::filesystem::path& path,
                                             CaptureEnv env = {});

// Stops the writer and waits for it to finish its file; that result, or "поток записи упал" when the
// thread crashed. Success at once when already stopped.
Result<> stop_track_writer(TrackWriterHandle& handle);

Error thread_crash_error();

}  // namespace corvanta::audio

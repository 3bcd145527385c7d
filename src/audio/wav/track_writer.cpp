/*
 * Records one audio source into a track file on a thread of its own. spawn_track_writer starts the
 * thread and waits for its start report. writer_body then opens the device, whose callbacks push
 * buffers into the shared TrackWriterState, where they become 16 kHz mono samples. Its loop wakes
 * about once a second to replace a dead or outdated stream and to fill missing time with zeros.
 * The sample count is held against the clock reading taken at the start, so position in the file
 * follows elapsed time. stop_track_writer signals the loop, joins the thread and returns its
 * result.
 */
#include "audio/wav/track_writer.h"

#include "core/log.h"
#include "core/thread.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <future>
#include <limits>
#include <system_error>

namespace corvanta::audio {
namespace {

using namespace std::chrono_literals;
using StartReport = std::promise<Result<std::shared_ptr<TrackWriterState>>>;

auto wav_log() { return log::get(log::kWav); }

// NaN passes through std::clamp unchanged and its conversion to an integer is undefined, so it
// becomes 0 first. Scaling by 32767 keeps both ends in range: -1.0 gives -32767, and 0.5 gives
// 16383.5, cut to 16383.
std::int16_t to_i16(float value) {
    if (std::isnan(value)) return 0;
    float v = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::trunc(v));
}

// One opened device stream as the writer thread holds it.
struct CaptureStream {
    std::unique_ptr<DeviceStream> stream;
    // Shared with the stream's error callback, which sets it; the writer loop polls it and reopens
    // the device.
    std::shared_ptr<std::atomic<bool>> failed;
    std::string device_name;
};

Result<CaptureStream> open_capture_stream(CaptureSource source, const std::shared_ptr<TrackWriterState>& state,
                                          AudioBackend& backend) {
    auto device = backend.default_device(source);
    if (!device)
        return fail(source == CaptureSource::Microphone ? "микрофон не найден" : "устройство вывода не найдено");
    auto config = backend.default_config(source, *device);
    if (!config) return fail(config.error());
    // Must come before the stream starts: the first buffer is already split and resampled with
    // these channel and rate values. It also restarts the idle time, so a new stream gets three
    // full seconds before it can count as stalled.
    state->reset_for_stream(config->channels, config->sample_rate);

    auto failed = std::make_shared<std::atomic<bool>>(false);
    StreamCallbacks callbacks;
    switch (config->format) {
        case SampleFormat::F32:
            // The callback holds its own reference to the state, so the state lives at least as
            // long as the callback does.
            callbacks.on_f32 = [state](std::span<const float> s) { state->on_samples_f32(s); };
            break;
        case SampleFormat::I16:
            callbacks.on_i16 = [state](std::span<const std::int16_t> s) { state->on_samples_i16(s); };
            break;
        default:
            return fail(std::format("формат сэмплов {} не поддержан", format_name(config->format)));
    }
    callbacks.on_error = [failed](std::string_view text) {
        wav_log()->error("ошибка аудиопотока: {}", text);
        failed->store(true);
    };

    auto stream = backend.open_stream(source, *device, *config, std::move(callbacks));
    if (!stream) return fail(stream.error());
    if (auto started = (*stream)->start(); !started) return fail(started.error());

    auto logger = wav_log();
    if (logger->should_log(spdlog::level::info))
        logger->info("Запись {}: {} Гц, {} кан., устройство «{}»", source_name(source), config->sample_rate,
                     config->channels, device->name);
    return CaptureStream{std::move(*stream), std::move(failed), std::move(device->name)};
}

// `state` is an out parameter so that the caller can still finish the file if this function
// throws. Only failures up to the first opened stream end the thread; later device failures are
// retried until the stop.
Result<> writer_body(CaptureSource source, const std::filesystem::path& path, const CaptureEnv& env,
                     StopSignal& stop, StartReport& report, bool& reported,
                     std::shared_ptr<TrackWriterState>& state) {
    Clock& clock = *env.clock;
    AudioBackend& backend = *env.backend;
    // Taken before the file and device are opened, so the time they need counts as track time and
    // can be padded.
    const Instant start = clock.now();

    auto wav = WavWriter::create(path);
    if (!wav) {
        reported = true;
        report.set_value(std::unexpected(Error(wav.error().chain(), wav.error().kind())));
        return fail(wav.error());
    }
    state = std::make_shared<TrackWriterState>(std::move(*wav), env.clock, start);

    auto first = open_capture_stream(source, state, backend);
    if (!first) {
        // The file is finished before the starter hears of the failure: once it has, nothing of this
        // thread touches the path any more (a new writer may already be creating it again).
        (void)state->finalize();
        state.reset();
        reported = true;
        report.set_value(std::unexpected(Error(first.error().chain(), first.error().kind())));
        return fail(first.error());
    }
    reported = true;
    // Unblocks spawn_track_writer, which from here on shares the state with this thread.
    report.set_value(state);

    // Empty means that no stream is open; `restart` is then true on each pass, which gives one
    // opening attempt per tick.
    std::optional<CaptureStream> current = std::move(*first);
    std::uint64_t ticks = 0;
    auto logger = wav_log();
    while (!clock.wait_for_stop(stop, 1s)) {
        ++ticks;
        bool restart = !current || current->failed->load();
        // Looked at even when the stream already failed, so the log tells a switch from a plain loss.
        if (current && ticks % 3 == 0) {
            auto name = default_device_name(backend, source);
            // An empty recorded name cannot be compared and never causes a switch.
            if (name && !current->device_name.empty() && *name != current->device_name) {
                logger->info("{}: устройство сменилось «{}» -> «{}» — переключаюсь", source_name(source),
                             current->device_name, *name);
                restart = true;
            }
        }
        const auto idle = state->whole_seconds_since_callback();
        // A microphone is expected to deliver buffers even in a quiet room, so three seconds
        // without one count as a dead stream although no error was raised.
        if (restart || (source == CaptureSource::Microphone && idle >= 3)) {
            if (current) {
                // Released before the next opening, because reset_for_stream replaces the channel
                // count and step that this stream's callbacks work with.
                current.reset();
                logger->warn("{}: поток остановился — переподключаю", source_name(source));
            }
            state->pad_silence();
            auto next = open_capture_stream(source, state, backend);
            if (!next) {
                logger->warn("{}: устройство недоступно ({}), пробую снова", source_name(source),
                             next.error().chain());
            } else {
                // Covers the time the opening itself took, if the track has fallen more than 8,000
                // samples behind by then.
                state->pad_silence();
                current = std::move(*next);
            }
        } else if (source == CaptureSource::Loopback && idle >= 3) {
            // Loopback capture delivers nothing while nothing plays: silence takes its place.
            state->pad_silence();
        }
    }
    // The order matters: the stream goes first, then the tail is padded up to the present, then
    // the file is closed. A sample arriving after finalize finds no writer and is dropped.
    current.reset();
    state->pad_silence();
    return state->finalize();
}

}  // namespace

Error thread_crash_error() { return Error("поток записи упал"); }

// ---- TrackWriterState ----

TrackWriterState::TrackWriterState(std::optional<WavWriter> writer, std::shared_ptr<Clock> clock, Instant start)
    : writer_(std::move(writer)), clock_(std::move(clock)), start_(start), last_callback_(start) {}

void TrackWriterState::on_samples_f32(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    push_samples_locked(samples);
}

// scratch_ is reused from buffer to buffer to spare allocations, which is valid only under the
// lock. Dividing by 32768 maps -32768 to exactly -1.0.
void TrackWriterState::on_samples_i16(std::span<const std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    scratch_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) scratch_[i] = static_cast<float>(samples[i]) / 32768.0f;
    push_samples_locked(scratch_);
}

// The caller holds mutex_. Each frame is averaged to mono, then frames are averaged until phase_
// reaches 1. At 48 kHz the step is 1/3, so three frames make one sample; at 44.1 kHz (about 0.363)
// it is sometimes two, sometimes three. sum_, count_ and phase_ carry over, so buffer borders
// leave no trace.
void TrackWriterState::push_samples_locked(std::span<const float> samples) {
    last_callback_ = clock_->now();
    const std::size_t ch = channels_;
    for (std::size_t i = 0; i < samples.size(); i += ch) {
        // A buffer that ends inside a frame gives a shorter last frame, averaged over the samples
        // it has: five samples in stereo leave one for the third frame.
        const std::size_t n = std::min(ch, samples.size() - i);
        float frame = 0.0f;
        for (std::size_t j = 0; j < n; ++j) frame += samples[i + j];
        sum_ += frame / static_cast<float>(n);
        ++count_;
        phase_ += step_;
        if (phase_ >= 1.0) {
            // Keeps the remainder instead of clearing it; otherwise rates that are no multiple of
            // 16 kHz would drift.
            phase_ -= 1.0;
            const float value = sum_ / static_cast<float>(count_);
            sum_ = 0.0f;
            count_ = 0;
            write_sample_locked(to_i16(value));
            // Below 16 kHz one frame spans more than one output sample: it is repeated, so the
            // track keeps 16,000 samples per second of time.
            while (phase_ >= 1.0) {
                phase_ -= 1.0;
                write_sample_locked(to_i16(value));
            }
        }
    }
}

void TrackWriterState::write_sample_locked(std::int16_t sample) {
    if (!writer_) return;
    if (auto r = writer_->write(sample); !r) note_write_error(r.error());
    // Counted even when the write failed, because the writer keeps a place for the lost sample.
    // written_ thus stays a measure of time, and pad_silence does not fill that stretch again.
    ++since_flush_;
    ++written_;
    if (since_flush_ >= kHeaderEverySamples) {
        since_flush_ = 0;
        if (auto r = writer_->update_header(); !r) note_write_error(r.error());
    }
}

// Runs with mutex_ held, which the use of writer_ in the log line needs. The lock order is mutex_,
// then error_mutex_; code holding error_mutex_ must not take mutex_.
void TrackWriterState::note_write_error(const Error& e) {
    if (write_failed_.load()) return;
    {
        // Kept before the flag is raised, so whoever sees the flag finds the cause.
        std::lock_guard lock(error_mutex_);
        if (!write_error_) write_error_ = e.innermost();
    }
    // Logged once: a full disk would otherwise log every buffer.
    if (!write_failed_.exchange(true))
        wav_log()->error("Дорожка {} не пишется: {}", writer_ ? writer_->path().string() : std::string(), e.chain());
}

void TrackWriterState::reset_for_stream(std::uint32_t channels, std::uint32_t sample_rate) {
    std::lock_guard lock(mutex_);
    // Zero channels would make the frame loop in push_samples_locked advance by 0 and never end.
    // An unknown rate falls back to one output sample per frame.
    channels_ = channels == 0 ? 1 : channels;
    step_ = sample_rate == 0 ? 1.0 : static_cast<double>(kTrackRate) / static_cast<double>(sample_rate);
    phase_ = 0.0;
    sum_ = 0.0f;
    count_ = 0;
    last_callback_ = clock_->now();
}

std::int64_t TrackWriterState::whole_seconds_since_callback() const {
    std::lock_guard lock(mutex_);
    const auto idle = clock_->now() - last_callback_;
    if (idle <= Duration::zero()) return 0;
    // Truncates: 2.9 seconds count as 2, so the loop's limit of 3 needs three full seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(idle).count();
}

// Compares the samples due since start_ with those written. After 10 s 160,000 are due: with
// 153,000 written nothing happens, with 150,000 the missing 10,000 are added as zeros. The
// tolerance of 8,000 keeps ordinary buffer delay from being taken for a gap.
void TrackWriterState::pad_silence() {
    std::unique_lock lock(mutex_);
    if (!writer_) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - start_).count();
    const double samples = static_cast<double>(ns) / 1e9 * static_cast<double>(kTrackRate);
    std::uint64_t expected = 0;
    // Converting a double beyond the 64-bit range is undefined, so the value saturates; a clock
    // reading before start_ leaves 0.
    if (samples >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        expected = std::numeric_limits<std::uint64_t>::max();
    else if (samples > 0)
        expected = static_cast<std::uint64_t>(samples);
    if (expected <= written_ + 8000) return;

    const std::uint64_t gap = expected - written_;
    auto logger = wav_log();
    if (gap > 24000 && logger->should_log(spdlog::level::info))
        logger->info("Дорожка: пропуск {:.1f} с заполнен тишиной", static_cast<double>(gap) / kTrackRate);
    // Both conditions are read anew after each unlocked moment: samples from a callback shorten
    // the rest, and a finalize ends the padding.
    while (writer_ && written_ < expected) {
        const std::uint64_t piece = std::min(expected - written_, kPadPieceSamples);
        for (std::uint64_t i = 0; i < piece; ++i) write_sample_locked(0);
        if (written_ < expected) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
}

Result<> TrackWriterState::finalize() {
    std::lock_guard lock(mutex_);
    if (!writer_) return {};
    // Taken out of the state before finishing, so a second call finds nothing to do and returns
    // success, even if this finish fails.
    WavWriter w = std::move(*writer_);
    writer_.reset();
    return w.finish();
}

std::optional<std::string> TrackWriterState::write_error() const {
    std::lock_guard lock(error_mutex_);
    return write_error_;
}

std::uint64_t TrackWriterState::samples_written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// ---- TrackWriterHandle ----

struct TrackWriterHandle::Outcome {
    std::atomic<bool> done{false};
    std::optional<Result<>> result;  // set by the thread before it ends
};

TrackWriterHandle::TrackWriterHandle(TrackWriterHandle&& other) noexcept
    : stop_(std::move(other.stop_)),
      thread_(std::move(other.thread_)),
      outcome_(std::move(other.outcome_)),
      state_(std::move(other.state_)) {
    // A moved-from optional still holds a value, here an empty thread. Cleared, the source counts
    // as already stopped, and stopping it succeeds instead of reporting a crash.
    other.thread_.reset();
}

// The current writer is stopped first, which blocks until its file is finished; assigning over a
// joinable std::thread would terminate the program.
TrackWriterHandle& TrackWriterHandle::operator=(TrackWriterHandle&& other) noexcept {
    if (this != &other) {
        (void)stop_track_writer(*this);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        other.thread_.reset();
        outcome_ = std::move(other.outcome_);
        state_ = std::move(other.state_);
    }
    return *this;
}

TrackWriterHandle::~TrackWriterHandle() { (void)stop_track_writer(*this); }

bool TrackWriterHandle::writing() const {
    return thread_.has_value() && outcome_ && !outcome_->done.load() && state_ && !state_->write_failed();
}

// The state outlives the stop, so the count and the write error can still be read afterwards.
std::uint64_t TrackWriterHandle::samples_written() const { return state_ ? state_->samples_written() : 0; }

std::optional<std::string> TrackWriterHandle::write_error() const {
    return state_ ? state_->write_error() : std::nullopt;
}

Result<TrackWriterHandle> spawn_track_writer(CaptureSource source, const std::filesystem::path& path,
                                             CaptureEnv env) {
    if (!env.backend) env.backend = miniaudio_backend();
    if (!env.clock) env.clock = system_clock();
    auto stop = std::make_shared<StopSignal>();
    auto outcome = std::make_shared<TrackWriterHandle::Outcome>();
    auto report = std::make_shared<StartReport>();
    auto reported_future = report->get_future();

    std::thread thread;
    try {
        // The thread holds the only reference to the start report, so a thread that ends without
        // reporting breaks it.
        auto body = [source, path, env, stop, outcome, report = std::move(report)] {
            bool reported = false;
            bool crashed = false;
            std::shared_ptr<TrackWriterState> state;
            // An exception leaving a thread's function terminates the process, so everything is
            // caught here and turned into a result.
            try {
                outcome->result = writer_body(source, path, env, *stop, *report, reported, state);
            } catch (const std::exception& e) {
                crashed = true;
                wav_log()->error("{}: {}: {}", source_name(source), thread_crash_error().message(), e.what());
            } catch (...) {
                crashed = true;
            }
            if (crashed) {
                outcome->result = std::unexpected(thread_crash_error());
                // Whatever was captured before the crash stays readable.
                try {
                    if (state) (void)state->finalize();
                } catch (...) {
                }
            }
            // Set last, once the result is in place and the file has been dealt with.
            outcome->done.store(true);
        };
        thread = spawn_joinable("track writer", std::move(body));
    } catch (const std::system_error& e) {
        return fail(Error(e.what()).wrap(std::format("{}: поток записи не запущен", source_name(source))));
    }

    Result<std::shared_ptr<TrackWriterState>> started = [&]() -> Result<std::shared_ptr<TrackWriterState>> {
        try {
            // Throws future_error when the promise was destroyed without a value, as after a crash
            // before the report.
            return reported_future.get();
        } catch (const std::future_error&) {
            return fail("receiving on a closed channel");
        }
    }();
    if (!started) {
        // Destroying a joinable std::thread would terminate the program. No stop signal is needed,
        // since a failed start never reaches the capture loop.
        thread.detach();  // it ends by itself
        return fail(started.error());
    }
    TrackWriterHandle handle;
    handle.stop_ = std::move(stop);
    handle.thread_ = std::move(thread);
    handle.outcome_ = std::move(outcome);
    handle.state_ = std::move(*started);
    return handle;
}

Result<> stop_track_writer(TrackWriterHandle& handle) {
    if (handle.stop_) {
        // Must precede the join, because the capture loop ends only on this signal.
        handle.stop_->send();
        handle.stop_.reset();
    }
    if (!handle.thread_) return {};
    std::thread thread = std::move(*handle.thread_);
    handle.thread_.reset();
    if (thread.joinable()) thread.join();
    if (!handle.outcome_ || !handle.outcome_->result) return fail(thread_crash_error());
    return *handle.outcome_->result;
}

}  // namespace corvanta::audio

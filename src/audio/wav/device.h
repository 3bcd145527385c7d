#pragma once
// The device side of capture: default devices, their names and configurations, and capture streams.
// Back ends are called from the track writer threads (several at once) and must be thread-safe. Stream
// callbacks run on the back end's own capture thread, one at a time per stream.

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::audio {

// Which device a track writer records.
enum class CaptureSource {
    Microphone,  // the default capture device
    Loopback,    // what the default output device plays
};

// "Microphone" or "Loopback", as log lines show the source.
std::string_view source_name(CaptureSource source);

enum class SampleFormat { F32, I16, U8, I24, I32, F64, Unknown };

// The format's name as log and error texts show it: "F32", "I16", "U8"…
std::string_view format_name(SampleFormat format);

struct StreamConfig {
    std::uint32_t channels = 1;
    std::uint32_t sample_rate = 16000;
    SampleFormat format = SampleFormat::F32;
};

// A device as found at one moment: the back end's id and the name shown to people (may be empty).
struct DeviceRef {
    std::string id;
    std::string name;
};

// Interleaved samples of whole or partial frames; exactly one of the data callbacks is used, by the
// stream's format. The error callback gets the device's error text.
struct StreamCallbacks {
    std::function<void(std::span<const float>)> on_f32;
    std::function<void(std::span<const std::int16_t>)> on_i16;
    std::function<void(std::string_view)> on_error;
};

// One opened capture stream. Destroying it stops the capture; no callback runs after the destructor.
class DeviceStream {
public:
    virtual ~DeviceStream() = default;
    virtual Result<> start() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The current default device of the source, or none.
    virtual std::optional<DeviceRef> default_device(CaptureSource source) = 0;
    // The device's default stream configuration; the back end's error text on failure.
    virtual Result<StreamConfig> default_config(CaptureSource source, const DeviceRef& device) = 0;
    // A capture stream in `config`, not yet started; the back end's error text on failure.
    virtual Result<std::unique_ptr<DeviceStream>> open_stream(CaptureSource source, const DeviceRef& device,
                                                              const StreamConfig& config,
                                                              StreamCallbacks callbacks) = 0;
};

// The name of the source's current default device; none when there is no device or it has no name.
std::optional<std::string> default_device_name(AudioBackend& backend, CaptureSource source);

// miniaudio over PulseAudio (which PipeWire also serves). The loopback is the monitor of the default
// output device. Its context is made on first use and again after a failure.
std::shared_ptr<AudioBackend> miniaudio_backend();

}  // namespace corvanta::audio

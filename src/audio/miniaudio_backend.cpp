// The miniaudio back end; the one translation unit that compiles miniaudio itself.
#define MINIAUDIO_IMPLEMENTATION
#include "audio/miniaudio_wrap.h"

#include "audio/wav/device.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvanta::audio {
namespace {

// Finds the default PulseAudio devices, reads their native configuration and opens capture streams
// on them through miniaudio. A DeviceRef from default_device goes to default_config and then to
// open_stream; start then lets samples flow to the callbacks on miniaudio's thread. The back end's
// mutex guards the shared context and the last context error across these calls, while an open
// stream delivers its samples without that mutex. Failed miniaudio results become Error values
// with the library's own description.
Error ma_error(ma_result r) { return Error(ma_result_description(r)); }

SampleFormat from_ma(ma_format f) {
    switch (f) {
        case ma_format_f32: return SampleFormat::F32;
        case ma_format_s16: return SampleFormat::I16;
        case ma_format_u8: return SampleFormat::U8;
        case ma_format_s24: return SampleFormat::I24;
        case ma_format_s32: return SampleFormat::I32;
        default: return SampleFormat::Unknown;
    }
}

// PulseAudio devices are identified by name, held in a fixed array within the id. Zeroing it first
// and copying at most its size less one keeps the name terminated; a longer name is cut.
ma_device_id make_id(const std::string& id) {
    ma_device_id out;
    std::memset(&out, 0, sizeof out);
    std::strncpy(out.pulse, id.c_str(), sizeof out.pulse - 1);
    return out;
}

// A context outlives every device made on it: streams hold a reference.
struct ContextBox {
    ma_context context{};
    bool inited = false;
    // A failed ma_context_init leaves inited false, so a box dropped after it does not uninit a
    // context that was never set up.
    ~ContextBox() {
        if (inited) ma_context_uninit(&context);
    }
};

class MiniaudioStream final : public DeviceStream {
public:
    MiniaudioStream(std::shared_ptr<ContextBox> context, StreamCallbacks callbacks, const StreamConfig& config,
                    const std::string& id)
        : context_(std::move(context)),
          callbacks_(std::move(callbacks)), format_(config.format), channels_(config.channels), id_(make_id(id)) {}

    ~MiniaudioStream() override {
        if (!inited_) return;
        // Set before the stop, because stopping also sends the stopped notification, and
        // on_notification would otherwise report a deliberate close as a device error.
        stopping_.store(true);
        // Stopping first: uninit alone can hang once the device has gone away.
        ma_device_stop(&device_);
        ma_device_uninit(&device_);
    }

    // format_ and channels_ were fixed by the constructor, so this must get the same config:
    // on_data casts the raw buffer by them. Any format but I16 is opened as f32.
    Result<> init(const StreamConfig& config) {
        ma_device_config dc = ma_device_config_init(ma_device_type_capture);
        dc.capture.pDeviceID = &id_;
        dc.capture.format = config.format == SampleFormat::I16 ? ma_format_s16 : ma_format_f32;
        dc.capture.channels = config.channels;
        dc.capture.shareMode = ma_share_mode_shared;
        dc.sampleRate = config.sample_rate;
        dc.dataCallback = &MiniaudioStream::on_data;
        dc.notificationCallback = &MiniaudioStream::on_notification;
        // The device keeps this address for its callbacks, so the stream must stay where it was
        // built; open_stream holds it on the heap.
        dc.pUserData = this;
        dc.pulse.pStreamNameCapture = "Corvanta AI";
        if (ma_result r = ma_device_init(&context_->context, &dc, &device_); r != MA_SUCCESS) return fail(ma_error(r));
        inited_ = true;
        return {};
    }

    Result<> start() override {
        if (ma_result r = ma_device_start(&device_); r != MA_SUCCESS) return fail(ma_error(r));
        return {};
    }

private:
    static void on_data(ma_device* device, void*, const void* input, ma_uint32 frames) {
        auto* self = static_cast<MiniaudioStream*>(device->pUserData);
        if (!input || frames == 0) return;
        // A count of samples, not frames: 480 frames of 2 channels give a span of 960. The span
        // points into miniaudio's buffer and is good only during the callback.
        const std::size_t n = static_cast<std::size_t>(frames) * self->channels_;
        if (self->format_ == SampleFormat::I16) {
            if (self->callbacks_.on_i16) self->callbacks_.on_i16({static_cast<const std::int16_t*>(input), n});
        } else if (self->callbacks_.on_f32) {
            self->callbacks_.on_f32({static_cast<const float*>(input), n});
        }
    }

    static void on_notification(const ma_device_notification* note) {
        auto* self = static_cast<MiniaudioStream*>(note->pDevice->pUserData);
        if (note->type == ma_device_notification_type_stopped && !self->stopping_.load() && self->callbacks_.on_error)
            self->callbacks_.on_error("поток остановлен устройством");
    }

    // Declared first and so destroyed last, after the destructor body has closed the device that
    // uses this context.
    std::shared_ptr<ContextBox> context_;
    StreamCallbacks callbacks_;
    SampleFormat format_;
    std::uint32_t channels_;
    ma_device_id id_;
    ma_device device_{};
    bool inited_ = false;
    std::atomic<bool> stopping_{false};
};

class MiniaudioBackend final : public AudioBackend {
public:
    std::optional<DeviceRef> default_device(CaptureSource source) override {
        std::lock_guard lock(mutex_);
        ma_context* ctx = context_locked();
        if (!ctx) return std::nullopt;
        ma_device_info* playback = nullptr;
        ma_device_info* capture = nullptr;
        ma_uint32 n_playback = 0;
        ma_uint32 n_capture = 0;
        if (ma_context_get_devices(ctx, &playback, &n_playback, &capture, &n_capture) != MA_SUCCESS) {
            drop_context_locked();  // the sound server may have restarted: connect again next time
            return std::nullopt;
        }
        // The device arrays belong to the context and last until the next enumeration, so
        // DeviceRef copies the strings while the lock is held.
        if (source == CaptureSource::Microphone) {
            for (ma_uint32 i = 0; i < n_capture; ++i)
                if (capture[i].isDefault) return DeviceRef{capture[i].id.pulse, capture[i].name};
            return std::nullopt;
        }
        // The loopback is the monitor source of the default sink, named after the sink. On PipeWire
        // "@DEFAULT_MONITOR@" names the default source instead, so it is resolved here.
        for (ma_uint32 i = 0; i < n_playback; ++i) {
            if (!playback[i].isDefault) continue;
            // A sink "alsa_output.usb" is looked for as "alsa_output.usb.monitor" among the
            // capture devices. The result pairs the monitor's id with the output's own name.
            const std::string monitor = std::string(playback[i].id.pulse) + ".monitor";
            for (ma_uint32 j = 0; j < n_capture; ++j)
                if (monitor == capture[j].id.pulse) return DeviceRef{monitor, playback[i].name};
            return std::nullopt;
        }
        return std::nullopt;
    }

    Result<StreamConfig> default_config(CaptureSource, const DeviceRef& device) override {
        std::lock_guard lock(mutex_);
        ma_context* ctx = context_locked();
        if (!ctx) return fail(ma_error(last_error_));
        ma_device_id id = make_id(device.id);
        ma_device_info info;
        std::memset(&info, 0, sizeof info);
        if (ma_result r = ma_context_get_device_info(ctx, ma_device_type_capture, &id, &info); r != MA_SUCCESS)
            return fail(ma_error(r));
        // Stands for whatever the device does not report. A first native format of 24 bits, 1
        // channel and 44100 Hz gives 1, 44100 and F32; a channel count or rate of 0 keeps 2 or
        // 48000.
        StreamConfig config{2, 48000, SampleFormat::F32};
        if (info.nativeDataFormatCount > 0) {
            const auto& f = info.nativeDataFormats[0];
            if (f.channels > 0) config.channels = f.channels;
            if (f.sampleRate > 0) config.sample_rate = f.sampleRate;
            // miniaudio converts any other native format to floats for us.
            config.format = from_ma(f.format) == SampleFormat::I16 ? SampleFormat::I16 : SampleFormat::F32;
        }
        return config;
    }

    Result<std::unique_ptr<DeviceStream>> open_stream(CaptureSource, const DeviceRef& device,
                                                      const StreamConfig& config,
                                                      StreamCallbacks callbacks) override {
        std::lock_guard lock(mutex_);
        ma_context* ctx = context_locked();
        if (!ctx) return fail(ma_error(last_error_));
        auto stream = std::make_unique<MiniaudioStream>(context_, std::move(callbacks), config, device.id);
        if (auto r = stream->init(config); !r) return fail(r.error());
        return std::unique_ptr<DeviceStream>(std::move(stream));
    }

private:
    // The caller must hold mutex_. A null return leaves the reason in last_error_ and context_
    // empty, so the next call tries to connect again.
    ma_context* context_locked() {
        if (context_) return &context_->context;
        ma_context_config cc = ma_context_config_init();
        cc.pulse.pApplicationName = "Corvanta AI";
        cc.pulse.tryAutoSpawn = MA_FALSE;
        const ma_backend backends[] = {ma_backend_pulseaudio};
        auto box = std::make_unique<ContextBox>();
        last_error_ = ma_context_init(backends, 1, &cc, &box->context);
        if (last_error_ != MA_SUCCESS) return nullptr;
        box->inited = true;
        context_ = std::shared_ptr<ContextBox>(std::move(box));
        return &context_->context;
    }

    // Gives up only this reference: streams already open keep the old context alive until the last
    // of them is destroyed.
    void drop_context_locked() { context_.reset(); }

    std::mutex mutex_;
    std::shared_ptr<ContextBox> context_;
    ma_result last_error_ = MA_SUCCESS;
};

}  // namespace

std::shared_ptr<AudioBackend> miniaudio_backend() {
    static const auto backend = std::make_shared<MiniaudioBackend>();
    return backend;
}

}  // namespace corvanta::audio

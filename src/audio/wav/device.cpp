/*
 * Gives log names to sources and formats and asks a back end for the current default device's
 * name.
 */
#include "audio/wav/device.h"

namespace corvanta::audio {

std::string_view source_name(CaptureSource source) {
    return source == CaptureSource::Microphone ? "Microphone" : "Loopback";
}

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "F32";
        case SampleFormat::I16: return "I16";
        case SampleFormat::U8: return "U8";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::Unknown: break;
    }
    return "Unknown";
}

std::optional<std::string> default_device_name(AudioBackend& backend, CaptureSource source) {
    auto device = backend.default_device(source);
    // A device without a name is treated like no device, so a caller never gets an empty string;
    // the name is moved out of the local copy.
    if (!device || device->name.empty()) return std::nullopt;
    return std::move(device->name);
}

}  // namespace corvanta::audio

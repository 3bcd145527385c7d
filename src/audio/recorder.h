#pragma once
// The recorder: one recording at a time as two tracks, mic.wav (microphone) and system.wav (what the
// computer plays), in the recording's folder. Not thread-safe: its holder serialises the calls (the
// application state keeps it under its own lock). start_capture and stop_capture block while the
// track writers start or finish.

#include "audio/wav/track_writer.h"
#include "core/error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvanta::audio {

using WallTime = std::chrono::system_clock::time_point;

// What a stop returns.
struct RecordedTracks {
    std::filesystem::path folder;
    std::filesystem::path microphone;                // folder / "mic.wav", always given
    std::optional<std::filesystem::path> system;     // folder / "system.wav" when captured and present
    WallTime started_at;
    WallTime stopped_at;
};

// The capture of the computer's sound output, replaceable on its own.
class SystemAudioSource {
public:
    virtual ~SystemAudioSource() = default;
    // Starts capture into `path`; a writer held from before is stopped once the new one runs.
    virtual Result<> start_system_audio(const std::filesystem::path& path) = 0;
    // Stops and finishes the held writer; success when none is held.
    virtual Result<> stop_system_audio() = 0;
    // Whether the held writer runs and its file takes every sample.
    virtual bool system_audio_writing() const = 0;
    // The cause of the held writer's first failed write; none while its file takes every sample.
    virtual std::optional<std::string> system_audio_write_error() const = 0;
};

class Recorder {
public:
    virtual ~Recorder() = default;
    // Starts both tracks in `folder`, which the caller has made (records::RecordingFolder::create);
    // fails only when `folder` is not an existing folder (kind Io, nothing opened) or neither track
    // starts (then the recorder stays idle).
    virtual Result<> start_capture(const std::filesystem::path& folder) = 0;
    // Stops both tracks and returns them; fails only with "запись не идёт" when nothing records.
    virtual Result<RecordedTracks> stop_capture() = 0;
    // Whether system sound started at the last start and is still being written without loss.
    virtual bool system_audio_active() const = 0;
    // Whether a microphone writer is held and is still being written without loss.
    virtual bool microphone_active() const = 0;
    // While recording, the cause of the first failed write of a track (the microphone's before the
    // system sound's): a track that stops being written because its file refuses the samples says so.
    virtual std::optional<std::string> write_error() const = 0;
};

// An idle recorder on the real devices (miniaudio) or, for tests, on the given back end and clock.
std::unique_ptr<Recorder> new_recorder(CaptureEnv env = {});

// The loopback implementation of SystemAudioSource.
std::unique_ptr<SystemAudioSource> new_loopback_source(CaptureEnv env = {});

}  // namespace corvanta::audio

/*
 * Runs a microphone writer and a loopback writer side by side and counts a recording as started
 * when at least one of them starts. start_capture checks the folder, starts both writers and sets
 * folder_ last; stop_capture needs folder_, finishes the writers and builds the paths of the
 * tracks. Trouble with one track goes to the log and does not fail the call. The state queries ask
 * the held writers, so they follow a track that fails midway.
 */
#include "audio/recorder.h"

#include "core/log.h"
#include "records/recording_folder.h"

#include <system_error>

namespace corvanta::audio {
namespace {

auto audio_log() { return log::get(log::kAudio); }

class LoopbackSource final : public SystemAudioSource {
public:
    explicit LoopbackSource(CaptureEnv env) : env_(std::move(env)) {}

    Result<> start_system_audio(const std::filesystem::path& path) override {
        // The new writer starts before the old one is stopped, so a failed start returns with the
        // old writer still held.
        auto next = spawn_track_writer(CaptureSource::Loopback, path, env_);
        if (!next) return fail(next.error());
        if (writer_) (void)stop_track_writer(*writer_);
        writer_ = std::move(*next);
        return {};
    }

    Result<> stop_system_audio() override {
        if (!writer_) return {};
        TrackWriterHandle held = std::move(*writer_);
        // Emptied before the stop, so a stop that fails still leaves nothing held and a second
        // call succeeds at once.
        writer_.reset();
        return stop_track_writer(held);
    }

    bool system_audio_writing() const override { return writer_ && writer_->writing(); }
    std::optional<std::string> system_audio_write_error() const override {
        return writer_ ? writer_->write_error() : std::nullopt;
    }

private:
    CaptureEnv env_;
    std::optional<TrackWriterHandle> writer_;
};

class TrackRecorder final : public Recorder {
public:
    // env is copied into env_ before it is moved to the loopback source; this order relies on env_
    // being declared above system_.
    explicit TrackRecorder(CaptureEnv env) : env_(env), system_(new_loopback_source(std::move(env))) {}

    Result<> start_capture(const std::filesystem::path& folder) override {
        // Whoever starts the recording makes its folder first; without one nothing is started, rather
        // than two writers that cannot open their files and a misleading "no access".
        std::error_code ec;
        // A missing folder ends at one of the next two checks, with kind Io in both, before any
        // held writer is touched.
        const auto kind = std::filesystem::status(folder, ec).type();
        if (ec) return fail(Error(ec.message(), ErrorKind::Io));
        if (kind != std::filesystem::file_type::directory)
            return fail(Error(std::make_error_code(std::errc::not_a_directory).message(), ErrorKind::Io));

        started_at_ = std::chrono::system_clock::now();

        std::optional<TrackWriterHandle> mic;
        if (auto w = spawn_track_writer(CaptureSource::Microphone, records::RecordingFolder(folder).mic_wav(), env_); w)
            mic = std::move(*w);
        else
            audio_log()->warn("Микрофон не пишется: {}", w.error().chain());
        // Unlike in the loopback source, the old microphone writer is stopped even when the new
        // one failed, and microphone_ is then empty.
        if (microphone_) (void)stop_track_writer(*microphone_);
        microphone_ = std::move(mic);

        if (auto s = system_->start_system_audio(records::RecordingFolder(folder).system_wav()); s) {
            system_active_ = true;
        } else {
            audio_log()->warn("Системный звук не пишется: {}", s.error().chain());
            system_active_ = false;
        }

        if (!microphone_ && !system_active_)
            return fail(
                "нет доступа ни к микрофону, ни к звуку собеседников — проверьте разрешения в Системных настройках");
        // Marks the recorder as recording, so it is set only once a track has started.
        folder_ = folder;
        return {};
    }

    Result<RecordedTracks> stop_capture() override {
        if (!folder_) return fail("запись не идёт");
        std::filesystem::path folder = std::move(*folder_);
        folder_.reset();

        if (microphone_) {
            TrackWriterHandle mic = std::move(*microphone_);
            microphone_.reset();
            if (auto r = stop_track_writer(mic); !r)
                audio_log()->warn("Ошибка остановки микрофона: {}", r.error().chain());
        }
        // Asked even when the last start failed to open the output: a writer left from an earlier
        // start would otherwise run on until the next one. Without a writer this does nothing.
        {
            if (auto r = system_->stop_system_audio(); !r)
                audio_log()->warn("Ошибка остановки системного звука: {}", r.error().chain());
        }

        RecordedTracks tracks;
        tracks.folder = folder;
        tracks.microphone = records::RecordingFolder(folder).mic_wav();
        std::error_code ec;
        auto system = records::RecordingFolder(folder).system_wav();
        // Given only when the last start got system sound and the file is there; a failed lookup
        // counts as absent. The microphone path above is given unchecked.
        if (system_active_ && std::filesystem::exists(system, ec) && !ec) tracks.system = std::move(system);
        tracks.started_at = started_at_.value_or(std::chrono::system_clock::now());
        started_at_.reset();
        tracks.stopped_at = std::chrono::system_clock::now();
        return tracks;
    }

    // system_active_ outlives stop_capture, so when idle this still answers for the last start.
    bool system_audio_active() const override {
        // While recording, a track whose file stopped taking samples no longer counts as written.
        return system_active_ && (!folder_ || system_->system_audio_writing());
    }

    bool microphone_active() const override { return microphone_ && microphone_->writing(); }

    std::optional<std::string> write_error() const override {
        if (!folder_) return std::nullopt;
        if (microphone_)
            if (auto e = microphone_->write_error()) return e;
        // The flag keeps out an error of a writer left from an earlier start.
        return system_active_ ? system_->system_audio_write_error() : std::nullopt;
    }

private:
    CaptureEnv env_;
    std::unique_ptr<SystemAudioSource> system_;
    std::optional<TrackWriterHandle> microphone_;
    std::optional<std::filesystem::path> folder_;
    std::optional<WallTime> started_at_;
    bool system_active_ = false;
};

}  // namespace

std::unique_ptr<SystemAudioSource> new_loopback_source(CaptureEnv env) {
    return std::make_unique<LoopbackSource>(std::move(env));
}

std::unique_ptr<Recorder> new_recorder(CaptureEnv env) { return std::make_unique<TrackRecorder>(std::move(env)); }

}  // namespace corvanta::audio

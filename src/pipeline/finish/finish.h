#pragma once
// Finishing a stopped recording: the closing pass of the live road (the last chunk, the waiting
// chunks, the meeting closed) and the offline road stage by stage (crash recovery, transcript,
// upload), then the audio deleted unless it is kept.
// Threading: a run holds its folder's ProcessingSlot for its whole course, so two runs never work on
// one folder at once (in this process, a running recording included, through the list of folders
// being finished; across processes through the folder's lock where the file system has one). Calls
// block on the disk, the recogniser and the network. Log targets: corvanta_desktop::pipeline::live
// for the closing pass, corvanta_desktop::pipeline for process_recording.

#include "api/client.h"
#include "core/error.h"
#include "pipeline/asr/recognizer.h"
#include "pipeline/pipeline_config.h"
#include "records/recording_folder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::pipeline::finish {

inline constexpr std::string_view kAlreadyProcessing = "запись уже обрабатывается";
// The context of every failure to get a speech model ready: missing, not fetched or not loading.
inline constexpr std::string_view kModelUnavailable = "модель распознавания недоступна";

// The right of one run to finish one recording folder: the folder's entry in the process-wide list
// of folders being finished, and the folder's lock. Move-only; letting it go releases both, and so
// does release_processing_slot, earlier.
class ProcessingSlot {
public:
    // Takes the slot, trying the folder's lock on a new descriptor. Fails with
    // "запись уже обрабатывается" when the folder is in the list or its lock is held (a recording
    // under way, another run, another copy of the program), or with the folder's open error.
    static Result<ProcessingSlot> take(const std::filesystem::path& folder);
    // The same with a lock the caller already holds. `held` is moved from only when the slot is
    // taken; on failure the caller keeps it.
    static Result<ProcessingSlot> take(records::FolderLock&& held);

    ProcessingSlot(ProcessingSlot&& other) noexcept;
    ProcessingSlot& operator=(ProcessingSlot&& other) noexcept;
    ProcessingSlot(const ProcessingSlot&) = delete;
    ProcessingSlot& operator=(const ProcessingSlot&) = delete;
    ~ProcessingSlot();

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Takes the folder out of the list (every entry of it) and lets its lock go, for a holder done
    // with the folder before the slot's end. Once released, or moved from, a slot lets nothing go.
    void release_processing_slot() noexcept;

private:
    ProcessingSlot(std::filesystem::path folder, records::FolderLock lock);
    std::filesystem::path folder_;
    std::optional<records::FolderLock> lock_;
};

// Whether a run of this process holds the folder's slot.
bool being_processed(const std::filesystem::path& folder);

// Closes the live meeting of the folder: the final step over all remaining audio, the chunks sent,
// the meeting made if it never was, then finished on the server. Gives the meeting id. `model` is
// the live thread's model, if it loaded one. Takes the folder's slot for the call. A live.json that
// is there but cannot be read fails the call and stays as it is (the next attempt reads it again).
Result<std::string> finish_live_meeting(const std::filesystem::path& folder, const PipelineConfig& config,
                                        std::shared_ptr<api::ApiClient> client,
                                        std::optional<asr::SpeechModel> model, const Speech& speech = Speech::standard());
// The same under a slot the caller holds (the finishing worker keeps one over all its attempts).
Result<std::string> finish_live_meeting(const ProcessingSlot& slot, const PipelineConfig& config,
                                        std::shared_ptr<api::ApiClient> client,
                                        std::optional<asr::SpeechModel> model, const Speech& speech = Speech::standard());

enum class Processed {
    Done,  // the folder went as far as it can now: "uploaded", or removed as empty
    Busy,  // another run holds the folder; it was left alone this time (an info line says so)
};

// Drives the folder on to "uploaded": the live road when live.json exists, else the offline road
// from the stage meta.json records, each stage written as it is reached so a failed call resumes
// there. Takes the folder's slot for the call.
Result<Processed> process_recording(const std::filesystem::path& folder, const PipelineConfig& config,
                                    std::shared_ptr<api::ApiClient> client, const Speech& speech = Speech::standard());
// The same under a slot the caller holds.
Result<void> process_recording(const ProcessingSlot& slot, const PipelineConfig& config,
                               std::shared_ptr<api::ApiClient> client, const Speech& speech = Speech::standard());

// One attempt of the finishing worker: finish_live_meeting, then process_recording of the folder,
// both from one read of meta.json and live.json (the processing sees live.json as the close wrote it).
// Gives the meeting id once the meeting is closed; a failure of the processing after that is logged
// at warn level (the recording stays pending and is resent later) and does not fail the attempt.
Result<std::string> finish_stopped_recording(const ProcessingSlot& slot, const PipelineConfig& config,
                                             std::shared_ptr<api::ApiClient> client,
                                             std::optional<asr::SpeechModel> model,
                                             const Speech& speech = Speech::standard());

// Whole seconds of the longer of mic.wav and system.wav among those that open as WAV files; 0 when
// neither does. A track counts as long as its header says, but never longer than its file holds.
std::uint64_t longest_track_seconds(const std::filesystem::path& folder);

}  // namespace corvanta::pipeline::finish

#pragma once
// The live transcription thread of a running recording and the finishing thread of a stopped one.
// Threading: both are thread bodies. The live loop owns its LiveSession alone; the finishing thread
// joins the live thread first, so the folder is never worked on by both.

#include "pipeline/asr/recognizer.h"
#include "pipeline/finish/finish.h"
#include "pipeline/pipeline_config.h"
#include "pipeline/workers/host.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvanta::pipeline::workers {

inline constexpr std::chrono::seconds kLiveStepEvery{30};
inline constexpr int kFinishAttempts = 60;
inline constexpr std::chrono::seconds kFinishRetryEvery{60};

inline constexpr std::string_view kSummaryComingNote = "✓ Итог готовится — придёт через минуту";
inline constexpr std::string_view kOfflineNote = "⚠ Нет связи с сервером — итог отправлю, как появится интернет";

// The note of a failed closing attempt: kOfflineNote when the network or the service failed (the
// attempts wait for them); "⚠ " and the innermost cause, cut to the note limit, when the failure lies
// on this machine (a file that cannot be written or read, the speech model missing or not loading).
std::string closing_failure_note(const Error& e);

// One step at once, then one 30 s after each step ended, until `wait_for_stop` (which waits at most
// 30 s) reports the stop. Before it ends, live.json is written again when a step's write of it failed.
// Returns the model the steps loaded, or none.
std::optional<asr::SpeechModel> live_transcription_loop(const std::filesystem::path& folder,
                                                        const pipeline::PipelineConfig& config,
                                                        std::shared_ptr<api::ApiClient> api,
                                                        const std::function<bool()>& wait_for_stop,
                                                        const pipeline::Speech& speech = pipeline::Speech::standard());

// Runs `fn` when it goes, whichever way its scope is left.
template <class F>
class OnExit {
public:
    explicit OnExit(F fn) : fn_(std::move(fn)) {}
    ~OnExit() { fn_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F fn_;
};

// The finishing thread of a kept recording. `join_live` (may be empty) stops and joins the live
// thread and gives its model; `slot` is the folder's slot the recording held since its start, handed
// on so the folder never leaves the list of folders being finished (none: the slot is taken here).
// Up to 60 closing attempts 60 s apart, all under one hold of the folder; the first failure lets the
// state go back to Idle. A stop that could not write meta.json has said so in the note; a failed
// attempt then leaves that note as it is. `count` (raised by the stop) is lowered once on every way
// out, after the hold of the folder is let go. A quit that begins during a pause ends the attempts:
// the folder stays pending and is sent after the next start.
void finalize_recording(WorkerHost& host, const std::function<std::optional<asr::SpeechModel>()>& join_live,
                        const std::filesystem::path& folder, std::optional<finish::ProcessingSlot> slot,
                        std::shared_ptr<std::atomic<std::uint32_t>> count);

}  // namespace corvanta::pipeline::workers

#include "pipeline/workers/finishing.h"

#include "api/http.h"
#include "core/log.h"
#include "core/thread.h"
#include "diag/diagnostics.h"
#include "pipeline/finish/finish.h"
#include "pipeline/live/live_session.h"
#include "pipeline/workers/pending.h"
#include "pipeline/workers/summary_poller.h"
#include "platform/heap.h"
#include "records/folder_records.h"

#include <utility>

namespace corvanta::pipeline::workers {
namespace {

bool on_this_machine(const Error& e) {
    if (e.kind() == ErrorKind::Io) return true;
    for (const Error* link = &e; link; link = link->cause())
        if (link->message() == finish::kModelUnavailable) return true;
    return false;
}

// A kept stop writes meta.json at "recorded"; one that could not has shown its own note.
bool stop_left_meta_unwritten(const std::filesystem::path& folder) {
    auto meta = records::read_meta(folder);
    return !meta || meta->stage == records::Stage::Recording;
}

}  // namespace

std::string closing_failure_note(const Error& e) {
    if (api::is_request_failure(e) || !on_this_machine(e)) return std::string(kOfflineNote);
    return diag::first_chars("⚠ " + e.innermost(), kNoteLimit);
}

std::optional<asr::SpeechModel> live_transcription_loop(const std::filesystem::path& folder,
                                                        const pipeline::PipelineConfig& config,
                                                        std::shared_ptr<api::ApiClient> api,
                                                        const std::function<bool()>& wait_for_stop,
                                                        const pipeline::Speech& speech) {
    const auto logger = log::get(log::kApp);
    auto session = pipeline::live::open_live_session(folder, config, std::move(api), speech);
    if (!session) {
        logger->error("Живая расшифровка не запустилась: {}", session.error().chain());
        return std::nullopt;
    }
    do {
        // The guard logs the crash's own text first (as it does for a whole thread), so the cause is kept.
        const bool stepped = run_guarded("живой расшифровке", [&] {
            if (auto step = pipeline::live::live_tick(*session, false); !step)
                logger->warn("Живая расшифровка: {}", step.error().chain());
        });
        if (!stepped) logger->error("Живая расшифровка: внутренняя ошибка (паника) — продолжаю");
    } while (!wait_for_stop());
    // The finishing goes on from live.json. A step whose write of it failed left the disk behind this
    // session, whose state is the truth: one more try, so its chunks go out as they are instead of
    // being set aside and their audio transcribed again.
    if (session->saved != session->state) {
        if (auto w = pipeline::live::save_live_state(*session); !w)
            logger->warn("Живая расшифровка: {}", w.error().chain());
    }
    return pipeline::live::take_live_model(std::move(*session));
}

void finalize_recording(WorkerHost& host, const std::function<std::optional<asr::SpeechModel>()>& join_live,
                        const std::filesystem::path& folder, std::optional<finish::ProcessingSlot> slot,
                        std::shared_ptr<std::atomic<std::uint32_t>> count) {
    bool closed = false;
    // Set once the live thread is joined: the stop could not write meta.json and its note says so,
    // which no failed attempt's note may replace.
    bool keep_stop_note = false;
    // The note of the last failed attempt (none before the first, or while the stop's note is kept).
    std::optional<std::string> failure_note;
    // Left in this order on every way out, a crash included: the folder, then the count, then the state.
    // A raised count would hold every later resend back and make each quit wait its full 30 s.
    OnExit back_to_idle([&] {
        // Only a close that worked may promise the summary; otherwise the warning stays.
        if (!host.idle_if_processing()) return;
        if (closed)
            host.set_note(std::string(kSummaryComingNote));
        else if (keep_stop_note)
            host.set_note(host.note());  // the tray shows it again in place of the idle text
        else
            host.set_note(failure_note.value_or(std::string(kOfflineNote)));
    });
    OnExit release([&] {
        // The folder is let go first: a resend that the lowered count or the Idle state lets start
        // must find it free, not skip it as busy.
        if (slot) slot->release_processing_slot();
        if (count) count->fetch_sub(1);
    });

    const auto logger = log::get(log::kApp);
    std::optional<asr::SpeechModel> model = join_live ? join_live() : std::nullopt;
    keep_stop_note = stop_left_meta_unwritten(folder);
    const pipeline::PipelineConfig config = host.config();
    // One hold of the folder for all attempts, so no resend can take it between two of them.
    auto hold_folder = [&]() -> Result<void> {
        if (slot) return {};
        auto taken = finish::ProcessingSlot::take(folder);
        if (!taken) return fail(taken.error());
        slot.emplace(std::move(*taken));
        return {};
    };
    for (int attempt = 1; attempt <= kFinishAttempts; ++attempt) {
        // The processing after a close that worked logs its own failure and does not fail the attempt.
        Result<std::string> id = hold_folder().and_then([&] {
            return finish::finish_stopped_recording(*slot, config, host.api, std::exchange(model, std::nullopt),
                                                    host.speech);
        });
        if (id) {
            closed = true;
            host.set_note(std::string(kSummaryComingNote));
            spawn_summary_poller(host, *id);
            return;
        }
        logger->warn("Встреча {} не закрыта (попытка {}): {}", folder.string(), attempt, id.error().chain());
        if (!keep_stop_note) {
            failure_note = closing_failure_note(id.error());
            host.set_note(*failure_note);
        }
        // A new recording may start while the attempts go on; the tray then shows the note.
        if (attempt == 1 && host.idle_if_processing()) host.set_note(keep_stop_note ? host.note() : *failure_note);
        // The attempt's final step freed its model and buffers, but the heap keeps them for reuse: an
        // hour of attempts would hold them all that time.
        platform::release_free_heap();
        if (!host.sleep(kFinishRetryEvery)) return;  // quitting: what is left goes after the next start
    }
}

}  // namespace corvanta::pipeline::workers

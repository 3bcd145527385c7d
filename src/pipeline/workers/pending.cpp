#include "pipeline/workers/pending.h"

#include "core/log.h"
#include "diag/diagnostics.h"
#include "pipeline/finish/finish.h"
#include "pipeline/workers/finishing.h"
#include "platform/heap.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace corvanta::pipeline::workers {
namespace fs = std::filesystem;

namespace {

// A folder whose processing crashes is a failure of that folder alone, named by the crash's text.
Result<finish::Processed> process_one(const fs::path& folder, const pipeline::PipelineConfig& config,
                                      WorkerHost& host) {
    try {
        return finish::process_recording(folder, config, host.api, host.speech);
    } catch (const std::exception& e) {
        return fail(std::string("внутренняя ошибка (паника): ") + e.what());
    } catch (...) {
        return fail("внутренняя ошибка (паника): неизвестное исключение");
    }
}

}  // namespace

void process_pending_recordings(WorkerHost& host, const std::vector<fs::path>& folders) {
    std::optional<std::string> message;
    OnExit end_of_run([&] {
        if (host.idle_if_processing() && message) host.set_note(*message);
    });

    const auto logger = log::get(log::kApp);
    const pipeline::PipelineConfig config = host.config();
    std::error_code ec;
    if (!fs::exists(fs::status(config.model_path, ec))) {
        if (auto got = host.speech.fetch_model(); !got) {
            logger->error("Модель распознавания недоступна: {} — записи обработаются позже", got.error().chain());
            return;
        }
    }

    for (const fs::path& folder : folders) {
        auto done = process_one(folder, config, host);
        if (!done) {
            logger->error("Обработка {}: {}", folder.string(), done.error().chain());
            message = diag::first_chars("⚠ Не отправлено: " + done.error().innermost(), kNoteLimit);
        } else if (*done == finish::Processed::Done && !message) {
            message = std::string(kSummaryComingNote);
        }
        // Busy: a running recording, its finishing or another run holds the folder; it comes again later.
    }
    // Each recording's model and audio are gone: what they freed goes back to the system.
    platform::release_free_heap();
}

void spawn_process_pending(const WorkerHost& host, std::vector<fs::path> folders) {
    auto copy = std::make_shared<WorkerHost>(host);
    host.spawn("отправке записей", [copy, folders = std::move(folders)] { process_pending_recordings(*copy, folders); });
}

}  // namespace corvanta::pipeline::workers

/*
 * Downloads the speech model, repeats a failed download later, and resends waiting recordings once
 * the model file has its expected length. Every download outcome recorded here goes into a shared
 * ModelKeeper, which turns refused files into a growing wait; the maintenance pass and the wrapped
 * fetch ask it before they download again. A pass looks at the file's length first: the right
 * length leads to resending, anything else to a download attempt. It hands either job to a spawned
 * thread, so the loop goes back to its sleep without waiting for the result.
 */
#include "pipeline/workers/maintenance.h"

#include "core/log.h"
#include "core/thread.h"
#include "pipeline/workers/pending.h"
#include "platform/bridge.h"
#include "records/folder_records.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace corvanta::pipeline::workers {
namespace fs = std::filesystem;

// Fills each empty function once, so later callers invoke them without a null check. `config_`
// does not change afterwards, which is why `config()` can hand out a reference without the lock.
ModelKeeper::ModelKeeper(Config config) : config_(std::move(config)) {
    if (!config_.download) config_.download = [](const models::ProgressFn& p) { return models::ensure_model(p); };
    if (!config_.standard_path) config_.standard_path = [] { return models::default_model_path(); };
    if (!config_.download_free)
        config_.download_free = [] {
            // The probe holds the lock only until the lambda returns. A true answer describes that
            // moment and reserves nothing for the caller.
            std::unique_lock probe(models::model_download_lock(), std::try_to_lock);
            return probe.owns_lock();
        };
    if (!config_.pending) config_.pending = [] { return records::pending_recordings(); };
}

bool ModelKeeper::retry_due(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return !not_before_ || now >= *not_before_;
}

void ModelKeeper::record(const Result<fs::path>& outcome, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (outcome) {
        wait_ = kMaintenanceEvery;
        not_before_.reset();
    } else if (models::delivered_wrong_file(outcome.error())) {
        // Refused files in a row give 1200 s, 2400 s, 4800 s and so on; the seventh gives 76800 s,
        // and the eighth is cut from 153600 s to 86400 s. The explicit type lets `std::min`
        // compare seconds with a limit kept in hours.
        wait_ = std::min<std::chrono::seconds>(wait_ * 2, kLongestModelWait);
        not_before_ = now + wait_;
    } else {
        // `wait_` keeps its value here: after a 2400 s wait and an unreachable source, the next
        // refused file waits 4800 s.
        not_before_.reset();  // unreachable sources: the next pass tries again
    }
}

std::chrono::seconds ModelKeeper::current_wait() const {
    std::lock_guard lock(mutex_);
    return wait_;
}

std::function<Result<fs::path>()> fetch_within_wait(std::shared_ptr<ModelKeeper> keeper,
                                                   std::function<Result<fs::path>()> fetch,
                                                   std::function<std::chrono::steady_clock::time_point()> now) {
    return [keeper = std::move(keeper), fetch = std::move(fetch), now = std::move(now)]() -> Result<fs::path> {
        const fs::path standard = keeper->config().standard_path();
        std::error_code ec;
        // On an error `file_size` sets `ec`, so a missing file counts as not whole.
        const bool whole = fs::file_size(standard, ec) == keeper->config().model_size && !ec;
        const auto at = now();
        if (!whole && !keeper->retry_due(at))
            return fail("скачанный файл модели не прошёл проверку; новая попытка позже");
        auto got = fetch();
        // With a whole standard file the fetch still runs, but its outcome leaves the wait
        // untouched. Otherwise the wait counts from `at`, read before the fetch began.
        if (!whole) keeper->record(got, at);
        return got;
    };
}

namespace {

// The callback refers to `host`, so the host must outlive the download that reports through it.
models::ProgressFn progress_events(WorkerHost& host) {
    return [&host](std::uint64_t written, std::uint64_t expected) {
        host.emit(std::string(platform::kModelProgressEvent), nlohmann::json::array({written, expected}));
    };
}

}  // namespace

void initial_model_download(WorkerHost& host, ModelKeeper& keeper) {
    auto got = keeper.config().download(progress_events(host));
    keeper.record(got, host.now());
    if (!got) {
        log::get(log::kApp)->error("Скачивание модели: {}", got.error().chain());
        host.emit(std::string(platform::kModelErrorEvent), got.error().chain());
        return;
    }
    host.emit(std::string(platform::kModelReadyEvent), nullptr);
}

void model_download_retry(WorkerHost& host, ModelKeeper& keeper) {
    auto got = keeper.config().download(progress_events(host));
    keeper.record(got, host.now());
    if (!got) {
        log::get(log::kApp)->warn("Модель распознавания (повтор): {}", got.error().chain());
        return;
    }
    host.emit(std::string(platform::kModelReadyEvent), nullptr);
}

void maintenance_pass(WorkerHost& host, const std::shared_ptr<ModelKeeper>& keeper) {
    const ModelKeeper::Config& c = keeper->config();
    std::error_code ec;
    const auto size = fs::file_size(c.standard_path(), ec);
    if (!ec && size == c.model_size) {
        if (host.recording().kind != RunKind::Idle) return;
        if (host.processing_count->load() != 0) return;
        if (!host.api || !host.api->has_refresh_token()) return;
        // The state is read again because a recording may have begun since the Idle check; its
        // folder is then taken off the list.
        const RecordingNow now = host.recording();
        std::vector<fs::path> pending = c.pending();
        if (now.kind == RunKind::Recording) std::erase(pending, now.folder);
        if (pending.empty()) return;
        log::get(log::kApp)->info("Досылаю записи, которые не ушли раньше: {}", pending.size());
        spawn_process_pending(host, std::move(pending));
        return;
    }
    if (!c.download_free() || !keeper->retry_due(host.now())) return;
    // The thread can outlive this call, so the closure owns both the host copy and the keeper.
    auto copy = std::make_shared<WorkerHost>(host);
    host.spawn("скачивании модели", [copy, keeper] { model_download_retry(*copy, *keeper); });
}

void maintenance_loop(WorkerHost& host, const std::shared_ptr<ModelKeeper>& keeper) {
    // A pass that crashes (a folder the listing cannot cope with) must not end the loop for the rest
    // of the run: it is logged and the next pass comes as usual.
    while (host.sleep(kMaintenanceEvery))
        if (!run_guarded("обслуживании", [&] { maintenance_pass(host, keeper); }))
            log::get(log::kApp)->error("Обслуживание: проход прерван внутренней ошибкой — следующий через {} с",
                                       kMaintenanceEvery.count());
}

}  // namespace corvanta::pipeline::workers

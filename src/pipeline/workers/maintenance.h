#pragma once
// The speech model's threads and the maintenance loop: the first download at start, a retry from the
// loop every 600 s while the standard model is missing or of the wrong length, and the resending of
// waiting recordings when the model is there and nothing else runs.
// After a download whose file failed its length or digest check, the next retry waits twice as long
// as the last wait (up to 24 h), so a changed published file is not fetched every ten minutes for
// ever; a success or a restart resets that, and sources that cannot be reached keep the 600 s.
// Threading: ModelKeeper is shared by every model thread and the loop; its state has its own lock.

#include "core/error.h"
#include "models/model_store.h"
#include "pipeline/workers/host.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvanta::pipeline::workers {

inline constexpr std::chrono::seconds kMaintenanceEvery{600};
inline constexpr std::chrono::hours kLongestModelWait{24};

class ModelKeeper {
public:
    struct Config {
        // The download with its progress (models::ensure_model).
        std::function<Result<std::filesystem::path>(const models::ProgressFn&)> download;
        // The standard model file (a model chosen in the settings does not count here).
        std::function<std::filesystem::path()> standard_path;
        std::uint64_t model_size = models::kModelSize;
        // Whether no download runs now (models::model_download_lock() is free).
        std::function<bool()> download_free;
        // The recordings waiting to be sent (records::pending_recordings).
        std::function<std::vector<std::filesystem::path>()> pending;
    };
    // Empty members of `config` take the real ones.
    explicit ModelKeeper(Config config);
    ModelKeeper() : ModelKeeper(Config{}) {}

    const Config& config() const { return config_; }

    // Whether a retry may start at `now`: not before the wait after a refused file has passed.
    bool retry_due(std::chrono::steady_clock::time_point now) const;
    // Takes a download's outcome into the wait.
    void record(const Result<std::filesystem::path>& outcome, std::chrono::steady_clock::time_point now);
    // The wait after the last refused file; 600 s when there was none.
    std::chrono::seconds current_wait() const;

private:
    Config config_;
    mutable std::mutex mutex_;
    std::chrono::seconds wait_ = kMaintenanceEvery;
    std::optional<std::chrono::steady_clock::time_point> not_before_;
};

// The model fetch of the finishing and resending roads (`fetch` fetches the standard model when it is
// missing), made to share the keeper's wait: while the wait after a refused file runs, it fails at
// once instead of downloading again, so sixty finishing attempts cannot fetch a changed file sixty times.
std::function<Result<std::filesystem::path>()> fetch_within_wait(
    std::shared_ptr<ModelKeeper> keeper, std::function<Result<std::filesystem::path>()> fetch,
    std::function<std::chrono::steady_clock::time_point()> now);

// The first download at start, with progress events; "model-ready" or "model-error" at its end.
void initial_model_download(WorkerHost& host, ModelKeeper& keeper);
// A repeated download from the loop; "model-ready" after a success, a warn line after a failure.
void model_download_retry(WorkerHost& host, ModelKeeper& keeper);
// One wake-up of the maintenance loop (after its sleep).
void maintenance_pass(WorkerHost& host, const std::shared_ptr<ModelKeeper>& keeper);
// Every 600 s (the first pass 600 s after the start) until the host's sleep reports the quit.
void maintenance_loop(WorkerHost& host, const std::shared_ptr<ModelKeeper>& keeper);

}  // namespace corvanta::pipeline::workers

// The maintenance loop and the model threads on a clock that moves only when they sleep; the
// download is a fake that answers from a script.

#include "pipeline/workers/maintenance.h"
#include "pipeline/workers/host_fixture.h"

#include <fstream>
#include <stdexcept>

namespace corvanta::pipeline::workers::testing {
namespace {

using nlohmann::json;

class MaintenanceTest : public WorkerTest {
protected:
    MaintenanceTest() { model = root_ / "models" / "model.bin"; }

    // A file of `size` bytes at the standard path (sparse: nothing is written).
    void model_of(std::uint64_t size) {
        fs::create_directories(model.parent_path());
        std::ofstream(model, std::ios::binary).close();
        fs::resize_file(model, size);
    }

    std::shared_ptr<ModelKeeper> keeper() {
        ModelKeeper::Config c;
        c.standard_path = [this] { return model; };
        c.download_free = [this] { return download_free; };
        c.pending = [this] { return pending; };
        c.download = [this](const models::ProgressFn& progress) -> Result<fs::path> {
            download_times.push_back(log.now);
            if (progress) {
                progress(4'194'305, models::kModelSize);
                progress(models::kModelSize, models::kModelSize);
            }
            Result<fs::path> r = outcomes.empty() ? Result<fs::path>(model) : outcomes.front();
            if (!outcomes.empty()) outcomes.erase(outcomes.begin());
            return r;
        };
        return std::make_shared<ModelKeeper>(c);
    }

    std::vector<std::string> thread_names() {
        std::vector<std::string> out;
        for (auto& t : log.threads) out.push_back(t.first);
        return out;
    }

    fs::path model;
    bool download_free = true;
    std::vector<fs::path> pending = {"/r/one", "/r/two"};
    std::vector<Result<fs::path>> outcomes;
    std::vector<std::chrono::steady_clock::time_point> download_times;
};

Result<fs::path> wrong_file() {
    return std::unexpected(Error("не удалось скачать модель распознавания ни с одного адреса: …", ErrorKind::Json));
}
Result<fs::path> unreachable() {
    return std::unexpected(Error("не удалось скачать модель распознавания ни с одного адреса: …"));
}

TEST_F(MaintenanceTest, WhatAPassStarts) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> model_size;  // none: no file
        bool signed_in;
        RunKind state;
        std::uint32_t processing;
        bool download_free;
        std::vector<std::string> want_threads;
    };
    const Case cases[] = {
        {"model in place, idle, signed in: resend", models::kModelSize, true, RunKind::Idle, 0, true, {"отправке записей"}},
        {"one byte short: download, no resend", models::kModelSize - 1, true, RunKind::Idle, 0, true, {"скачивании модели"}},
        {"no model file: download", std::nullopt, true, RunKind::Idle, 0, true, {"скачивании модели"}},
        {"a download already runs", std::nullopt, true, RunKind::Idle, 0, false, {}},
        {"not signed in", models::kModelSize, false, RunKind::Idle, 0, true, {}},
        {"a recording runs", models::kModelSize, true, RunKind::Recording, 0, true, {}},
        {"a recording is being finished", models::kModelSize, true, RunKind::Idle, 1, true, {}},
        {"processing", models::kModelSize, true, RunKind::Processing, 0, true, {}},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(model, ec);
        if (c.model_size) model_of(*c.model_size);
        store = std::make_shared<test::MemorySecretStore>();
        api = api::ApiClient::create(server.base_url(), server.client_config(store));
        if (c.signed_in) sign_in();
        log.state = RecordingNow{c.state, c.state == RunKind::Recording ? fs::path("/r/one") : fs::path()};
        log.threads.clear();
        download_free = c.download_free;
        WorkerHost h = host();
        h.processing_count->store(c.processing);
        maintenance_pass(h, keeper());
        EXPECT_EQ(thread_names(), c.want_threads) << c.name;
    }
}

TEST_F(MaintenanceTest, ARecordingThatStartsDuringThePassIsLeftOut) {
    model_of(models::kModelSize);
    sign_in();
    log.inline_threads = false;
    WorkerHost h = host();
    int reads = 0;
    h.recording = [&reads] {
        return ++reads == 1 ? RecordingNow{} : RecordingNow{RunKind::Recording, fs::path("/r/two")};
    };
    test::LogCapture logs(spdlog::level::info);
    maintenance_pass(h, keeper());
    ASSERT_EQ(thread_names(), std::vector<std::string>{"отправке записей"});
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::info),
              std::vector<std::string>{"Досылаю записи, которые не ушли раньше: 1"});
}

// A pass that crashes (here the pending list) is logged, and the loop's later passes still come.
TEST_F(MaintenanceTest, APassThatCrashesDoesNotEndTheLoop) {
    model_of(models::kModelSize);
    sign_in();
    ModelKeeper::Config c = keeper()->config();
    int lists = 0;
    c.pending = [&lists]() -> std::vector<fs::path> {
        if (++lists == 1) throw std::runtime_error("сбой списка (проверка)");
        return {"/r/one"};
    };
    log.quit_after_sleeps = 3;  // two passes
    test::LogCapture logs(spdlog::level::info);
    WorkerHost h = host();
    maintenance_loop(h, std::make_shared<ModelKeeper>(c));
    EXPECT_EQ(lists, 2);
    EXPECT_EQ(thread_names(), std::vector<std::string>{"отправке записей"});
    EXPECT_EQ(logs.texts("corvanta_desktop::diag", spdlog::level::err),
              std::vector<std::string>{"Внутренняя ошибка (паника) в обслуживании: сбой списка (проверка)"});
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::err),
              std::vector<std::string>{"Обслуживание: проход прерван внутренней ошибкой — следующий через 600 с"});
}

TEST_F(MaintenanceTest, ModelThreadsSendTheirEvents) {
    test::LogCapture logs(spdlog::level::info);
    auto k = keeper();
    WorkerHost h = host();

    initial_model_download(h, *k);
    EXPECT_EQ(log.event_names(), (std::vector<std::string>{"model-progress", "model-progress", "model-ready"}));
    EXPECT_EQ(log.events[0].second, json::array({4'194'305, models::kModelSize}));
    EXPECT_EQ(log.events[2].second, json(nullptr));

    log.events.clear();
    outcomes = {unreachable()};
    initial_model_download(h, *k);
    EXPECT_EQ(log.event_names(), (std::vector<std::string>{"model-progress", "model-progress", "model-error"}));
    EXPECT_EQ(log.events.back().second, json("не удалось скачать модель распознавания ни с одного адреса: …"));
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::err),
              std::vector<std::string>{"Скачивание модели: не удалось скачать модель распознавания ни с одного адреса: …"});

    log.events.clear();
    outcomes = {unreachable()};
    model_download_retry(h, *k);
    EXPECT_EQ(log.event_names(), (std::vector<std::string>{"model-progress", "model-progress"}));
    EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::warn),
              std::vector<std::string>{"Модель распознавания (повтор): не удалось скачать модель распознавания ни с одного адреса: …"});

    log.events.clear();
    model_download_retry(h, *k);
    EXPECT_EQ(log.event_names().back(), "model-ready");
}

// Minutes since the loop started at which a download began.
std::vector<long> minutes(const std::vector<std::chrono::steady_clock::time_point>& times,
                          std::chrono::steady_clock::time_point start) {
    std::vector<long> out;
    for (auto t : times) out.push_back(std::chrono::duration_cast<std::chrono::minutes>(t - start).count());
    return out;
}

TEST_F(MaintenanceTest, AWrongFileDoublesTheWaitUpToADay) {
    log.inline_threads = true;
    const auto start = log.now;
    // 10 min: wrong (next ≥ 30), 30: wrong (≥ 70), 70: wrong (≥ 150), 150: unreachable (next pass),
    // 160: wrong (≥ 160 + 160 = 320), 320: success, then absent again → 330 normal.
    outcomes = {wrong_file(), wrong_file(), wrong_file(), unreachable(), wrong_file(), Result<fs::path>(model),
                unreachable()};
    log.quit_after_sleeps = 34;  // the last pass at 330 min
    WorkerHost h = host();
    maintenance_loop(h, keeper());
    EXPECT_EQ(minutes(download_times, start), (std::vector<long>{10, 30, 70, 150, 160, 320, 330}));
    for (auto s : log.sleeps) EXPECT_EQ(s, kMaintenanceEvery);
}

TEST_F(MaintenanceTest, TheWaitStopsGrowingAtADay) {
    auto k = keeper();
    auto t = log.now;
    for (int i = 0; i < 12; ++i) k->record(wrong_file(), t);
    EXPECT_EQ(k->current_wait(), std::chrono::hours(24));
    EXPECT_FALSE(k->retry_due(t + std::chrono::hours(24) - std::chrono::seconds(1)));
    EXPECT_TRUE(k->retry_due(t + std::chrono::hours(24)));
    k->record(Result<fs::path>(model), t);
    EXPECT_EQ(k->current_wait(), kMaintenanceEvery);
    EXPECT_TRUE(k->retry_due(t));
}

TEST_F(MaintenanceTest, FinishingFetchesShareTheWaitAfterARefusedFile) {
    auto k = keeper();
    int fetches = 0;
    std::vector<Result<fs::path>> answers = {wrong_file(), unreachable(), unreachable()};
    auto fetch = fetch_within_wait(
        k,
        [&]() -> Result<fs::path> {
            ++fetches;
            if (answers.empty()) return Result<fs::path>(model);
            auto r = answers.front();
            answers.erase(answers.begin());
            return r;
        },
        [this] { return log.now; });
    EXPECT_FALSE(fetch());  // a refused file: the 20-minute wait begins
    for (int minute = 1; minute < 20; ++minute) {  // a finishing worker's attempts, a minute apart
        log.now += std::chrono::minutes(1);
        EXPECT_FALSE(fetch());
    }
    EXPECT_EQ(fetches, 1);
    log.now += std::chrono::minutes(1);
    EXPECT_FALSE(fetch());  // the wait is over: fetched again, unreachable this time
    log.now += std::chrono::minutes(1);
    EXPECT_FALSE(fetch());  // unreachable sources keep no wait
    EXPECT_EQ(fetches, 3);
    model_of(models::kModelSize);  // a whole model is handed over whatever the wait
    k->record(wrong_file(), log.now);
    EXPECT_TRUE(fetch());
    EXPECT_EQ(fetches, 4);
}

TEST_F(MaintenanceTest, TheInitialDownloadCountsForTheWait) {
    auto k = keeper();
    WorkerHost h = host();
    outcomes = {wrong_file()};
    initial_model_download(h, *k);
    EXPECT_EQ(k->current_wait(), 2 * kMaintenanceEvery);
    EXPECT_FALSE(k->retry_due(log.now + kMaintenanceEvery));
}

}  // namespace
}  // namespace corvanta::pipeline::workers::testing

#pragma once
// A worker host for tests: the note, events, notifications, ready id and recording state kept for
// inspection; a clock that moves only when a worker sleeps; threads started only when the test runs
// them (or at once, inline, when `inline_threads` is set). Data folders of its own and the service
// stand-in with an in-memory credential store.

#include "api/client.h"
#include "audio/wav/wav_file.h"
#include "pipeline/pipeline_config.h"
#include "pipeline/workers/host.h"
#include "platform/data_folders.h"
#include "records/folder_records.h"
#include "support/data_dirs.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::pipeline::workers::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HostLog {
    std::mutex m;
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::optional<std::string> ready;
    RecordingNow state;
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::vector<std::pair<std::string, std::function<void()>>> threads;
    int idle_calls_changed = 0;
    // Sleeps after which the sleep reports a quit (none: never).
    std::optional<std::size_t> quit_after_sleeps;
    // Called at each sleep with its number (1, 2, …), before the clock moves.
    std::function<void(std::size_t)> on_sleep;
    bool inline_threads = false;
    bool english = false;
    pipeline::PipelineConfig config;

    std::vector<std::string> event_names() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
};

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest() {
        // No test fetches the real model.
        speech.fetch_model = [] { return Result<fs::path>(std::unexpected(Error("скачивание модели в тестах отключено"))); };
        root_ = test::fresh_data_root("corvanta-workers-");
        server.script_service();
        store = std::make_shared<test::MemorySecretStore>();
        api = api::ApiClient::create(server.base_url(), server.client_config(store));
    }
    ~WorkerTest() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void sign_in() { store->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0"); }

    WorkerHost host() {
        WorkerHost h;
        HostLog* l = &log;
        h.api = api;
        h.set_note = [l](std::string t) {
            std::lock_guard lock(l->m);
            l->notes.push_back(std::move(t));
        };
        h.note = [l] {
            std::lock_guard lock(l->m);
            return l->notes.empty() ? std::string() : l->notes.back();
        };
        h.emit = [l](std::string e, nlohmann::json p) {
            std::lock_guard lock(l->m);
            l->events.emplace_back(std::move(e), std::move(p));
        };
        h.notify = [l](std::string t, std::string b) {
            std::lock_guard lock(l->m);
            l->notifications.emplace_back(std::move(t), std::move(b));
        };
        h.set_ready_meeting = [l](std::string id) {
            std::lock_guard lock(l->m);
            l->ready = std::move(id);
        };
        h.recording = [l] {
            std::lock_guard lock(l->m);
            return l->state;
        };
        h.idle_if_processing = [l] {
            std::lock_guard lock(l->m);
            if (l->state.kind != RunKind::Processing) return false;
            l->state = RecordingNow{};
            ++l->idle_calls_changed;
            return true;
        };
        h.config = [l] {
            std::lock_guard lock(l->m);
            return l->config;
        };
        h.english = [l] {
            std::lock_guard lock(l->m);
            return l->english;
        };
        h.speech = speech;
        h.now = [l] {
            std::lock_guard lock(l->m);
            return l->now;
        };
        h.sleep = [l](std::chrono::milliseconds d) {
            std::function<void(std::size_t)> hook;
            std::size_t n = 0;
            {
                std::lock_guard lock(l->m);
                l->sleeps.push_back(d);
                n = l->sleeps.size();
                hook = l->on_sleep;
            }
            if (hook) hook(n);
            std::lock_guard lock(l->m);
            l->now += d;
            return !(l->quit_after_sleeps && n >= *l->quit_after_sleeps);
        };
        h.spawn = [l](std::string name, std::function<void()> fn) {
            bool now = false;
            {
                std::lock_guard lock(l->m);
                now = l->inline_threads;
                if (!now) l->threads.emplace_back(std::move(name), fn);
            }
            if (now) fn();
        };
        return h;
    }

    // Runs the threads started so far (and those they start), oldest first.
    void run_threads() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(log.m);
                if (log.threads.empty()) return;
                fn = std::move(log.threads.front().second);
                log.threads.erase(log.threads.begin());
            }
            fn();
        }
    }

    fs::path root_;
    test::ServiceStandIn server;
    std::shared_ptr<test::MemorySecretStore> store;
    std::shared_ptr<api::ApiClient> api;
    pipeline::Speech speech = pipeline::Speech::standard();
    HostLog log;
};

// A track file of `samples` 16-bit samples (the canonical header, lengths up to date).
inline void write_track(const fs::path& path, const std::vector<std::int16_t>& samples) {
    auto w = audio::WavWriter::create(path);
    ASSERT_TRUE(w) << w.error().chain();
    for (std::int16_t s : samples) ASSERT_TRUE(w->write(s));
    ASSERT_TRUE(w->finish());
}

// A stopped recording's folder: meta.json at "recorded", `seconds` of silence on both tracks.
inline fs::path stopped_recording(std::string client_id, int seconds = 2) {
    const fs::path folder = platform::recordings_dir() / client_id;
    fs::create_directories(folder);
    const auto start = records::Timestamp::now();
    records::Meta m = records::Meta::fresh(client_id, start);
    m.stage = records::Stage::Recorded;
    m.has_system = true;
    m.stopped_at.seconds += seconds;
    EXPECT_TRUE(records::write_meta(folder, m));
    write_track(folder / "mic.wav", std::vector<std::int16_t>(static_cast<std::size_t>(seconds) * 16000, 0));
    write_track(folder / "system.wav", std::vector<std::int16_t>(static_cast<std::size_t>(seconds) * 16000, 0));
    return folder;
}

}  // namespace corvanta::pipeline::workers::testing

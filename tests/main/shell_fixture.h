#pragma once
// Shared pieces of the shell tests: a scripted recorder, a launcher that only records, and a fixture
// with its own data folders, the service stand-in, an in-memory credential store and a FakeApp with
// the application state registered.

#include "api/client.h"
#include "platform/data_folders.h"
#include "support/data_dirs.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/tray_status.h"
#include "support/memory_secret_store.h"
#include "records/folder_records.h"
#include "support/service_stand_in.h"
#include "support/tone_wav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvanta::shell::testing {

namespace fs = std::filesystem;

// A gate a fake holds its caller at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        // The gate has no way to close again: callers that arrive after this pass straight
        // through.
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        // The count is not lowered when a caller leaves, so it tells how many have arrived so far.
        // Notifying here wakes await_waiters, which shares the condition with the callers held at
        // the gate.
        ++waiting_;
        cv_.notify_all();
        // No time limit here: a test that sets a gate must open it, or the held thread and whoever
        // joins it hang.
        cv_.wait(lock, [&] { return open_; });
    }
    // Until `n` callers wait at the gate.
    void await_waiters(int n) {
        std::unique_lock lock(m_);
        // Returns after ten seconds even if too few callers came, without reporting it, so the
        // test's own checks have to show the difference.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// Keeps a reference to its Script, which must outlive it. folder_ doubles as the "recording" flag:
// set by a successful start, cleared by a successful stop.
class FakeRecorder final : public audio::Recorder {
public:
    struct Script {
        std::optional<std::string> start_error;
        std::optional<std::string> stop_error;
        bool throw_on_start = false;
        bool system = true;
        bool mic = true;
        std::optional<std::string> write_error;  // what write_error() answers while recording
        Gate* start_gate = nullptr;  // start_capture waits here when set
        Gate* stop_gate = nullptr;
        audio::WallTime started_at = audio::WallTime(std::chrono::seconds(1'766'000'000));
        // Together with started_at this gives a recording of 90.25 s, however briefly the test
        // really ran between start and stop.
        audio::WallTime stopped_at = audio::WallTime(std::chrono::seconds(1'766'000'090) + std::chrono::milliseconds(250));
    };
    explicit FakeRecorder(Script& script) : script_(script) {}

    Result<> start_capture(const fs::path& folder) override {
        // Counted before the gate, so a test can see that a start was attempted while it is still
        // held there. The throw and the error come next, before any file is written, and leave
        // folder_ unset.
        ++starts;
        if (script_.start_gate) script_.start_gate->wait();
        if (script_.throw_on_start) throw std::runtime_error("сбой устройства (проверка)");
        if (script_.start_error) return fail(*script_.start_error);
        fs::create_directories(folder);
        test::write_bare_wav(folder / "mic.wav", std::vector<std::int16_t>(16000, 1000));
        // system decides whether this second, silent track exists; mic only sets what
        // microphone_active answers.
        if (script_.system) test::write_bare_wav(folder / "system.wav", std::vector<std::int16_t>(16000, 0));
        folder_ = folder;
        return {};
    }
    Result<audio::RecordedTracks> stop_capture() override {
        ++stops;
        if (script_.stop_gate) script_.stop_gate->wait();
        // Returns with folder_ still set, so after a failed stop the recording goes on and a later
        // stop can succeed.
        if (script_.stop_error) return fail(*script_.stop_error);
        if (!folder_) return fail(std::string("запись не идёт"));
        audio::RecordedTracks t;
        t.folder = *folder_;
        t.microphone = *folder_ / "mic.wav";
        // system is read again here without looking for the file, so it should keep the value it
        // had at the start.
        if (script_.system) t.system = *folder_ / "system.wav";
        t.started_at = script_.started_at;
        t.stopped_at = script_.stopped_at;
        folder_.reset();
        return t;
    }
    bool system_audio_active() const override { return script_.system; }
    bool microphone_active() const override { return script_.mic; }
    std::optional<std::string> write_error() const override {
        return folder_ ? script_.write_error : std::nullopt;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    Script& script_;
    std::optional<fs::path> folder_;
};

class FakeLauncher final : public platform::Launcher {
public:
    Result<void> open_url(const std::string& url) override {
        std::lock_guard lock(m);
        // Noted before the error is looked at, so a link that failed to open is in urls too.
        urls.push_back(url);
        if (error) return fail(*error);
        return {};
    }
    Result<void> show_in_folder(const fs::path& file) override {
        std::lock_guard lock(m);
        shown.push_back(file);
        return {};
    }
    std::mutex m;
    std::vector<std::string> urls;
    std::vector<fs::path> shown;
    std::optional<std::string> error;
};

// What the stand-in workers saw.
struct WorkerLog {
    std::mutex m;
    std::condition_variable cv;
    int live_started = 0;
    std::vector<fs::path> finalized;
    std::vector<std::vector<fs::path>> pending_runs;
    bool live_joined_by_finalize = false;

    void wait_finalized(std::size_t n) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return finalized.size() >= n; });
    }
};

struct Got {
    bool ok = false;
    std::string text;  // JSON text of the answer (an error is a JSON string)
};

class ShellTest : public ::testing::Test {
protected:
    ShellTest() {
        root_ = test::fresh_data_root("corvanta-shell-");
        server.script_service();
        store = std::make_shared<test::MemorySecretStore>();
        // The client shares this store with the fixture, so a token put there by sign_in() is the
        // one the client finds.
        api = api::ApiClient::create(server.base_url(), server.client_config(store));
        launcher = std::make_shared<FakeLauncher>();
    }
    ~ShellTest() override {
        app.reset();  // threads of finished tests may still hold the state; the app goes last
        // The error_code overload keeps a failed clean-up from throwing, which in a destructor
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The state with the fake recorder and recording workers; the live thread waits for its stop
    // (or for `live_gate` after it, to hold a discard's clean-up back).
    std::shared_ptr<AppState> make_state(settings::Settings s = {}) {
        AppState::Config c;
        c.api = api;
        c.settings = std::move(s);
        c.recorder = make_recorder ? make_recorder() : std::make_unique<FakeRecorder>(script);
        c.launcher = launcher;
        c.workers.start_live_transcription = [this](platform::App&, AppState&, const fs::path&) {
            {
                std::lock_guard lock(workers.m);
                ++workers.live_started;
            }
            // Copied when the live thread is started: setting live_gate later has no effect on a
            // thread that already runs.
            Gate* gate = live_gate;
            return LiveHandle::spawn([gate](audio::StopSignal& stop) -> LiveHandle::Model {
                // A timeout just begins another five-second round, so the thread lives until it is
                // told to stop.
                while (!stop.wait_for(std::chrono::seconds(5))) {
                }
                if (gate) gate->wait();
                return std::nullopt;
            });
        };
        c.workers.finalize = [this](platform::App&, AppState&, std::optional<LiveHandle> live, fs::path folder,
                                    std::shared_ptr<std::atomic<std::uint32_t>> count) {
            bool joined = false;
            if (live) {
                // The stop must come before the join, because the live thread above does not end
                // by itself.
                live->send_stop();
                (void)live->join();
                joined = true;
            }
            // Lowered before the folder is logged, so once wait_finalized has seen the folder the
            // count has dropped as well. The caller must have raised it first: taking 1 from 0
            // would wrap the unsigned counter to its maximum.
            count->fetch_sub(1);
            std::lock_guard lock(workers.m);
            workers.live_joined_by_finalize = joined;
            workers.finalized.push_back(std::move(folder));
            workers.cv.notify_all();
        };
        c.workers.spawn_process_pending = [this](platform::App&, AppState&, std::vector<fs::path> folders) {
            std::lock_guard lock(workers.m);
            workers.pending_runs.push_back(std::move(folders));
        };
        state = std::make_shared<AppState>(std::move(c));
        app->manage(state);
        return state;
    }

    // The state's recorder as the fake it was made as (make_recorder left empty).
    FakeRecorder& fake_recorder() {
        // The cast is unchecked, and the reference is used outside with_recorder, so it is good
        // only while the state keeps this recorder.
        return *static_cast<FakeRecorder*>(state->with_recorder([](audio::Recorder* r) { return r; }));
    }

    void sign_in() { store->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0"); }
    bool signed_in() { return store->peek(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}).has_value(); }

    // One command through the dispatcher, waited for.
    Got call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        struct Box {
            std::mutex m;
            std::condition_variable cv;
            std::optional<Got> a;
        };
        // Shared with the reply, because an answer may still arrive after the wait below has given
        // up and call() has returned. A box on the stack would be gone by then.
        auto box = std::make_shared<Box>();
        platform::Reply reply([box](bool ok, std::string text) {
            std::lock_guard lock(box->m);
            box->a = Got{ok, std::move(text)};
            box->cv.notify_all();
        });
        bool taken = invoke_handler(*app, platform::CommandCall{name, std::move(args), "settings", reply});
        if (!taken) return Got{false, "<not taken>"};
        // Locked only after invoke_handler has returned: a reply given inside that call takes the
        // same mutex on the same thread and would deadlock.
        std::unique_lock lock(box->m);
        box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return box->a.has_value(); });
        // A timeout and a refused command both give ok = false, like an ordinary error; the text
        // in angle brackets tells them apart.
        return box->a.value_or(Got{false, "<no answer>"});
    }

    fs::path recordings() const { return platform::recordings_dir(); }
    std::vector<fs::path> folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // Before the first recording the folder may not exist, and iterating over it would throw;
        // the answer is then an empty list. Otherwise the order is whatever the file system gives.
        if (!fs::exists(recordings(), ec)) return out;
        for (auto& e : fs::directory_iterator(recordings())) out.push_back(e.path());
        return out;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as
        // an empty string, not as an error.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    test::ServiceStandIn server;
    std::shared_ptr<test::MemorySecretStore> store;
    std::shared_ptr<api::ApiClient> api;
    std::shared_ptr<FakeLauncher> launcher;
    FakeRecorder::Script script;
    std::function<std::unique_ptr<audio::Recorder>()> make_recorder;  // empty: a FakeRecorder on `script`
    Gate* live_gate = nullptr;
    WorkerLog workers;
    std::unique_ptr<corvanta::test::FakeApp> app = std::make_unique<corvanta::test::FakeApp>();
    // Declared last and so released first: its recorder refers to script and its workers write to
    // the log, both of which must still exist then.
    std::shared_ptr<AppState> state;
};

// A JSON string answer's text.
inline std::string str_of(const Got& a) {
    // With exceptions off, text that is not JSON gives a discarded value, which is not a string.
    // So "\"abc\"" comes back as abc, while <no answer> comes back unchanged.
    auto v = nlohmann::json::parse(a.text, nullptr, false);
    return v.is_string() ? v.get<std::string>() : a.text;
}

}  // namespace corvanta::shell::testing

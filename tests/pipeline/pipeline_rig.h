#pragma once
// A recording folder, the service stand-in and scripted recognition for the pipeline's tests.

#include "asr/wav_fixture.h"
#include "core/uuid.h"
#include "pipeline/pipeline_config.h"
#include "records/folder_records.h"
#include "records/recording_folder.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/scripted_recognizer.h"
#include "support/service_stand_in.h"
#include "support/whisper_model_gen.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace corvanta::pipeline::test {

namespace fs = std::filesystem;

inline const fs::path& tiny_model_file() {
    static const fs::path path =
        corvanta::testing::tiny_whisper_model(fs::path(CORVANTA_BINARY_DIR) / "test-data" / "pipeline-model");
    return path;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Words of a track, relative to the samples handed in (the scripted recogniser adds the base).
inline std::vector<asr::Word> words(std::initializer_list<std::pair<std::string, double>> list) {
    std::vector<asr::Word> out;
    for (const auto& [text, start] : list) out.push_back({" " + text, start, start + 0.4});
    return out;
}

// Recognition that answers from scripts: live steps through a ScriptedRecognizer on a really loaded
// tiny model, whole files from a queue per file name, the model fetch from a switch.
struct ScriptedSpeech {
    std::shared_ptr<corvanta::test::ScriptedRecognizer> recognizer =
        std::make_shared<corvanta::test::ScriptedRecognizer>();
    std::mutex m;
    std::map<std::string, std::deque<Result<std::vector<asr::Word>>>> files;  // "mic.wav", "system.wav"
    std::vector<std::string> transcribed;                                     // file names, in order
    int loads = 0;
    int fetches = 0;
    std::optional<Error> fetch_error;

    void file_answer(const std::string& name, Result<std::vector<asr::Word>> r) {
        std::lock_guard lock(m);
        files[name].push_back(std::move(r));
    }

    Speech speech() {
        Speech s;
        s.load_model = [this](const fs::path& p) {
            {
                std::lock_guard lock(m);
                ++loads;
            }
            return asr::load_model(p);
        };
        s.recognizer = [rec = recognizer](const asr::SpeechModel&) -> std::shared_ptr<asr::Recognizer> { return rec; };
        s.transcribe_file = [this](const fs::path&, const fs::path& wav) -> Result<std::vector<asr::Word>> {
            std::lock_guard lock(m);
            const std::string name = wav.filename().string();
            transcribed.push_back(name);
            auto& q = files[name];
            if (q.empty()) return std::vector<asr::Word>{};
            auto r = std::move(q.front());
            q.pop_front();
            return r;
        };
        s.fetch_model = [this]() -> Result<fs::path> {
            std::lock_guard lock(m);
            ++fetches;
            if (fetch_error) return std::unexpected(*fetch_error);
            return fs::path("fetched");
        };
        return s;
    }
};

// One recording folder under a scratch data folder, a signed-in client of the stand-in.
class PipelineRig : public ::testing::Test {
protected:
    PipelineRig() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("corvanta-pipeline-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
        client_id = new_uuid_hex();
        auto created = records::RecordingFolder::create(root / "recordings", client_id);
        folder = created->path();
        started = records::Timestamp{1'714'557'600, 0};  // 2024-05-01T10:00:00Z
        server.script_service();
        store = std::make_shared<corvanta::test::MemorySecretStore>();
        sign_in();
        client = api::ApiClient::create(server.base_url(), config_for_client());
        model_copy = root / "model.bin";
        config.model_path = model_copy;
        config.user_name = "Я";
    }
    ~PipelineRig() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The stand-in's own limits; `impatient` gives up on a reply after 300 ms (for time-outs that
    // must come quickly: the stand-in then holds its reply back far longer).
    api::ApiConfig config_for_client(bool impatient = false) {
        api::ApiConfig c = server.client_config(store);
        if (impatient) c.request_timeout = std::chrono::milliseconds(300);
        return c;
    }
    void sign_in() { store->put(api::CredentialEntry{"corvanta-ai-test", "refresh-token"}, "refresh-0"); }
    void sign_out() {
        client->clear_tokens();
        store = std::make_shared<corvanta::test::MemorySecretStore>();
        client = api::ApiClient::create(server.base_url(), config_for_client());
    }
    void network_down() { client->set_base_url(corvanta::test::ServiceStandIn::closed_url()); }
    void network_up() { client->set_base_url(server.base_url()); }

    // The model appears where the configuration points.
    void install_model() { fs::copy_file(tiny_model_file(), model_copy, fs::copy_options::overwrite_existing); }

    records::RecordingFolder rf() const { return records::RecordingFolder(folder); }

    void write_meta(records::Stage stage, std::int64_t seconds, bool has_system = true,
                    std::optional<std::string> meeting = std::nullopt) {
        records::Meta m = records::Meta::fresh(client_id, started);
        m.stopped_at = records::Timestamp{started.seconds + seconds, 0};
        m.has_system = has_system;
        m.stage = stage;
        m.meeting_id = std::move(meeting);
        ASSERT_TRUE(records::write_meta(folder, m));
    }
    records::Meta meta() const {
        auto m = records::read_meta(folder);
        EXPECT_TRUE(m) << (m ? "" : m.error().chain());
        return m ? *m : records::Meta{};
    }

    // Tracks `seconds` long (a negative length: no file) with one second of speech-like noise at
    // 0.5 s and then every 4 s, so every phrase is a range of its own.
    void write_tracks(double mic_seconds, double system_seconds) {
        if (mic_seconds >= 0) asr::test::write_wav(rf().mic_wav(), {.samples = phrases(mic_seconds, 3)});
        if (system_seconds >= 0) asr::test::write_wav(rf().system_wav(), {.samples = phrases(system_seconds, 5)});
    }
    static std::vector<std::int16_t> phrases(double seconds, std::uint32_t seed) {
        std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000), 0);
        std::uint32_t x = seed;
        for (std::size_t i = 0; i < out.size(); ++i) {
            x = x * 1664525U + 1013904223U;
            const std::size_t in_period = (i + 56'000) % 64'000;  // on from 0.5 s to 1.5 s of every 4 s
            if (in_period < 16'000) out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) % 12000 - 6000);
        }
        return out;
    }

    // Every chunk body the stand-in received, in order.
    std::vector<nlohmann::json> chunk_bodies() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path.ends_with("/chunks")) out.push_back(r.json());
        return out;
    }
    std::size_t count_ending(std::string_view method, std::string_view tail) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.method == method && r.path.ends_with(tail)) ++n;
        return n;
    }
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    fs::path root;
    std::string client_id;
    fs::path folder;
    records::Timestamp started;
    corvanta::test::ServiceStandIn server;
    std::shared_ptr<corvanta::test::MemorySecretStore> store;
    std::shared_ptr<api::ApiClient> client;
    fs::path model_copy;
    PipelineConfig config;
    ScriptedSpeech scripted;
};

}  // namespace corvanta::pipeline::test

// Finishing a recording: the closing pass of the live road, the offline road stage by stage, crash
// recovery, and one run per folder.

#include "pipeline/finish/finish.h"
#include "pipeline/live/live_session.h"
#include "pipeline/pipeline_rig.h"

#include "records/file_io.h"

#include <map>
#include <set>

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace corvanta::pipeline::test {
namespace {

using namespace finish;

using corvanta::test::Reply;
using records::Stage;

// The opens of each file in one folder, by name, as the kernel reports them. The records' writes
// go through "<name>.tmp", so an open of "meta.json" itself is a read of it.
class OpensIn {
public:
    explicit OpensIn(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes are watched too: two opens in a row would otherwise be merged into one event.
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE), 0);
    }
    ~OpensIn() { ::close(fd_); }
    OpensIn(const OpensIn&) = delete;
    OpensIn& operator=(const OpensIn&) = delete;

    // Opens of `name` since the watch began.
    int of(const std::string& name) {
        drain();
        return counts_[name];
    }

private:
    void drain() {
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                EXPECT_FALSE(e->mask & IN_Q_OVERFLOW) << "events were lost";
                if ((e->mask & IN_OPEN) && e->len > 0) ++counts_[e->name];
                p += sizeof(inotify_event) + e->len;
            }
        }
    }
    int fd_;
    std::map<std::string, int> counts_;
};

class Finishing : public PipelineRig {
protected:
    // Another recording folder becomes the one under test.
    void new_folder() {
        client_id = new_uuid_hex();
        folder = records::RecordingFolder::create(root / "recordings", client_id)->path();
    }
    void write_side_files() {
        spit(rf().speakers_jsonl(), "{\"t\":1.0,\"name\":\"Анна\"}\n{\"t\":2.0,\"name\":\"Борис\"}\n");
        spit(rf().roster_jsonl(), "{\"names\":[\"Анна\"]}\n");
        spit(rf().window_txt(), "auto");
        spit(rf().room_txt(), "Планёрка");
    }
    Result<std::string> finish(std::optional<asr::SpeechModel> model = std::nullopt) {
        return finish_live_meeting(folder, config, client, std::move(model), scripted.speech());
    }
    Result<Processed> process() { return process_recording(folder, config, client, scripted.speech()); }
    std::vector<int> sent_seqs() const {
        std::vector<int> out;
        for (const auto& b : chunk_bodies()) out.push_back(b["seq"].get<int>());
        return out;
    }

    // A server that keeps one meeting per recording (a second creation for the same client_id gets
    // the same meeting) and each chunk number of a meeting once: a repeat is answered 409, which the
    // client counts as sent.
    void server_takes_each_number_once() {
        auto meetings = std::make_shared<std::map<std::string, std::string>>();
        server.on("POST", "/meetings", [meetings](const corvanta::test::RecordedRequest& r) {
            const nlohmann::json body = r.json();
            const std::string cid = body.is_object() ? body.value("client_id", "") : "";
            const auto made = meetings->try_emplace(cid, "meeting-" + std::to_string(meetings->size() + 1));
            return Reply::json(201, {{"id", made.first->second}});
        });
        auto seen = std::make_shared<std::set<std::pair<std::string, std::string>>>();
        server.on("POST", "/meetings/*/chunks", [seen](const corvanta::test::RecordedRequest& r) {
            if (!seen->emplace(r.path, r.json().value("seq", nlohmann::json()).dump()).second)
                return Reply::json(409, {{"detail", "кусок с этим номером уже есть"}});
            return Reply::json(201, {{"ok", true}});
        });
    }
    // The chunks that server kept, in order (the first send of each number to each meeting).
    std::vector<nlohmann::json> kept_chunks() const {
        std::set<std::pair<std::string, std::string>> seen;
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requests("POST", "/meetings/meeting-1/chunks"))
            if (seen.emplace(r.path, r.json()["seq"].dump()).second) out.push_back(r.json());
        return out;
    }
    static bool says(const nlohmann::json& chunk, std::string_view word) {
        for (const auto& seg : chunk["segments"])
            if (seg["text"].get<std::string>().find(word) != std::string::npos) return true;
        return false;
    }
    // The next write of live.json fails: a folder stands where its temporary file goes.
    void block_live_json() { ASSERT_TRUE(fs::create_directory(fs::path(rf().live_json()) += ".tmp")); }
    void unblock_live_json() { ASSERT_TRUE(fs::remove(fs::path(rf().live_json()) += ".tmp")); }
};

TEST_F(Finishing, OfflineForTheWholeRecordingThenTheNetworkComesBack) {
    write_meta(Stage::Recording, 0);
    install_model();
    network_down();
    auto s = live::open_live_session(folder, config, client, scripted.speech());
    ASSERT_TRUE(s);
    for (double seconds : {6.0, 10.0, 14.0}) {
        write_tracks(seconds, seconds);
        scripted.recognizer->push(words({{"раз", 0.6}}));
        ASSERT_TRUE(live::live_tick(*s, false));
    }
    EXPECT_EQ(live::list_chunk_files(folder).size(), 3u);
    write_tracks(16, 16);
    write_meta(Stage::Recorded, 16);
    auto model = live::take_live_model(std::move(*s));
    ASSERT_TRUE(model.has_value());

    // The close without network writes the last chunk and fails; nothing reached the server.
    auto first = finish(model);
    ASSERT_FALSE(first);
    EXPECT_EQ(live::list_chunk_files(folder).size(), 4u);
    EXPECT_TRUE(server.requests().empty());

    network_up();
    auto id = finish();
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, "meeting-1");
    EXPECT_EQ(server.meetings_for(client_id), 1u);
    // Each attempt's final step wrote a chunk of its own: five in all, in number order.
    EXPECT_EQ(sent_seqs(), (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& r : server.requests())
        if (r.path.ends_with("/chunks")) {
            EXPECT_EQ(r.path, "/meetings/meeting-1/chunks");
        }
    const auto closes = server.requests("POST", "/meetings/meeting-1/finish");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].json()["duration_sec"], 16);
    EXPECT_TRUE(records::read_live_state(folder)->finished);

    ASSERT_EQ(process(), Processed::Done);
    EXPECT_EQ(meta().stage, Stage::Uploaded);
    EXPECT_EQ(meta().meeting_id, "meeting-1");
    EXPECT_FALSE(fs::exists(rf().mic_wav()));
    EXPECT_FALSE(fs::exists(rf().system_wav()));
    EXPECT_TRUE(fs::exists(rf().live_json()));

    // Whatever comes later asks the server nothing more.
    server.clear_requests();
    EXPECT_EQ(*finish(), "meeting-1");
    EXPECT_EQ(process(), Processed::Done);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(records::pending_recordings_in(root / "recordings").empty());
}

TEST_F(Finishing, ChunksLeftAfterTheSendingKeepTheMeetingOpen) {
    write_meta(Stage::Recorded, 10);
    install_model();
    records::State st;
    st.meeting_id = "meeting-5";
    ASSERT_TRUE(records::write_live_state(folder, st));
    fs::create_directories(rf().chunks_dir());
    ASSERT_TRUE(records::write_file_atomic(rf().chunk_file(0), live::chunk_text({}, std::nullopt, {}, 0, {})));
    st.next_seq = 1;
    ASSERT_TRUE(records::write_live_state(folder, st));

    server.on("POST", "/meetings/*/chunks", Reply::json(500, {{"detail", "нет"}}));
    auto r = finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "не все куски отправлены (нет сети?)");
    EXPECT_EQ(server.count("POST", "/meetings/meeting-5/finish"), 0u);
    EXPECT_FALSE(being_processed(folder));  // free again after a failure

    // A refused chunk is set aside and does not hold the close back.
    server.on("POST", "/meetings/*/chunks", Reply::json(413, {{"detail", "велик"}}));
    ASSERT_TRUE(finish());
    EXPECT_EQ(server.count("POST", "/meetings/meeting-5/finish"), 1u);
    EXPECT_EQ(names_in(rf().chunks_dir()),
              (std::vector<std::string>{"000000.rejected", "000001.rejected", "000002.rejected"}));
}

TEST_F(Finishing, AMeetingLostOnTheServerCountsAsClosed) {
    corvanta::test::LogCapture logs;
    write_meta(Stage::Recorded, 10);
    install_model();
    server.on("POST", "/meetings/*/finish", Reply::json(404, {{"detail", "Not Found"}}));
    auto id = finish();
    ASSERT_TRUE(id);
    EXPECT_EQ(logs.texts(log::kLive, spdlog::level::warn),
              std::vector<std::string>{"Встреча " + *id + " удалена на сервере — закрывать нечего"});
    EXPECT_TRUE(records::read_live_state(folder)->finished);

    // Lost while the chunks went out: the id without any close.
    new_folder();
    write_meta(Stage::Recorded, 10);
    server.clear_requests();
    server.on("POST", "/meetings/*/chunks", Reply::json(404, {{"detail", "Not Found"}}));
    ASSERT_TRUE(finish());
    EXPECT_EQ(count_ending("POST", "/finish"), 0u);
}

TEST_F(Finishing, DurationOfTheClose) {
    install_model();
    struct Case {
        std::string_view name;
        std::int64_t stopped_after;
        double mic, system;
        std::int64_t want;
        std::uint32_t started_nanos = 0, stopped_nanos = 0;
    };
    const std::vector<Case> cases = {
        {"stop time recorded", 42, 6, 9, 42},
        {"no stop time: the longer track", 0, 6, 9, 9},
        {"no stop time, no track that opens", 0, -1, -1, 1},
        {"the fraction is dropped", 42, -1, -1, 41, 900'000'000, 100'000'000},
        {"a stop time thousands of years on", 200'000'000'000, -1, -1, 200'000'000'000},
    };
    for (const Case& c : cases) {
        new_folder();
        write_meta(Stage::Recorded, c.stopped_after);
        records::Meta m = meta();
        m.started_at.nanos = c.started_nanos;
        m.stopped_at.nanos = c.stopped_nanos;
        ASSERT_TRUE(records::write_meta(folder, m));
        write_tracks(c.mic, c.system);
        server.clear_requests();
        ASSERT_TRUE(finish()) << c.name;
        const auto closes = server.requests();
        std::optional<std::int64_t> sent;
        for (const auto& r : closes)
            if (r.path.ends_with("/finish")) sent = r.json()["duration_sec"].get<std::int64_t>();
        EXPECT_EQ(sent, c.want) << c.name;
    }
}

TEST_F(Finishing, ModelMissingAtTheClose) {
    write_meta(Stage::Recorded, 10);
    scripted.fetch_error = Error("все три адреса недоступны");
    auto r = finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "модель распознавания недоступна: все три адреса недоступны");
    EXPECT_EQ(scripted.fetches, 1);

    // Fetched, but still not where the configuration points: the final step says so.
    scripted.fetch_error.reset();
    r = finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "модель распознавания недоступна: модель распознавания ещё скачивается");

    // A model handed over from the live thread needs no file.
    install_model();
    auto model = asr::load_model(model_copy);
    fs::remove(model_copy);
    ASSERT_TRUE(finish(*model));
    EXPECT_EQ(scripted.fetches, 2);
}

// The offline road, failing once at each stage: each call resumes where the last one stopped.
TEST_F(Finishing, OfflineRoadResumesAfterAFailureAtEachStage) {
    write_meta(Stage::Recording, 0);  // the program ended while recording
    write_tracks(6, 8);
    write_side_files();
    const Error down("сеть недоступна");
    scripted.file_answer("mic.wav", std::unexpected(down));
    scripted.file_answer("mic.wav", words({{"раз", 1.0}}));
    scripted.file_answer("system.wav", std::unexpected(down));
    scripted.file_answer("mic.wav", words({{"раз", 1.0}}));
    scripted.file_answer("system.wav", words({{"два", 3.0}}));
    server.on("POST", "/meetings", Reply::json(500, {{"detail", "сбой"}}));
    server.on("POST", "/meetings/*/transcript", {Reply::json(500, {{"detail", "сбой"}}), Reply::json(201, {})});

    struct Round {
        std::string_view name;
        std::optional<std::string> error;  // the chain's start; none: success
        Stage stage;
        bool meeting;
    };
    const std::vector<Round> rounds = {
        {"microphone fails", "расшифровка микрофона: сеть недоступна", Stage::Recorded, false},
        {"system sound fails", "расшифровка системного звука: сеть недоступна", Stage::Recorded, false},
        {"meeting creation fails", "HTTP status server error (500", Stage::Transcribed, false},
        {"upload fails", "HTTP status server error (500", Stage::Transcribed, true},
        {"all goes", std::nullopt, Stage::Uploaded, true},
    };
    for (const Round& r : rounds) {
        auto got = process();
        if (r.error) {
            ASSERT_FALSE(got) << r.name;
            EXPECT_TRUE(got.error().chain().starts_with(*r.error)) << r.name << ": " << got.error().chain();
        } else {
            ASSERT_TRUE(got) << r.name << ": " << got.error().chain();
        }
        EXPECT_EQ(meta().stage, r.stage) << r.name;
        EXPECT_EQ(meta().meeting_id.has_value(), r.meeting) << r.name;
        if (r.name == "meeting creation fails") server.script_meetings();
    }

    // Restored from the longer track, transcribed once, one meeting, one accepted upload.
    EXPECT_EQ(meta().stopped_at, (records::Timestamp{started.seconds + 8, 0}));
    EXPECT_TRUE(meta().has_system);
    EXPECT_EQ(scripted.transcribed,
              (std::vector<std::string>{"mic.wav", "mic.wav", "system.wav", "mic.wav", "system.wav"}));
    EXPECT_EQ(server.meetings_for(client_id), 1u);
    const auto created = server.requests("POST", "/meetings");
    const auto body = created.back().json();
    EXPECT_EQ(body["duration_sec"], 8);
    EXPECT_EQ(body["started_at"], "2024-05-01T10:00:00+00:00");
    EXPECT_TRUE(body["title"].is_null());
    const auto uploads = server.requests("POST", "/meetings/" + *meta().meeting_id + "/transcript");
    ASSERT_EQ(uploads.size(), 2u);
    const auto sent = uploads.back().json();
    ASSERT_EQ(sent["segments"].size(), 2u);
    EXPECT_EQ(sent["segments"][0]["speaker"], "Я");
    EXPECT_EQ(sent["speaker_marks"].size(), 2u);
    EXPECT_EQ(sent["screen_names"], (nlohmann::json{"Анна", "Борис"}));

    // Audio and side files gone; the records stay.
    for (const fs::path& f : rf().side_files()) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(rf().meta_json()));
    EXPECT_TRUE(fs::exists(rf().transcript_json()));
    EXPECT_EQ(records::segments_from_json(slurp(rf().transcript_json()))->size(), 2u);
    EXPECT_FALSE(fs::exists(rf().transcript_json().string() + ".tmp"));
}

TEST_F(Finishing, CrashRecovery) {
    config.keep_audio = true;  // the folder stays to be looked at
    struct Case {
        std::string_view name;
        double mic, system;
        bool garbage_mic;
        std::optional<std::int64_t> restored;  // none: the folder is removed
        // What the headers claim, in seconds (-1: what the file holds), and the system flag wanted
        // (none: whether system.wav was written).
        double mic_header = -1, system_header = -1;
        std::optional<bool> has_system = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"a microphone of 4 s", 4, -1, false, std::nullopt},
        {"a microphone of 5 s", 5, -1, false, 5},
        {"a dead microphone, 30 s of system sound", -1, 30, false, 30},
        {"an unreadable microphone, 12 s of system sound", -1, 12, true, 12},
        {"nothing that opens", -1, -1, true, std::nullopt},
        // A full disk: the headers count samples that never reached the files.
        {"both tracks cut at 6 s, headers at 20 s", 6, 6, false, 6, 20, 20, true},
        {"no system sound kept at all, 8 s of microphone", 8, 0, false, 8, 8, 20, false},
        {"a microphone cut at 3 s under a header of 60 s", 3, -1, false, std::nullopt, 60},
        // Headers that lag the data, as after a plain crash, still give the length.
        {"headers behind the data", 9, 9, false, 5, 5, 5, true},
    };
    for (const Case& c : cases) {
        corvanta::test::LogCapture logs;
        new_folder();
        write_meta(Stage::Recording, 0, false);
        write_tracks(c.mic, c.system);
        auto claim = [](const fs::path& wav, double seconds, double header) {
            if (seconds < 0 || header < 0) return;
            asr::test::write_wav(wav, {.samples = phrases(seconds, 3),
                                                 .header_samples = static_cast<std::int64_t>(header * 16000)});
        };
        claim(rf().mic_wav(), c.mic, c.mic_header);
        claim(rf().system_wav(), c.system, c.system_header);
        if (c.garbage_mic) spit(rf().mic_wav(), "not a wav");
        auto got = process();
        if (!c.restored) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_FALSE(fs::exists(folder)) << c.name;
            EXPECT_EQ(logs.texts(log::kPipeline, spdlog::level::warn),
                      std::vector<std::string>{folder.string() + ": запись после сбоя пустая — удаляю"})
                << c.name;
            continue;
        }
        EXPECT_TRUE(fs::exists(folder)) << c.name;
        EXPECT_EQ(meta().stopped_at, (records::Timestamp{started.seconds + *c.restored, 0})) << c.name;
        EXPECT_EQ(meta().has_system, c.has_system.value_or(c.system >= 0)) << c.name;
        const auto infos = logs.texts(log::kPipeline, spdlog::level::info);
        ASSERT_FALSE(infos.empty()) << c.name;
        EXPECT_EQ(infos[0], std::format("{}: восстановлена запись после сбоя, {} с", folder.string(), *c.restored))
            << c.name;
    }
}

TEST_F(Finishing, MicrophoneOnlyRecordingAndTheTranscriptLog) {
    corvanta::test::LogCapture logs;
    write_meta(Stage::Recorded, 10, false);
    write_tracks(6, 6);
    write_side_files();
    scripted.file_answer("mic.wav", words({{"раз", 1.0}, {"два", 5.0}}));
    ASSERT_EQ(process(), Processed::Done);
    EXPECT_EQ(scripted.transcribed, std::vector<std::string>{"mic.wav"});
    const auto infos = logs.texts(log::kPipeline, spdlog::level::info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos[0], folder.string() +
                            ": расшифровано 2 реплик (системный звук: false, отметок с экрана: 2, имён: {\"Анна\", \"Борис\"})");

    // With system sound the marks count, and their names show as a set.
    new_folder();
    write_meta(Stage::Recorded, 10, true);
    write_tracks(6, 6);
    write_side_files();
    spit(rf().speakers_jsonl(), "{\"t\":1.0,\"name\":\"Борис\"}\n{\"t\":2.0,\"name\":\"Анна\"}\n{\"t\":3.0,\"name\":\"Анна\"}\n");
    scripted.file_answer("system.wav", words({{"да", 1.0}}));
    corvanta::test::LogCapture second;
    ASSERT_EQ(process(), Processed::Done);
    EXPECT_EQ(second.texts(log::kPipeline, spdlog::level::info).at(0),
              folder.string() +
                  ": расшифровано 1 реплик (системный звук: true, отметок с экрана: 3, имён: {\"Анна\", \"Борис\"})");

    // A name cannot break the line: control characters come out escaped.
    new_folder();
    write_meta(Stage::Recorded, 10, true);
    write_tracks(6, 6);
    spit(rf().speakers_jsonl(), R"({"t":1.0,"name":"Анна\nINFO подделка"})" "\n"
                                R"({"t":2.0,"name":"Бо\tрис \"Б\""})" "\n"
                                R"({"t":3.0,"name":"Вера\u001b\u0085"})" "\n");
    corvanta::test::LogCapture third;
    ASSERT_EQ(process(), Processed::Done);
    EXPECT_EQ(third.texts(log::kPipeline, spdlog::level::info).at(0),
              folder.string() + ": расшифровано 0 реплик (системный звук: true, отметок с экрана: 3, имён: "
                                R"({"Анна\nINFO подделка", "Бо\tрис \"Б\"", "Вера\u{1b}\u{85}"}))");
}

// A track whose writer died before its header holds nothing; the other track still goes out.
TEST_F(Finishing, ATrackThatIsNoWavFileDoesNotHoldTheRecordingBack) {
    struct Case {
        std::string_view name;
        std::string mic, system;  // "wav": a good track; otherwise the file's bytes
        std::optional<std::string> error;
        std::vector<std::string> transcribed;
    };
    const Error not_wav("WAV: нет метки RIFF");
    const std::vector<Case> cases = {
        {"no microphone header", "", "wav", std::nullopt, {"system.wav"}},
        {"a microphone that is no WAV file", "not a wav", "wav", std::nullopt, {"system.wav"}},
        {"no system sound header", "wav", "", std::nullopt, {"mic.wav"}},
        {"neither track", "", "RIFF", "расшифровка системного звука: WAV: нет метки RIFF", {"system.wav"}},
    };
    for (const Case& c : cases) {
        corvanta::test::LogCapture logs;
        new_folder();
        scripted.transcribed.clear();
        scripted.files.clear();
        write_meta(Stage::Recorded, 10, true);
        write_tracks(c.mic == "wav" ? 6 : -1, c.system == "wav" ? 6 : -1);
        if (c.mic != "wav") spit(rf().mic_wav(), c.mic);
        if (c.system != "wav") spit(rf().system_wav(), c.system);
        // Whole-file transcription fails on what is no WAV file, as the real one does.
        for (const auto& [name, bytes] : {std::pair{"mic.wav", c.mic}, std::pair{"system.wav", c.system}})
            scripted.file_answer(name, bytes == "wav" ? Result<std::vector<asr::Word>>(words({{"раз", 1.0}}))
                                                      : std::unexpected(not_wav));
        auto got = process();
        EXPECT_EQ(scripted.transcribed, c.transcribed) << c.name;
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().chain(), *c.error) << c.name;
            EXPECT_EQ(meta().stage, Stage::Recorded) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
        EXPECT_EQ(meta().stage, Stage::Uploaded) << c.name;
        const fs::path dead = c.mic == "wav" ? rf().system_wav() : rf().mic_wav();
        EXPECT_EQ(logs.texts(log::kPipeline, spdlog::level::warn),
                  std::vector<std::string>{dead.string() + ": не читается как WAV — расшифровываю без этой дорожки"})
            << c.name;
    }
}

TEST_F(Finishing, TranscriptWithoutSpeech) {
    struct Case {
        std::string_view name;
        std::optional<std::string> meeting;
        Reply delete_reply;
        bool keep_audio;
    };
    const std::vector<Case> cases = {
        {"no meeting", std::nullopt, Reply::status_only(204), false},
        {"no meeting, audio kept", std::nullopt, Reply::status_only(204), true},
        {"a meeting the server no longer has", "meeting-9", Reply::json(404, {{"detail", "Not Found"}}), true},
    };
    for (const Case& c : cases) {
        new_folder();
        server.clear_requests();
        server.on("DELETE", "/meetings/*", c.delete_reply);
        config.keep_audio = c.keep_audio;
        write_meta(Stage::Transcribed, 10, true, c.meeting);
        spit(rf().transcript_json(), "[]");
        write_tracks(2, 2);
        ASSERT_EQ(process(), Processed::Done) << c.name;
        EXPECT_EQ(fs::exists(folder), c.keep_audio) << c.name;
        if (c.keep_audio) {
            EXPECT_EQ(meta().stage, Stage::Uploaded) << c.name;
            EXPECT_TRUE(fs::exists(rf().mic_wav())) << c.name;
        }
        EXPECT_EQ(server.count("DELETE", "/meetings/meeting-9"), c.meeting ? 1u : 0u) << c.name;
        EXPECT_EQ(server.count("POST", "/meetings"), 0u) << c.name;
    }
}

TEST_F(Finishing, ATranscriptWhoseMeetingWasDeletedIsNotRetriedForEver) {
    corvanta::test::LogCapture logs;
    write_meta(Stage::Transcribed, 10, true, "meeting-9");
    spit(rf().transcript_json(), R"([{"speaker":"Я","start":1.0,"end":2.0,"text":"раз"}])");
    server.on("POST", "/meetings/*/transcript", Reply::json(404, {{"detail", "Not Found"}}));
    ASSERT_EQ(process(), Processed::Done);
    EXPECT_EQ(meta().stage, Stage::Uploaded);
    EXPECT_EQ(logs.texts(log::kPipeline, spdlog::level::warn),
              std::vector<std::string>{"Встреча meeting-9 удалена на сервере — расшифровку не отправляю"});
    server.clear_requests();
    ASSERT_EQ(process(), Processed::Done);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Finishing, AClosedLiveRecordingIsMarkedUploadedWithoutTheServer) {
    for (bool keep : {false, true}) {
        new_folder();
        config.keep_audio = keep;
        write_meta(Stage::Recorded, 10);
        write_tracks(2, 2);
        write_side_files();
        records::State st;
        st.meeting_id = "meeting-4";
        st.finished = true;
        ASSERT_TRUE(records::write_live_state(folder, st));
        server.clear_requests();
        ASSERT_EQ(process(), Processed::Done);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(meta().stage, Stage::Uploaded);
        EXPECT_EQ(meta().meeting_id, "meeting-4");
        for (const fs::path& f : rf().side_files()) EXPECT_EQ(fs::exists(f), keep) << f;
    }
}

// The program died while recording a live meeting: the next start goes on from live.json, not
// from the start of the audio and not through the offline road.
TEST_F(Finishing, ALiveRecordingCutShortByACrashGoesOnWhereItStopped) {
    write_meta(Stage::Recording, 0);
    install_model();
    write_tracks(6, 6);
    {
        auto s = live::open_live_session(folder, config, client, scripted.speech());
        ASSERT_TRUE(s);
        scripted.recognizer->push(words({{"раз", 0.6}}));
        scripted.recognizer->push(words({{"два", 0.6}}));
        ASSERT_TRUE(live::live_tick(*s, false));
    }  // killed: no final step, no stop
    const records::State before = *records::read_live_state(folder);
    ASSERT_EQ(before.meeting_id, "meeting-1");
    write_tracks(20, 20);  // what the writers added up to their last header refresh

    scripted.recognizer->push(words({{"три", 0.6}}));
    scripted.recognizer->push(words({{"четыре", 0.6}}));
    ASSERT_EQ(process(), Processed::Done);

    const auto calls = scripted.recognizer->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].base, static_cast<double>(before.offsets[0]) / 16'000);
    EXPECT_EQ(calls[3].base, static_cast<double>(before.offsets[1]) / 16'000);
    EXPECT_TRUE(scripted.transcribed.empty());  // no whole-file transcription
    EXPECT_EQ(server.meetings_for(client_id), 1u);
    EXPECT_EQ(sent_seqs(), (std::vector<int>{0, 1}));
    EXPECT_EQ(chunk_bodies().at(1)["segments"].size(), 2u);
    const auto closes = server.requests("POST", "/meetings/meeting-1/finish");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].json()["duration_sec"], 20);  // no stop time: the longer track
    EXPECT_EQ(meta().stage, Stage::Uploaded);
    EXPECT_EQ(meta().meeting_id, "meeting-1");
    EXPECT_FALSE(fs::exists(rf().mic_wav()));

    server.clear_requests();
    EXPECT_EQ(process(), Processed::Done);
    EXPECT_TRUE(server.requests().empty());
}

// The same on a full disk: the headers count what never reached the files. The close and meta.json
// end where the kept audio ends, and system sound that was never kept is not claimed.
TEST_F(Finishing, ALiveRecordingCutShortByAFullDiskEndsWhereItsAudioEnds) {
    write_meta(Stage::Recording, 0, false);
    install_model();
    asr::test::write_wav(rf().mic_wav(), {.samples = phrases(7, 3), .header_samples = 30 * 16000});
    asr::test::write_wav(rf().system_wav(), {.samples = {}, .header_samples = 30 * 16000});
    ASSERT_TRUE(live::open_live_session(folder, config, client, scripted.speech()));  // live.json: the live road
    ASSERT_EQ(process(), Processed::Done);
    const auto closes = server.requests("POST", "/meetings/" + *meta().meeting_id + "/finish");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].json()["duration_sec"], 7);
    EXPECT_EQ(meta().stage, Stage::Uploaded);
    EXPECT_EQ(meta().stopped_at, (records::Timestamp{started.seconds + 7, 0}));
    EXPECT_FALSE(meta().has_system);
}

// A live step wrote its chunk, its write of live.json failed, and the program died. The next start
// goes on from the live.json on disk: that step's chunk is set aside and its audio transcribed again,
// and the closing chunk takes a number no chunk file ever had.
TEST_F(Finishing, AfterALostLiveJsonWriteAndACrashTheClosingChunkTakesANumberOfItsOwn) {
    server_takes_each_number_once();
    write_meta(Stage::Recording, 0);
    install_model();
    write_tracks(6, 6);
    records::State saved;
    {
        auto s = live::open_live_session(folder, config, client, scripted.speech());
        ASSERT_TRUE(s);
        scripted.recognizer->push(words({{"раз", 0.6}}));
        scripted.recognizer->push(words({{"два", 0.6}}));
        ASSERT_TRUE(live::live_tick(*s, false));
        saved = s->state;
        write_tracks(12, 12);
        block_live_json();
        scripted.recognizer->push(words({{"три", 0.6}}));
        scripted.recognizer->push(words({{"четыре", 0.6}}));
        auto step = live::live_tick(*s, false);
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().chain(), "Is a directory (os error 21)");
        EXPECT_EQ(s->state.next_seq, 2u);  // in memory only
    }  // killed
    unblock_live_json();
    ASSERT_EQ(records::read_live_state(folder), saved);
    ASSERT_EQ(names_in(rf().chunks_dir()), std::vector<std::string>{"000001.json"});
    write_tracks(20, 20);

    scripted.recognizer->push(words({{"три", 0.6}}));
    scripted.recognizer->push(words({{"четыре", 0.6}}));
    ASSERT_EQ(process(), Processed::Done);

    EXPECT_EQ(sent_seqs(), (std::vector<int>{0, 2}));
    const auto kept = kept_chunks();
    ASSERT_EQ(kept.size(), 2u) << "no chunk answered 409";
    EXPECT_TRUE(says(kept[1], "три"));
    EXPECT_TRUE(says(kept[1], "четыре"));
    const auto calls = scripted.recognizer->calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4].base, static_cast<double>(saved.offsets[0]) / 16'000) << "the lost step's audio read again";
    EXPECT_EQ(names_in(rf().chunks_dir()), std::vector<std::string>{"000001.rejected"});
    EXPECT_EQ(server.count("POST", "/meetings/meeting-1/finish"), 1u);
}

// live.json no longer reads (a damaged file), so the close starts afresh from the start of the audio,
// and the server gives the recording its meeting again. Number 0 went to the server long ago; the
// closing chunk, which holds the whole recording, goes out past the chunk still waiting instead of
// under a number the server already has, where a 409 would drop it unseen.
TEST_F(Finishing, WhenLiveJsonNoLongerReadsTheClosingChunkIsNotLostToA409) {
    server_takes_each_number_once();
    write_meta(Stage::Recording, 0);
    install_model();
    write_tracks(6, 6);
    {
        auto s = live::open_live_session(folder, config, client, scripted.speech());
        ASSERT_TRUE(s);
        scripted.recognizer->push(words({{"раз", 0.6}}));
        ASSERT_TRUE(live::live_tick(*s, false));
        network_down();
        write_tracks(12, 12);
        scripted.recognizer->push(words({{"два", 0.6}}));
        ASSERT_TRUE(live::live_tick(*s, false));
    }
    network_up();
    ASSERT_EQ(names_in(rf().chunks_dir()), std::vector<std::string>{"000001.json"});
    spit(rf().live_json(), "{\"meeting_id\": \"meeting-1\", \"off");
    write_tracks(20, 20);
    write_meta(Stage::Recorded, 20);

    corvanta::test::LogCapture logs;
    scripted.recognizer->push(words({{"пять", 0.6}}));
    auto id = finish();
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(*id, "meeting-1");
    EXPECT_EQ(sent_seqs(), (std::vector<int>{0, 1, 2}));
    const auto kept = kept_chunks();
    ASSERT_EQ(kept.size(), 3u) << "no chunk answered 409";
    EXPECT_TRUE(says(kept[2], "пять"));
    EXPECT_TRUE(names_in(rf().chunks_dir()).empty());
    EXPECT_EQ(logs.texts(log::kLive, spdlog::level::warn),
              std::vector<std::string>{folder.string() + ": live.json не прочитан, а куски до номера 1 уже записаны — "
                                                         "следующий кусок получит номер 2"});
}

// live.json is there but cannot be read for a while (here a link to a folder: EISDIR). Taken for a
// missing one it would be replaced by a fresh state: a second meeting, the whole transcript again.
// The attempt fails instead and leaves it, and the next one goes on from it.
TEST_F(Finishing, ALiveJsonThatCannotBeReadHoldsTheCloseBackAndIsKept) {
    write_meta(Stage::Recorded, 6);
    install_model();
    write_tracks(6, 6);
    {
        auto s = live::open_live_session(folder, config, client, scripted.speech());
        ASSERT_TRUE(s);
        scripted.recognizer->push(words({{"раз", 0.6}}));
        ASSERT_TRUE(live::live_tick(*s, false));
    }
    const fs::path kept = root / "live.json.kept";
    fs::rename(rf().live_json(), kept);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", rf().live_json());
    server.clear_requests();

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = process();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), rf().live_json().string() + " не читается: Is a directory (os error 21)");
        EXPECT_TRUE(fs::is_symlink(rf().live_json()));
    }
    EXPECT_TRUE(server.requests().empty()) << "no meeting made, no chunk sent";
    EXPECT_EQ(meta().stage, Stage::Recorded);

    fs::remove(rf().live_json());
    fs::rename(kept, rf().live_json());
    scripted.recognizer->push(words({{"два", 0.6}}));
    ASSERT_EQ(process(), Processed::Done);
    EXPECT_EQ(server.meetings_for(client_id), 1u);
    EXPECT_EQ(sent_seqs(), (std::vector<int>{1}));
    EXPECT_EQ(server.count("POST", "/meetings/meeting-1/finish"), 1u);
    EXPECT_EQ(meta().meeting_id, "meeting-1");
}

TEST_F(Finishing, AFailedProcessingAfterTheCloseIsAWarningNotAFailure) {
    corvanta::test::LogCapture logs;
    write_meta(Stage::Recorded, 10);
    install_model();
    fs::create_directories(rf().meta_json().string() + ".tmp");  // meta.json can no longer be replaced
    auto slot = ProcessingSlot::take(folder);
    ASSERT_TRUE(slot);
    auto id = finish_stopped_recording(*slot, config, client, std::nullopt, scripted.speech());
    ASSERT_TRUE(id);
    const auto warns = logs.texts(log::kPipeline, spdlog::level::warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with(folder.string() + ": встреча " + *id + " закрыта, но запись не доделана: "))
        << warns[0];
    EXPECT_EQ(meta().stage, Stage::Recorded);  // still pending, resent later
}

// One attempt reads each record once and hands it on: the close works from the meta it read, and the
// processing goes on from live.json as the close wrote it, so it neither closes a second time nor
// marks uploaded what live.json does not hold as closed. meta.json ends as it always did.
TEST_F(Finishing, AnAttemptReadsEachRecordOnceAndWritesTheSameMeta) {
    install_model();
    struct Case {
        std::string_view name;
        Stage stage = Stage::Recorded;             // meta.json's at the start
        int meeting_answers_503 = 0;               // creations refused before the service makes it
        bool meeting_lost_with_the_chunks = false;  // the first chunk is answered 404
        bool live_json_fails_after_the_loss = false;
        bool as_a_resend = false;  // process_recording alone, as the pending resend calls it
        // Want:
        std::size_t creations = 1, closes = 1, chunks = 1;
        Stage final_stage = Stage::Uploaded;
    };
    const std::vector<Case> cases = {
        {.name = "the live step makes the meeting"},
        {.name = "the close makes the meeting the step could not", .meeting_answers_503 = 1, .creations = 2},
        {.name = "a stop that never wrote its times", .stage = Stage::Recording},
        {.name = "the meeting lost while the chunks went out", .meeting_lost_with_the_chunks = true, .closes = 0},
        // The loss lives only in memory: the disk still holds an open meeting, so the processing
        // tries to close it again (live.json still cannot be written) and the recording stays pending.
        {.name = "live.json cannot take the loss",
         .meeting_lost_with_the_chunks = true,
         .live_json_fails_after_the_loss = true,
         .closes = 0,
         .final_stage = Stage::Recorded},
        {.name = "a resend of a live recording never closed", .as_a_resend = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_folder();
        write_meta(c.stage, 10);
        write_tracks(3, 3);
        ASSERT_TRUE(records::write_live_state(folder, records::State{}));  // as the live thread opened it
        server.clear_requests();
        auto refused = std::make_shared<int>(c.meeting_answers_503);
        server.on("POST", "/meetings", [refused](const corvanta::test::RecordedRequest&) {
            if (*refused == 0) return Reply::json(201, {{"id", "meeting-9"}});
            --*refused;
            return Reply::status_only(503);
        });
        const fs::path blocked_live = fs::path(rf().live_json()) += ".tmp";
        if (c.meeting_lost_with_the_chunks) {
            const bool block = c.live_json_fails_after_the_loss;
            server.on("POST", "/meetings/*/chunks", [block, blocked_live](const corvanta::test::RecordedRequest&) {
                std::error_code ec;
                if (block) fs::create_directory(blocked_live, ec);  // the write after the 404 fails
                return Reply::json(404, {{"detail", "Not Found"}});
            });
        } else {
            server.on("POST", "/meetings/*/chunks", Reply::json(201, {{"ok", true}}));
        }
        records::Meta want = meta();
        if (c.stage == Stage::Recording) want.stopped_at = records::Timestamp{started.seconds + 3, 0};

        OpensIn opens(folder);
        if (c.as_a_resend) {
            ASSERT_EQ(process(), Processed::Done);
        } else {
            auto slot = ProcessingSlot::take(folder);
            ASSERT_TRUE(slot);
            auto id = finish_stopped_recording(*slot, config, client, std::nullopt, scripted.speech());
            ASSERT_TRUE(id) << id.error().chain();
            EXPECT_EQ(*id, "meeting-9");
        }
        EXPECT_EQ(opens.of("meta.json"), 1);
        EXPECT_EQ(opens.of("live.json"), 1);
        EXPECT_EQ(server.count("POST", "/meetings"), c.creations);
        EXPECT_EQ(count_ending("POST", "/chunks"), c.chunks);
        EXPECT_EQ(count_ending("POST", "/finish"), c.closes);

        std::error_code ec;
        fs::remove(blocked_live, ec);
        want.stage = c.final_stage;
        if (c.final_stage == Stage::Uploaded) want.meeting_id = "meeting-9";
        EXPECT_EQ(slurp(rf().meta_json()), *records::meta_to_pretty_json(want));
        const auto live = records::read_live_state(folder);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->meeting_id, "meeting-9");
        EXPECT_EQ(live->finished, !c.live_json_fails_after_the_loss);
    }
}

// ---- one run per folder ----

TEST_F(Finishing, ABusyFolderIsLeftAlone) {
    write_meta(Stage::Recorded, 10);
    write_tracks(2, 2);
    auto expect_busy = [&](std::string_view why) {
        corvanta::test::LogCapture logs;
        server.clear_requests();
        auto f = finish();
        ASSERT_FALSE(f) << why;
        EXPECT_EQ(f.error().chain(), "запись уже обрабатывается") << why;
        EXPECT_EQ(process(), Processed::Busy) << why;
        EXPECT_EQ(logs.texts(log::kPipeline, spdlog::level::info),
                  std::vector<std::string>{folder.string() + ": запись уже обрабатывается — пропускаю"})
            << why;
        EXPECT_TRUE(server.requests().empty()) << why;
        EXPECT_EQ(meta().stage, Stage::Recorded) << why;
    };
    {
        auto slot = ProcessingSlot::take(folder);
        ASSERT_TRUE(slot);
        EXPECT_TRUE(being_processed(folder));
        expect_busy("another run of this process");
    }
    EXPECT_FALSE(being_processed(folder));
    {
        auto recording = records::FolderLock::try_take(folder);  // the running recording's own lock
        ASSERT_TRUE(recording && *recording);
        expect_busy("a recording under way");
        auto handed = ProcessingSlot::take(std::move(**recording));
        ASSERT_TRUE(handed);
        EXPECT_EQ(ProcessingSlot::take(folder).error().message(), "запись уже обрабатывается");
    }
    {
        // Another copy of the program holds the folder.
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, '1');
        expect_busy("another process");
        (void)!::write(release[1], "x", 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    }
    // Free again: the run goes through.
    scripted.file_answer("mic.wav", words({{"раз", 1.0}}));
    EXPECT_EQ(process(), Processed::Done);
    EXPECT_EQ(meta().stage, Stage::Uploaded);
}

TEST_F(Finishing, ASlotHoldsTheFolderLockUntilItsLastOwnerLetsGo) {
    auto slot = ProcessingSlot::take(folder);
    ASSERT_TRUE(slot);
    // The folder's lock of a second descriptor: a flock on the same folder from a different open.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // the slot's lock is real
    ::close(fd);
    ProcessingSlot moved = std::move(*slot);
    EXPECT_TRUE(being_processed(folder));
    slot = ProcessingSlot::take(root);  // replacing the moved-from slot lets nothing go
    ASSERT_TRUE(slot);
    EXPECT_TRUE(being_processed(folder));
    {
        ProcessingSlot gone = std::move(moved);
    }
    EXPECT_FALSE(being_processed(folder));
    auto again = records::FolderLock::try_take(folder);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

// A holder done with the folder lets the slot go early; what is left of it then lets nothing go, so a
// later run's hold of the same folder stands.
TEST_F(Finishing, ASlotLetGoEarlyLeavesTheNextHoldAlone) {
    auto taken = ProcessingSlot::take(folder);
    ASSERT_TRUE(taken);
    std::optional<ProcessingSlot> first(std::move(*taken));
    first->release_processing_slot();
    EXPECT_FALSE(being_processed(folder));
    {
        auto lock = records::FolderLock::try_take(folder);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock->has_value()) << "the folder's lock went with the slot";
    }
    first->release_processing_slot();  // twice is harmless

    auto next = ProcessingSlot::take(folder);
    ASSERT_TRUE(next) << next.error().chain();
    first.reset();  // the released slot ends
    EXPECT_TRUE(being_processed(folder));
    auto lock = records::FolderLock::try_take(folder);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->has_value()) << "the next run's lock was let go";

    // Moved onto: the slot it held is let go at once, the new one held.
    auto other = ProcessingSlot::take(root);
    ASSERT_TRUE(other);
    *other = std::move(*next);
    EXPECT_FALSE(being_processed(root));
    EXPECT_TRUE(being_processed(folder));
}

}  // namespace
}  // namespace corvanta::pipeline::test

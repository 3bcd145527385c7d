// The live step: chunk files, their upload against every answer of the server, the model arriving
// late, speaker marks, and the session after the server lost the meeting.

#include "pipeline/live/live_session.h"
#include "pipeline/pipeline_rig.h"

#include "records/file_io.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <format>
#include <functional>

namespace corvanta::pipeline::test {
namespace {

using corvanta::test::Reply;
using live::LiveSession;
using spdlog::level::level_enum;

class LiveStep : public PipelineRig {
protected:
    LiveSession open(const fs::path& f) {
        auto s = live::open_live_session(f, config, client, scripted.speech());
        EXPECT_TRUE(s) << (s ? "" : s.error().chain());
        return std::move(*s);
    }
    LiveSession open() { return open(folder); }

    // Three chunk files numbered 0, 1, 2, written as a step writes them.
    void three_chunks(const LiveSession& s) {
        for (std::uint32_t seq = 0; seq < 3; ++seq) {
            const std::vector<records::Segment> seg{{"Я", seq * 10.0, seq * 10.0 + 1, "кусок"}};
            ASSERT_TRUE(records::write_file_atomic(s.folder.chunk_file(seq), live::chunk_text({}, std::nullopt, seg, seq, {})));
        }
    }
};

enum class ChildRun { Killed, Ended, Untraceable };

// Runs `body` in a child process, killed with SIGKILL right after the `n`-th rename or removal of a
// file that worked: what a kill or a power cut leaves at that point. Ended: the child made fewer
// changes and ended by itself. Untraceable: the system refuses ptrace here.
ChildRun killed_after_change(int n, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
        ::raise(SIGSTOP);
        body();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return ChildRun::Untraceable;
    auto give_up = [&] {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return ChildRun::Untraceable;
    };
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) return give_up();
    auto changes = [](unsigned long long nr) {
        for (long c : {
#ifdef SYS_rename
                 static_cast<long>(SYS_rename),
#endif
#ifdef SYS_unlink
                 static_cast<long>(SYS_unlink),
#endif
                 static_cast<long>(SYS_renameat), static_cast<long>(SYS_renameat2), static_cast<long>(SYS_unlinkat)})
            if (nr == static_cast<unsigned long long>(c)) return true;
        return false;
    };
    int made = 0;
    unsigned long long entered = 0;
    int pass_on = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on) != 0) return give_up();
        pass_on = 0;
        if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) return ChildRun::Ended;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_on = WSTOPSIG(status);  // a signal of its own: delivered as it would be
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return give_up();
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info.entry.nr;
        if (info.op == PTRACE_SYSCALL_INFO_EXIT && changes(entered) && info.exit.rval == 0 && ++made == n) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return ChildRun::Killed;
        }
    }
}

// Sets or clears the immutable flag: then not even root can rename or remove the file.
bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// A recording whose live.json stops at chunk 2 while chunk 2's file is on disk: the step that wrote
// "три" never saved its state, so the next step transcribes that audio again.
class UnrecordedChunk : public LiveStep {
protected:
    UnrecordedChunk() {
        saved.meeting_id = "meeting-7";
        saved.next_seq = 2;
        EXPECT_TRUE(records::write_live_state(folder, saved));
        fs::create_directories(rf().chunks_dir());
        const char* texts[] = {"раз", "два", "три"};
        for (std::uint32_t seq = 0; seq < 3; ++seq) {
            const std::vector<records::Segment> seg{{"Я", seq * 2.0, seq * 2.0 + 1, texts[seq]}};
            EXPECT_TRUE(records::write_file_atomic(rf().chunk_file(seq), live::chunk_text({}, std::nullopt, seg, seq, {})));
        }
        write_meta(records::Stage::Recording, 0);
        install_model();
        write_tracks(6, -1);
    }

    // One step of a session opened now, which hears "три" again; then what the server got.
    void step_and_expect_each_text_once() {
        LiveSession s = open();
        scripted.recognizer->push(words({{"три", 0.6}}));
        ASSERT_TRUE(live::live_tick(s, false));
        std::vector<int> seqs;
        std::vector<std::string> texts;
        for (const auto& b : chunk_bodies()) {
            seqs.push_back(b["seq"].get<int>());
            for (const auto& seg : b["segments"]) texts.push_back(seg["text"].get<std::string>());
        }
        EXPECT_EQ(seqs, (std::vector<int>{0, 1, 3}));
        EXPECT_EQ(texts, (std::vector<std::string>{"раз", "два", "три"}));
    }

    records::State saved;
};

TEST(TrackPlanTest, RangesEndingInTheLastSecondAndAHalfWait) {
    using asr::SpeechRange;
    struct Case {
        std::string_view name;
        std::vector<SpeechRange> ranges;
        std::uint64_t n;
        bool final;
        live::TrackPlan want;
    };
    const std::vector<Case> cases = {
        {"short tail, a range over it: nothing yet", {{0, 20'000}}, 20'000, false, {0, 0}},
        {"the same at the final step", {{0, 20'000}}, 20'000, true, {1, 20'000}},
        {"two ranges, the second past the cut", {{10'000, 40'000}, {70'000, 90'000}}, 100'000, false, {1, 70'000}},
        {"no speech moves to the cut", {}, 100'000, false, {0, 76'000}},
        {"a range ending exactly at the cut is taken", {{1'000, 76'000}}, 100'000, false, {1, 76'000}},
        {"final takes every range and every sample", {{10'000, 40'000}, {70'000, 99'000}}, 100'000, true,
         {2, 100'000}},
        {"nothing read", {}, 0, false, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(live::plan_track(c.ranges, c.n, c.final), c.want) << c.name;
}

TEST_F(LiveStep, ChunkFilesAreNumberedAndWrittenWhole) {
    EXPECT_EQ(rf().chunk_file(0).filename(), "000000.json");
    EXPECT_EQ(rf().chunk_file(12).filename(), "000012.json");
    EXPECT_EQ(rf().chunk_file(1'234'567).filename(), "1234567.json");
    EXPECT_EQ(records::rejected_chunk_name(rf().chunk_file(12)).filename(), "000012.rejected");

    const std::vector<records::Segment> seg{{"Я", 1.5, 2.25, "привет"}};
    const std::vector<records::SpeakerMark> marks{{3.0, "Анна"}};
    const std::vector<std::string> people{"Анна", "Борис"};
    EXPECT_EQ(live::chunk_text(people, std::string("Планёрка"), seg, 7, marks),
              R"({"participants":["Анна","Борис"],"room":"Планёрка","segments":[{"end":2.25,"speaker":"Я",)"
              R"("start":1.5,"text":"привет"}],"seq":7,"speaker_marks":[{"name":"Анна","t":3.0}]})");
    EXPECT_EQ(live::chunk_text({}, std::nullopt, {}, 0, {}),
              R"({"participants":[],"room":null,"segments":[],"seq":0,"speaker_marks":[]})");

    // Offline: the first step's chunk stays on disk, whole, and nothing half-written beside it.
    write_meta(records::Stage::Recording, 0);
    install_model();
    write_tracks(4, 4);
    network_down();
    LiveSession s = open();
    ASSERT_TRUE(live::live_tick(s, false));
    EXPECT_EQ(names_in(rf().chunks_dir()), std::vector<std::string>{"000000.json"});
    const auto chunk = nlohmann::json::parse(slurp(rf().chunk_file(0)));
    EXPECT_EQ(chunk["seq"], 0);
    EXPECT_EQ(s.state.next_seq, 1u);
    EXPECT_EQ(records::read_live_state(folder), s.state);
}

// Every answer the server can give to a chunk, with three chunk files waiting.
TEST_F(LiveStep, ChunkUploadAnswers) {
    enum class Road { Scripted, TimedOut, Refused, SignedOut };
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        Road road;
        std::size_t uploads;
        std::vector<std::string> left;  // the chunks folder afterwards
        bool folder_gone;
    };
    const auto ok = nlohmann::json{{"ok", true}};
    const auto detail = nlohmann::json{{"detail", "нет"}};
    const std::vector<std::string> all = {"000000.json", "000001.json", "000002.json"};
    const std::vector<std::string> rejected = {"000000.rejected", "000001.rejected", "000002.rejected"};
    const std::vector<Case> cases = {
        {"201", {Reply::json(201, ok)}, Road::Scripted, 3, {}, false},
        {"204", {Reply::status_only(204)}, Road::Scripted, 3, {}, false},
        {"409 counts as sent", {Reply::json(409, detail)}, Road::Scripted, 3, {}, false},
        {"400", {Reply::json(400, detail)}, Road::Scripted, 3, rejected, false},
        {"413", {Reply::json(413, detail)}, Road::Scripted, 3, rejected, false},
        {"422", {Reply::json(422, detail)}, Road::Scripted, 3, rejected, false},
        {"404 stops for good", {Reply::json(404, detail)}, Road::Scripted, 1, {}, true},
        {"500 stops the pass", {Reply::json(500, detail)}, Road::Scripted, 1, all, false},
        {"time-out: three sends, then wait",
         {Reply::json(201, ok).after(std::chrono::milliseconds(3000))}, Road::TimedOut, 3, all, false},
        {"201, 413, 500", {Reply::json(201, ok), Reply::json(413, detail), Reply::json(500, detail)},
         Road::Scripted, 3, {"000001.rejected", "000002.json"}, false},
        {"refused connection", {Reply::json(201, ok)}, Road::Refused, 0, all, false},
        {"signed out", {Reply::json(201, ok)}, Road::SignedOut, 0, all, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        server.on("POST", "/meetings/*/chunks", c.replies);
        network_up();
        if (c.road == Road::Refused) network_down();
        if (c.road == Road::SignedOut) sign_out();
        if (c.road == Road::TimedOut) client = api::ApiClient::create(server.base_url(), config_for_client(true));
        const fs::path f = records::RecordingFolder::create(root / "table", new_uuid_hex())->path();
        LiveSession s = open(f);
        s.state.meeting_id = "meeting-7";
        three_chunks(s);

        live::send_pending_chunks(s);

        const auto bodies = chunk_bodies();
        EXPECT_EQ(bodies.size(), c.uploads);
        for (const auto& r : server.requests())
            if (r.path.ends_with("/chunks")) {
                EXPECT_EQ(r.path, "/meetings/meeting-7/chunks");
            }
        // Files go out in number order, keys in byte order, each send of one file with its own seq.
        std::int64_t last = -1;
        for (const auto& b : bodies) {
            EXPECT_GE(b["seq"].get<std::int64_t>(), last);
            last = b["seq"].get<std::int64_t>();
        }
        for (const auto& r : server.requests())
            if (r.path.ends_with("/chunks")) {
                EXPECT_TRUE(r.body.starts_with(R"({"participants":[],"room":null,"segments":[{"end":)")) << r.body;
            }
        EXPECT_EQ(fs::exists(s.folder.chunks_dir()), !c.folder_gone);
        if (!c.folder_gone) {
            EXPECT_EQ(names_in(s.folder.chunks_dir()), c.left);
        }
        EXPECT_EQ(s.state.finished, c.folder_gone);
        EXPECT_EQ(records::read_live_state(f)->finished, c.folder_gone);
        if (c.road == Road::SignedOut || c.road == Road::TimedOut) {
            sign_in();
            client = api::ApiClient::create(server.base_url(), config_for_client());
        }
    }
    // Three accepted chunks went out as 0, 1, 2.
    server.clear_requests();
    server.on("POST", "/meetings/*/chunks", Reply::json(201, ok));
    const fs::path f = records::RecordingFolder::create(root / "table", new_uuid_hex())->path();
    LiveSession s = open(f);
    s.state.meeting_id = "meeting-8";
    three_chunks(s);
    live::send_pending_chunks(s);
    std::vector<int> seqs;
    for (const auto& b : chunk_bodies()) seqs.push_back(b["seq"].get<int>());
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));
}

TEST_F(LiveStep, RefusedChunksAreLoggedAndTheRestStillGoes) {
    corvanta::test::LogCapture logs;
    server.on("POST", "/meetings/*/chunks",
              {Reply::json(413, {{"detail", "велик"}}), Reply::json(201, {{"ok", true}})});
    LiveSession s = open();
    s.state.meeting_id = "meeting-7";
    three_chunks(s);
    live::send_pending_chunks(s);
    const auto errors = logs.texts(log::kLive, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Кусок " + rf().chunk_file(0).string() +
                             " отклонён сервером (HTTP status client error (413 Payload Too Large) for url (" +
                             server.base_url() + "/meetings/meeting-7/chunks)) — пропускаю");
    EXPECT_EQ(names_in(rf().chunks_dir()), std::vector<std::string>{"000000.rejected"});
}

TEST_F(LiveStep, AnUnreadableChunkIsDeletedAndNamedInAWarning) {
    corvanta::test::LogCapture logs;
    LiveSession s = open();
    s.state.meeting_id = "meeting-7";
    spit(rf().chunk_file(0), "{\"seq\":0,");
    ASSERT_TRUE(records::write_file_atomic(rf().chunk_file(1), live::chunk_text({}, std::nullopt, {}, 1, {})));
    live::send_pending_chunks(s);
    EXPECT_TRUE(names_in(rf().chunks_dir()).empty());
    ASSERT_EQ(chunk_bodies().size(), 1u);
    EXPECT_EQ(chunk_bodies()[0]["seq"], 1);
    const auto warns = logs.texts(log::kLive, spdlog::level::warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find(rf().chunk_file(0).string()), std::string::npos) << warns[0];
}

TEST_F(LiveStep, FirstStepMakesTheMeetingAndSendsNamedSegments) {
    corvanta::test::LogCapture logs;
    write_meta(records::Stage::Recording, 0);
    install_model();
    write_tracks(6, 6);
    scripted.recognizer->push(words({{"привет", 0.6}}));
    scripted.recognizer->push(words({{"здравствуйте", 2.1}}));
    LiveSession s = open();
    ASSERT_TRUE(live::live_tick(s, false));

    EXPECT_EQ(server.meetings_for(client_id), 1u);
    const auto created = server.requests("POST", "/meetings");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].json()["started_at"], "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(created[0].json()["live"], true);
    EXPECT_EQ(s.state.meeting_id, "meeting-1");

    const auto bodies = chunk_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["seq"], 0);
    ASSERT_EQ(bodies[0]["segments"].size(), 2u);
    EXPECT_EQ(bodies[0]["segments"][0]["speaker"], "Я");
    EXPECT_EQ(bodies[0]["segments"][1]["speaker"], "Спикер 2");
    EXPECT_TRUE(names_in(rf().chunks_dir()).empty());

    // Both tracks moved on, never past the held-back tail, and the state on disk says so.
    for (std::uint64_t o : s.state.offsets) {
        EXPECT_GT(o, 0u);
        EXPECT_LE(o, 6u * 16'000 - live::kHoldBackSamples);
    }
    EXPECT_EQ(records::read_live_state(folder), s.state);
    EXPECT_EQ(logs.texts(log::kLive, spdlog::level::info),
              (std::vector<std::string>{folder.string() + ": встреча meeting-1 создана, текст пойдёт по ходу записи",
                                        folder.string() + ": кусок 0: 2 реплик"}));
}

TEST_F(LiveStep, ModelThatAppearsAtTheFourthStep) {
    corvanta::test::LogCapture logs;
    write_meta(records::Stage::Recording, 0);
    write_tracks(6, 6);
    LiveSession s = open();
    for (int step = 1; step <= 3; ++step) {
        ASSERT_TRUE(live::live_tick(s, false)) << step;
        EXPECT_EQ(s.state.offsets, (std::array<std::uint64_t, 2>{0, 0})) << step;
    }
    EXPECT_TRUE(scripted.recognizer->calls().empty());
    EXPECT_EQ(scripted.loads, 0);
    EXPECT_EQ(logs.texts(log::kLive, spdlog::level::info).size(), 4u);  // the meeting, then three waits
    for (const auto& b : chunk_bodies()) EXPECT_TRUE(b["segments"].empty());

    install_model();
    scripted.recognizer->push(words({{"раз", 0.6}}));
    scripted.recognizer->push(words({{"два", 0.6}}));
    ASSERT_TRUE(live::live_tick(s, false));
    const auto calls = scripted.recognizer->calls();
    ASSERT_EQ(calls.size(), 2u);  // both tracks, from the start of the recording
    EXPECT_EQ(calls[0].base, 0.0);
    EXPECT_EQ(calls[1].base, 0.0);
    EXPECT_GT(s.state.offsets[0], 0u);
    EXPECT_GT(s.state.offsets[1], 0u);

    ASSERT_TRUE(live::live_tick(s, false));
    EXPECT_EQ(scripted.loads, 1);  // kept once loaded

    std::vector<int> seqs;
    for (const auto& b : chunk_bodies()) seqs.push_back(b["seq"].get<int>());
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(chunk_bodies()[3]["segments"].size(), 2u);
}

TEST_F(LiveStep, FinalStepWithoutTheModelFailsAndWritesNothing) {
    write_meta(records::Stage::Recorded, 10);
    write_tracks(6, 6);
    LiveSession s = open();
    auto r = live::live_tick(s, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "модель распознавания недоступна: модель распознавания ещё скачивается");
    EXPECT_EQ(s.state.next_seq, 0u);
    EXPECT_TRUE(names_in(rf().chunks_dir()).empty());
    EXPECT_TRUE(chunk_bodies().empty());
}

TEST_F(LiveStep, SpeakerMarksGoOutOnce) {
    write_meta(records::Stage::Recording, 0);
    LiveSession s = open();
    auto marks_of_step = [&] {
        server.clear_requests();
        EXPECT_TRUE(live::live_tick(s, false));
        std::vector<std::string> names;
        for (const auto& b : chunk_bodies())
            for (const auto& m : b["speaker_marks"]) names.push_back(m["name"].get<std::string>());
        return names;
    };
    spit(rf().speakers_jsonl(), "{\"t\":1.0,\"name\":\"Анна\"}\n");
    EXPECT_EQ(marks_of_step(), std::vector<std::string>{"Анна"});
    spit(rf().speakers_jsonl(),
         "{\"t\":1.0,\"name\":\"Анна\"}\n{\"t\":2.0,\"name\":\"Борис\"}\n{\"t\":3.0,\"name\":\"Вера\"}\n");
    EXPECT_EQ(marks_of_step(), (std::vector<std::string>{"Борис", "Вера"}));
    EXPECT_TRUE(marks_of_step().empty());
    spit(rf().speakers_jsonl(), "{\"t\":9.0,\"name\":\"Глеб\"}\n");  // rewritten shorter
    EXPECT_TRUE(marks_of_step().empty());
    EXPECT_EQ(s.state.marks_sent, 1u);
}

TEST_F(LiveStep, FailedRecognitionIsSkippedAndItsAudioNotReadAgain) {
    corvanta::test::LogCapture logs;
    write_meta(records::Stage::Recording, 0);
    install_model();
    write_tracks(6, -1);
    scripted.recognizer->push_error(Error("whisper упал"));
    LiveSession s = open();
    ASSERT_TRUE(live::live_tick(s, false));
    EXPECT_GT(s.state.offsets[0], 0u);
    const auto errors = logs.texts(log::kLive, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Расшифровка куска 0..")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(" с: whisper упал — пропускаю")) << errors[0];
    EXPECT_TRUE(chunk_bodies().at(0)["segments"].empty());
}

// Both tracks go to the recogniser in one call, so one failed call costs the step the words of both:
// each is named in an error line, the chunk goes out without them, and both offsets still move on, so
// the next step starts after that audio instead of failing on it again.
TEST_F(LiveStep, AFailedSharedRecognitionCostsBothTracksAndStillMovesTheirOffsets) {
    corvanta::test::LogCapture logs;
    write_meta(records::Stage::Recording, 0);
    install_model();
    write_tracks(6, 6);
    scripted.recognizer->push_error(Error("whisper упал"));
    LiveSession s = open();
    ASSERT_TRUE(live::live_tick(s, false));

    const std::array<std::uint64_t, 2> moved = s.state.offsets;
    EXPECT_GT(moved[0], 0u);
    EXPECT_GT(moved[1], 0u);
    EXPECT_EQ(records::read_live_state(folder)->offsets, moved);
    const auto errors = logs.texts(log::kLive, spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u) << "one line per track that lost its words";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(errors[i], std::format("Расшифровка куска 0..{} с: whisper упал — пропускаю", moved[i] / 16'000))
            << errors[i];
    }
    ASSERT_EQ(chunk_bodies().size(), 1u);
    EXPECT_TRUE(chunk_bodies()[0]["segments"].empty());

    write_tracks(12, 12);
    scripted.recognizer->push(words({{"дальше", 0.6}}));
    const std::size_t before = scripted.recognizer->calls().size();
    ASSERT_TRUE(live::live_tick(s, false));
    const auto calls = scripted.recognizer->calls();
    ASSERT_GT(calls.size(), before);
    for (std::size_t i = before; i < calls.size(); ++i) EXPECT_GT(calls[i].base, 0.0) << "the lost audio is not read again";
    EXPECT_EQ(calls[before].base, static_cast<double>(moved[0]) / 16'000);
}

// A step whose chunk file was written but whose live.json never reached the disk (a crash, a full
// disk) leaves a chunk numbered at or past the saved next_seq. The next session transcribes that audio
// again; the old file is set aside, so its text does not reach the meeting twice.
TEST_F(LiveStep, ChunksWrittenAfterTheSavedStateAreSetAsideNotSentTwice) {
    corvanta::test::LogCapture logs;
    records::State saved;
    saved.meeting_id = "meeting-7";
    saved.next_seq = 2;
    ASSERT_TRUE(records::write_live_state(folder, saved));
    fs::create_directories(rf().chunks_dir());
    for (std::uint32_t seq = 0; seq < 4; ++seq)
        ASSERT_TRUE(records::write_file_atomic(rf().chunk_file(seq), live::chunk_text({}, std::nullopt, {}, seq, {})));

    LiveSession s = open();
    EXPECT_EQ(names_in(rf().chunks_dir()),
              (std::vector<std::string>{"000000.json", "000001.json", "000002.rejected", "000003.rejected"}));
    const auto warns = logs.texts(log::kLive, spdlog::level::warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0], "Кусок " + rf().chunk_file(2).string() +
                            " записан после последнего сохранённого состояния (следующий номер 2) — отложен как "
                            "000002.rejected");
    EXPECT_TRUE(chunk_bodies().empty()) << "set aside before the first step";

    write_meta(records::Stage::Recording, 0);
    ASSERT_TRUE(live::live_tick(s, false));
    std::vector<int> seqs;
    for (const auto& b : chunk_bodies()) seqs.push_back(b["seq"].get<int>());
    // The new step's chunk takes a number of its own, past the set-aside files.
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 4}));

    // Without a live.json that reads there is no saved number to judge by: nothing is set aside.
    const fs::path other = records::RecordingFolder::create(root / "recordings", new_uuid_hex())->path();
    fs::create_directories(records::RecordingFolder(other).chunks_dir());
    ASSERT_TRUE(records::write_file_atomic(records::RecordingFolder(other).chunk_file(5), "{}"));
    EXPECT_EQ(open(other).state.next_seq, 6u);
    EXPECT_EQ(names_in(records::RecordingFolder(other).chunks_dir()), std::vector<std::string>{"000005.json"});
}

// A number a chunk file ever carried may have reached the server, which takes each number once and
// answers a repeat with 409 (counted as sent). So the numbering goes on past every chunk file in the
// folder, waiting or set aside, whatever live.json says, and never goes back.
TEST_F(LiveStep, ChunkNumbersGoOnPastEveryChunkFileInTheFolder) {
    struct Case {
        std::string_view name;
        std::optional<std::uint32_t> saved;  // live.json's next_seq; none: a live.json that does not read
        std::vector<std::string> files;      // in chunks/
        std::uint32_t want;
    };
    const std::vector<Case> cases = {
        {"no chunk files: the saved number", 4, {}, 4},
        {"files below the saved number", 9, {"000000.json", "000003.rejected"}, 9},
        {"a waiting file past the saved number", 2, {"000001.json", "000005.json"}, 6},
        {"a refused file past the saved number", 2, {"000007.rejected"}, 8},
        {"a name without the padding", 0, {"12.json"}, 13},
        {"live.json does not read, a waiting file", std::nullopt, {"000005.json"}, 6},
        {"live.json does not read, a refused file", std::nullopt, {"000002.rejected"}, 3},
        {"live.json does not read, no files", std::nullopt, {}, 0},
        {"names of no chunk file", 1,
         {"000009.json.tmp", "notes.txt", "12a.json", "-3.json", "000008.JSON", "99999999999.json"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No meta.json: no meeting, so the step writes its chunk and sends nothing.
        const records::RecordingFolder f = *records::RecordingFolder::create(root / "numbers", new_uuid_hex());
        if (c.saved) {
            records::State st;
            st.next_seq = *c.saved;
            ASSERT_TRUE(records::write_live_state(f.path(), st));
        } else {
            spit(f.live_json(), "{broken");
        }
        fs::create_directories(f.chunks_dir());
        for (const std::string& name : c.files) spit(f.chunks_dir() / name, "{}");

        LiveSession s = open(f.path());
        EXPECT_EQ(s.state.next_seq, c.want);
        EXPECT_EQ(records::read_live_state(f.path())->next_seq, c.want) << "on disk from the open on";
        ASSERT_TRUE(live::live_tick(s, false));
        EXPECT_EQ(nlohmann::json::parse(slurp(f.chunk_file(c.want)))["seq"], c.want) << "the step's chunk";
        EXPECT_EQ(s.state.next_seq, c.want + 1);
    }
}

TEST_F(LiveStep, AfterTheServerLostTheMeetingLaterStepsDoNothing) {
    write_meta(records::Stage::Recording, 0);
    install_model();
    write_tracks(6, 6);
    server.on("POST", "/meetings/*/chunks", Reply::json(404, {{"detail", "Not Found"}}));
    LiveSession s = open();
    ASSERT_TRUE(live::live_tick(s, false));
    ASSERT_TRUE(s.state.finished);
    EXPECT_FALSE(fs::exists(rf().chunks_dir()));
    const records::State after = s.state;

    write_tracks(60, 60);
    server.clear_requests();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(live::live_tick(s, false));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(s.state, after);
    EXPECT_FALSE(fs::exists(rf().chunks_dir()));
}

TEST_F(LiveStep, AChunkThatCannotBeWrittenLeavesTheStateAlone) {
    write_meta(records::Stage::Recording, 0);
    LiveSession s = open();
    fs::remove_all(rf().chunks_dir());
    spit(rf().chunks_dir(), "a file in the folder's place");
    const records::State before = s.state;
    auto meeting = s.state.meeting_id;
    auto r = live::live_tick(s, false);
    EXPECT_FALSE(r);
    s.state.meeting_id = meeting;  // the meeting made on the way is the only change
    EXPECT_EQ(s.state, before);
    EXPECT_TRUE(chunk_bodies().empty());
}

TEST_F(LiveStep, OnlyWholeWaitingChunksAreListed) {
    EXPECT_TRUE(live::list_chunk_files(folder).empty());  // no chunks folder yet
    fs::create_directories(rf().chunks_dir());
    for (const char* name : {"000002.json", "000000.json", "000001.rejected", "000003.json.tmp", "000004.JSON"})
        spit(rf().chunks_dir() / name, "{}");
    EXPECT_EQ(live::list_chunk_files(folder),
              (std::vector<fs::path>{rf().chunk_file(0), rf().chunk_file(2)}));
}

// A folder or a broken link with a chunk's name can never be read or sent and would keep the meeting
// from closing for good; such entries are left out and the listing goes on past them.
TEST_F(LiveStep, EntriesThatAreNoFilesAreLeftOutOfTheListing) {
    fs::create_directories(rf().chunks_dir() / "000001.json");
    spit(rf().chunks_dir() / "000001.json" / "inside", "x");
    fs::create_symlink(rf().chunks_dir() / "gone", rf().chunks_dir() / "000002.json");
    for (std::uint32_t seq : {0u, 3u}) spit(rf().chunk_file(seq), "{}");
    EXPECT_EQ(live::list_chunk_files(folder), (std::vector<fs::path>{rf().chunk_file(0), rf().chunk_file(3)}));
}

// A folder of the set-aside name (a chunk refused earlier under the same number by another road,
// or anything else) keeps the chunk from being renamed: it goes, as its audio is transcribed again.
TEST_F(UnrecordedChunk, WhoseSetAsideNameIsTakenIsRemovedNotSent) {
    corvanta::test::LogCapture logs;
    fs::create_directories(rf().chunks_dir() / "000002.rejected" / "inside");
    step_and_expect_each_text_once();
    EXPECT_FALSE(fs::exists(rf().chunk_file(2)));
    const auto warns = logs.texts(log::kLive, spdlog::level::warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_TRUE(warns[0].starts_with("Кусок " + rf().chunk_file(2).string() +
                                     " записан после последнего сохранённого состояния (следующий номер 2) — удалён, "
                                     "отложить не вышло: "))
        << warns[0];
}

// A chunk that can be neither renamed nor removed fails the open, before live.json moves past it;
// the next attempt, once the chunk can go, sends each text once.
TEST_F(UnrecordedChunk, ThatCannotBeSetAsideFailsTheOpenAndLiveJsonKeepsItsNumber) {
    const std::string before = slurp(rf().live_json());
    if (!set_immutable(rf().chunk_file(2), true)) GTEST_SKIP() << "the file system has no immutable flag";
    auto s = live::open_live_session(folder, config, client, scripted.speech());
    set_immutable(rf().chunk_file(2), false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain(), "кусок " + rf().chunk_file(2).string() +
                                     " нельзя ни отложить, ни удалить: Operation not permitted (os error 1)");
    EXPECT_EQ(slurp(rf().live_json()), before);
    EXPECT_TRUE(fs::exists(rf().chunk_file(2)));
    EXPECT_TRUE(server.requests().empty());

    step_and_expect_each_text_once();
}

// Killed after each change the open makes in turn: whatever it left, the next open sends each text
// once. (Set aside after live.json took the raised number, the chunk would go out under it.)
TEST_F(UnrecordedChunk, AnOpenKilledAtAnyPointLeavesNoChunkToSendTwice) {
    const fs::path pristine = root / "pristine";
    fs::copy(folder, pristine, fs::copy_options::recursive);
    int kills = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(std::format("killed after change {}", n));
        fs::remove_all(folder);
        fs::copy(pristine, folder, fs::copy_options::recursive);
        server.clear_requests();
        const ChildRun run = killed_after_change(n, [&] { (void)live::open_live_session(folder, config, client); });
        if (run == ChildRun::Untraceable) GTEST_SKIP() << "no ptrace here";
        if (run == ChildRun::Ended) break;
        ++kills;
        step_and_expect_each_text_once();
    }
    EXPECT_GE(kills, 2) << "the set-aside and the write of live.json";
}

// A live.json that is there but cannot be read is not taken for a missing one: a fresh state would
// make a second meeting and send the whole transcript again. The open fails and leaves it alone.
TEST_F(LiveStep, ALiveJsonThatCannotBeReadFailsTheOpenAndIsKept) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> make;
        std::string cause;
    };
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<Case> cases = {
        {"a link to a folder (EISDIR)", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); },
         "Is a directory (os error 21)"},
        {"a pipe (EINVAL)", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Invalid argument (os error 22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const records::RecordingFolder f = *records::RecordingFolder::create(root / "unreadable", new_uuid_hex());
        c.make(f.live_json());
        auto s = live::open_live_session(f.path(), config, client, scripted.speech());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().chain(), f.live_json().string() + " не читается: " + c.cause);
        EXPECT_EQ(s.error().kind(), ErrorKind::Io);
        std::error_code ec;
        EXPECT_FALSE(fs::is_regular_file(f.live_json(), ec)) << "not replaced by a fresh state";
        EXPECT_FALSE(fs::exists(f.chunks_dir()));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LiveStep, OpeningStartsFreshOrGoesOnFromLiveJson) {
    LiveSession fresh = open();
    EXPECT_EQ(fresh.state, records::State{});
    EXPECT_TRUE(fs::is_directory(rf().chunks_dir()));
    EXPECT_EQ(slurp(rf().live_json()), records::state_to_pretty_json(records::State{}));

    records::State kept;
    kept.meeting_id = "meeting-3";
    kept.offsets = {16'000, 32'000};
    kept.next_seq = 4;
    ASSERT_TRUE(records::write_live_state(folder, kept));
    EXPECT_EQ(open().state, kept);

    spit(rf().live_json(), "{broken");
    EXPECT_EQ(open().state, records::State{});
}

}  // namespace
}  // namespace corvanta::pipeline::test

// Diagnostics: which log records are queued, how batches go out and come back, the device id, the
// log tail of an upload and the crash marker.
#include "diag/diagnostics.h"
#include "core/utf8.h"

#include "core/log.h"
#include "core/thread.h"
#include "records/recording_folder.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"
#include "support/service_stand_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using diag::event_queue;
using test::Reply;
using ::testing::ElementsAre;

// A folder of its own for one test. The process id separates test programs that run in parallel,
// the counter separates several folders within one process. Do not copy it: each copy would delete
// the same folder.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("corvanta-diag-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter()++));
        // A killed run may have left a folder under the same process id; its files must not leak
        // into this test.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a file system error; an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// A missing file reads as an empty string, so tests check existence separately where the
// difference matters.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the old content. The parent folder must exist already, as the stream does not create
// it.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> queued_messages() {
    std::vector<std::string> out;
    for (const auto& e : event_queue().snapshot()) out.push_back(e.message);
    return out;
}

// The event queue is shared by the whole process. It is emptied before a test so that earlier
// records do not count, and afterwards so that none are left to later tests.
struct Queued : ::testing::Test {
    void SetUp() override { event_queue().clear(); }
    void TearDown() override { event_queue().clear(); }
};

// ---- the queue ----

TEST_F(Queued, OnlyWarningsAndErrorsOfOurOwnTargetsAreQueued) {
    // Capturing from trace upwards lets all the records reach the sink, so the refusals below are
    // the sink's own choice and not the logger's level.
    test::LogCapture logs(spdlog::level::trace, {diag::make_diag_sink()});
    // The sender's own warnings are refused although its target is ours; otherwise reporting a
    // failed send would create more events to send. The bare name "corvanta" is no target of ours
    // either.
    struct Case {
        std::string_view target;
        spdlog::level::level_enum level;
        bool queued;
    } cases[] = {
        {log::kApi, spdlog::level::warn, true},
        {log::kApp, spdlog::level::err, true},
        {log::kLive, spdlog::level::critical, true},
        {log::kApp, spdlog::level::info, false},
        {log::kDiag, spdlog::level::debug, false},
        {log::kDiagSender, spdlog::level::debug, false},
        {log::kDiagSender, spdlog::level::warn, false},
        {"other_crate::net", spdlog::level::warn, false},
        {"corvanta", spdlog::level::err, false},
    };
    for (const auto& c : cases) {
        event_queue().clear();
        log::get(c.target)->log(c.level, "строка");
        EXPECT_EQ(event_queue().size(), c.queued ? 1u : 0u) << c.target << " " << static_cast<int>(c.level);
    }
    event_queue().clear();
    log::get(log::kApi)->warn("w");
    log::get(log::kApi)->error("e");
    auto events = event_queue().snapshot();
    ASSERT_EQ(events.size(), 2u);
    // The queue uses its own level names: spdlog by default calls this level "warning".
    EXPECT_EQ(events[0].level, "warn");
    EXPECT_EQ(events[1].level, "error");
    // The time is UTC with an explicit offset; the fraction may be absent or have 3, 6 or 9
    // digits.
    EXPECT_TRUE(std::regex_match(events[0].at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << events[0].at;
}

TEST_F(Queued, NothingIsQueuedWhenTheFilterLetsNothingThrough) {
    test::LogCapture logs(spdlog::level::off, {diag::make_diag_sink()});
    log::get(log::kApi)->error("e");
    EXPECT_EQ(event_queue().size(), 0u);
}

TEST_F(Queued, TheThreeHundredFirstWarningDropsTheOldest) {
    test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
    // Writes w0 to w300, one more than the queue holds, so only w0 is lost.
    for (int i = 0; i < 301; ++i) log::get(log::kApi)->warn("w{}", i);
    auto messages = queued_messages();
    ASSERT_EQ(messages.size(), 300u);
    EXPECT_EQ(messages.front(), "w1");
    EXPECT_EQ(messages.back(), "w300");
}

TEST_F(Queued, LongMessagesKeepTheirFirstTwoThousandCharacters) {
    test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
    std::string cyrillic;
    for (int i = 0; i < 2500; ++i) cyrillic += "ж";
    log::get(log::kApi)->warn("{}", cyrillic);
    auto messages = queued_messages();
    ASSERT_EQ(messages.size(), 1u);
    // substr counts bytes while the limit counts characters: 2,000 letters of two bytes each are
    // 4,000 bytes. The input has 5,000, so a limit applied to bytes would show here.
    EXPECT_EQ(messages[0], cyrillic.substr(0, 4000));
    EXPECT_EQ(diag::first_chars("abc", 2000), "abc");
}

// A truncated but so far valid sequence becomes one replacement character. Bytes that cannot
// belong together are replaced one by one: C0 never starts a character, and A0 may not follow ED,
// so these give two and three replacements.
TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"жук", "жук"},
        {std::string("\xB6") + "ук", "\xEF\xBF\xBDук"},  // second half of "ж" cut off at the start
        {std::string("ok\xD0"), "ok\xEF\xBF\xBD"},      // first half at the end
        {std::string("\xE2\x82"), "\xEF\xBF\xBD"},       // a truncated three-byte sequence is one unit
        {std::string("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {std::string("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
}

// ---- sending ----

struct Sending : Queued {
    // The order of the members matters: the client's initialiser uses server and store, so both
    // come first. Destruction runs backwards, so the fixture lets go of its client before the
    // server stops.
    test::ServiceStandIn server;
    std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
    std::shared_ptr<api::ApiClient> client = api::ApiClient::create(server.base_url(), server.client_config(store));

    // Pushes straight into the queue and bypasses the log sink, so these tests do not depend on
    // its filter.
    void fill(std::string_view prefix, int n) {
        for (int i = 0; i < n; ++i) event_queue().push("warn", std::string(prefix) + std::to_string(i));
    }
};

// The return value is the number of events delivered, so 250 queued events need three calls, and a
// fourth returns 0 without a request.
TEST_F(Sending, BatchesOfAHundredOldestFirst) {
    server.on("POST", "/client/events", Reply::json(200, {{"ok", true}}));
    fill("e", 250);
    EXPECT_EQ(diag::send_events_once(*client, "dev-1234567"), 100u);
    EXPECT_EQ(diag::send_events_once(*client, "dev-1234567"), 100u);
    EXPECT_EQ(diag::send_events_once(*client, "dev-1234567"), 50u);
    EXPECT_EQ(diag::send_events_once(*client, "dev-1234567"), 0u);  // nothing queued: nothing sent
    auto posts = server.requests("POST", "/client/events");
    ASSERT_EQ(posts.size(), 3u);
    const std::size_t sizes[] = {100, 100, 50};
    // Runs on across the batches, so the messages must be e0 to e249 with no gap, repeat or change
    // of order between two posts.
    int next = 0;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        auto body = posts[i].json();
        EXPECT_EQ(body["app_version"], "0.1.0");
        EXPECT_EQ(body["device_id"], "dev-1234567");
        EXPECT_EQ(body["os"], diag::os_name());
        ASSERT_EQ(body["events"].size(), sizes[i]);
        for (const auto& e : body["events"]) {
            EXPECT_EQ(e["message"], "e" + std::to_string(next++));
            EXPECT_EQ(e["level"], "warn");
        }
    }
    // Looks at the raw text, since parsed JSON would hide the order of the keys.
    EXPECT_TRUE(posts[0].body.starts_with(R"({"app_version":"0.1.0","device_id":"dev-1234567","events":[{"at":")"));
}

// With 100 events out and 250 arriving meanwhile, the 300 places leave room for 50 of the batch.
// Those are its newest, old50 to old99, and they go in front so that the queue stays in order of
// age; old0 to old49 are dropped.
TEST_F(Sending, AFailedSendPutsTheNewestOfTheBatchBackAheadOfNewArrivals) {
    test::LogCapture logs(spdlog::level::trace, {diag::make_diag_sink()});
    fill("old", 100);
    // The handler fills the queue before it answers, so the queue must accept pushes while a
    // request is under way.
    server.on("POST", "/client/events", [this](const test::RecordedRequest&) {
        fill("new", 250);  // arrives while the batch is out
        return Reply::json(500, {});
    });
    EXPECT_EQ(diag::send_events_once(*client, "dev-1234567"), 0u);
    auto messages = queued_messages();
    ASSERT_EQ(messages.size(), 300u);
    EXPECT_EQ(messages[0], "old50");
    EXPECT_EQ(messages[49], "old99");
    EXPECT_EQ(messages[50], "new0");
    EXPECT_EQ(messages[299], "new249");
    // The failure is logged once, at debug level and under the sender's target, which keeps it out
    // of the queue that was just refilled.
    auto debug = logs.texts(log::kDiagSender, spdlog::level::debug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_TRUE(debug[0].starts_with("ошибки не отправлены (повторю): HTTP status server error (500")) << debug[0];
}

TEST_F(Sending, AFailedSendWithRoomLosesNothing) {
    fill("e", 10);
    // The status alone does not decide: 204 is a success code, but without the JSON answer the
    // batch counts as undelivered and goes back in its old order.
    server.on("POST", "/client/events", Reply::status_only(204));  // no JSON body: a failure
    EXPECT_EQ(diag::send_events_once(*client, "d-12345678"), 0u);
    EXPECT_EQ(queued_messages(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
}

// ---- device id ----

TEST(DeviceId, KeptWhenLongEnoughElseReplaced) {
    TempDir dir;
    const fs::path file = dir.path / "corvanta-ai" / "device_id";
    // 32 lower-case hex digits, without the dashes of the usual UUID spelling.
    const std::regex uuid_hex("[0-9a-f]{32}");

    const std::string made = diag::load_device_id(file);  // missing: made, folder created
    EXPECT_TRUE(std::regex_match(made, uuid_hex)) << made;
    EXPECT_EQ(read_file(file), made);
    // A second load must return the stored id, or one device would look like many.
    EXPECT_EQ(diag::load_device_id(file), made);

    // Three characters are too few: a new id is made and also written over the old one.
    write_file(file, "abc");
    const std::string replaced = diag::load_device_id(file);
    EXPECT_TRUE(std::regex_match(replaced, uuid_hex));
    EXPECT_EQ(read_file(file), replaced);

    // White space around a stored id is ignored, as an editor may add a line end. Eight characters
    // remain in the second case and are enough.
    write_file(file, "0123456789abcdef0123456789abcdef\r\n");
    EXPECT_EQ(diag::load_device_id(file), "0123456789abcdef0123456789abcdef");
    write_file(file, "  12345678 ");
    EXPECT_EQ(diag::load_device_id(file), "12345678");

    // A folder that cannot be made still gives an id (a new one each time).
    write_file(dir.path / "blocker", "");
    // "blocker" is a regular file, so no folder can be made in its place. Unlike missing
    // permissions, this also holds when the tests run as root.
    const fs::path unwritable = dir.path / "blocker" / "device_id";
    const std::string a = diag::load_device_id(unwritable);
    EXPECT_TRUE(std::regex_match(a, uuid_hex));
    EXPECT_NE(diag::load_device_id(unwritable), a);
}

// ---- log upload ----

TEST(LogTail, OldLogOnlyFillsUpAShortCurrentLog) {
    // At most the last 2,000,000 bytes of the current log are taken. The old log adds up to
    // 1,000,000 bytes in front when the current one is short: 500,000 bytes count as short,
    // 1,500,000 do not.
    struct Case {
        const char* name;
        std::size_t app, old;  // sizes; 0 = no file
        std::size_t want_old, want_app;
    } cases[] = {
        {"long current log", 1'500'000, 3'000'000, 0, 1'500'000},
        {"short current log", 500'000, 3'000'000, 1'000'000, 500'000},
        {"short both", 500'000, 200'000, 200'000, 500'000},
        {"current over the tail", 2'500'000, 3'000'000, 0, 2'000'000},
        {"no current log", 0, 1'200'000, 1'000'000, 0},
        {"none at all", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Each file starts with a marker byte, so a cut tail shows by its missing first byte.
        if (c.app) write_file(dir.path / "app.log", "A" + std::string(c.app - 1, 'a'));
        if (c.old) write_file(dir.path / "app.old.log", "O" + std::string(c.old - 1, 'o'));
        const std::string text = diag::assemble_log_tail(dir.path);
        // Stops here on a wrong size, since the checks below index into the text.
        ASSERT_EQ(text.size(), c.want_old + c.want_app) << c.name;
        EXPECT_EQ(std::count(text.begin(), text.end(), 'o') + std::count(text.begin(), text.end(), 'O'),
                  static_cast<std::ptrdiff_t>(c.want_old))
            << c.name;
        if (c.want_old) {
            // The first byte is the marker 'O' only if the old log was taken whole: true for
            // 200,000 of 200,000 bytes, false for 1,000,000 of 3,000,000.
            EXPECT_EQ(text[0] == 'O', c.want_old == c.old) << c.name;
        }
        if (c.want_app) {
            // The current log begins right after the old part, so its marker is looked for at
            // offset want_old. That also proves the order, old before current.
            EXPECT_EQ(text[c.want_old] == 'A', c.want_app == c.app) << c.name;
        }
    }
}

TEST(LogTail, AnUnreadableCurrentLogCountsAsEmpty) {
    TempDir dir;
    // A folder opens like a file on some systems and claims a huge length, yet reads nothing.
    std::filesystem::create_directories(dir.path / "app.log" / "inside");
    // 1,200,000 bytes in all, so the last 1,000,000 start well after the marker and consist of 'o'
    // alone. Any length claimed by the folder must neither add bytes nor push out the old log.
    write_file(dir.path / "app.old.log", "O" + std::string(1'199'999, 'o'));
    const std::string text = diag::assemble_log_tail(dir.path);
    EXPECT_EQ(text, std::string(1'000'000, 'o'));
}

TEST(LogTail, ACharacterCutAtTheStartBecomesAReplacement) {
    TempDir dir;
    std::string cyr;
    for (int i = 0; i < 600'000; ++i) cyr += "ж";
    // The file has 1,200,001 bytes, so its tail starts at byte 200,001, the second half of a
    // two-byte letter.
    write_file(dir.path / "app.old.log", cyr + "x");  // an odd length: the last 1,000,000 bytes start mid-character
    write_file(dir.path / "app.log", "ok");
    const std::string text = diag::assemble_log_tail(dir.path);
    EXPECT_TRUE(text.starts_with("\xEF\xBF\xBDж")) << text.substr(0, 8);
    EXPECT_TRUE(text.ends_with("жxok"));
}

TEST(LogUpload, ReportNumberAndBody) {
    test::ServiceStandIn server;
    auto store = std::make_shared<test::MemorySecretStore>();
    api::ApiClient client(server.base_url(), server.client_config(store));
    TempDir dir;
    write_file(dir.path / "app.log", "строка журнала\n");

    struct Case {
        const char* name;
        Reply reply;
        std::int64_t want;
    } cases[] = {
        {"id", Reply::json(200, {{"id", 12}}), 12},
        {"text id", Reply::json(200, {{"id", "12"}}), 0},
        {"no id", Reply::json(200, {{"ok", true}}), 0},
        {"fraction", Reply::json(200, {{"id", 2.5}}), 0},
        {"too large", Reply::text(200, R"({"id":9223372036854775808})", "application/json"), 0},
        {"largest", Reply::text(200, R"({"id":9223372036854775807})", "application/json"), 9223372036854775807},
        {"negative", Reply::json(200, {{"id", -3}}), -3},
        {"not an object", Reply::json(200, nlohmann::json::array({12})), 0},
    };
    for (auto& c : cases) {
        server.on("POST", "/client/logs", c.reply);
        auto r = diag::upload_log(client, "заметка", dir.path, "device-12345");
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
        EXPECT_EQ(*r, c.want) << c.name;
    }
    auto body = server.requests("POST", "/client/logs").at(0).json();
    EXPECT_EQ(body, nlohmann::json({{"app_version", "0.1.0"},
                                    {"device_id", "device-12345"},
                                    {"log", "строка журнала\n"},
                                    {"note", "заметка"},
                                    {"os", diag::os_name()}}));

    // The note is limited by characters as well: 2,000 two-byte letters of the 2,100 are 4,000
    // bytes.
    std::string long_note;
    for (int i = 0; i < 2100; ++i) long_note += "я";
    ASSERT_TRUE(diag::upload_log(client, long_note, dir.path, "device-12345"));
    EXPECT_EQ(server.requests("POST", "/client/logs").back().json()["note"], long_note.substr(0, 4000));

    // Forgets the earlier uploads, so the count below covers the failing one alone.
    server.clear_requests();
    server.on("POST", "/client/logs", Reply::json(500, {}));
    auto failed = diag::upload_log(client, "n", dir.path, "device-12345");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 500);
    EXPECT_EQ(server.count("POST", "/client/logs"), 1u);  // never resent

    server.clear_requests();
    // With no log folder the upload fails before it contacts the service.
    auto no_folder = diag::upload_log(client, "n", std::nullopt, "device-12345");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().chain(), "нет папки журнала");
    EXPECT_TRUE(server.requests().empty());
}

// ---- crash marker and internal failures ----

constexpr const char* kCrashWarning =
    "Прошлый запуск завершился неожиданно (вылет, принудительное закрытие или выключение компьютера без выхода)";

TEST_F(Queued, CrashMarkerOfAKilledProcessIsReportedAtTheNextStart) {
    TempDir dir;
    const fs::path marker = dir.path / "corvanta-ai" / "running";

    // A real process has to die here: SIGKILL cannot be caught, so no exit code of the child gets
    // a chance to remove the marker.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        diag::start_diagnostics(marker);
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    // Waits for the child to be gone; its end also releases any file lock it held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the signal ended the child and not the _exit after it.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(marker));
    // A known content, so that the check below can tell a rewritten marker from one left alone.
    write_file(marker, "old");

    {
        test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
        diag::start_diagnostics(marker);
        EXPECT_THAT(logs.texts(log::kDiag, spdlog::level::warn), ElementsAre(kCrashWarning));
        ASSERT_EQ(event_queue().size(), 1u);
        EXPECT_EQ(event_queue().snapshot()[0].message, kCrashWarning);
        EXPECT_NE(read_file(marker), "old");  // rewritten with this start's time
        EXPECT_TRUE(read_file(marker).ends_with("+00:00"));
    }
    // The counterpart of the crash: after a clean exit the marker is gone, and the next start has
    // nothing to warn about.
    diag::mark_clean_exit(marker);
    EXPECT_FALSE(fs::exists(marker));
    {
        test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
        diag::start_diagnostics(marker);
        EXPECT_TRUE(logs.texts(log::kDiag, spdlog::level::warn).empty());
    }
    diag::mark_clean_exit(marker);
    diag::mark_clean_exit(marker);  // nothing to delete: quiet
}

// Whether a descriptor of its own could lock the file at `marker` now (the test plays the other copy).
bool lockable_by_another(const fs::path& marker) {
    // A flock belongs to the open file, not to the process, so a second open in this process is
    // refused just as another program's would be. A missing file also gives false; callers
    // therefore check separately that the marker exists. A lock that is obtained goes away again
    // with the close.
    const int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

// A start as the program makes it: the claim first, then the report when the start goes on.
TEST_F(Queued, OnlyAMarkerThatNoLiveCopyHoldsIsACrash) {
    // What decides is the lock first, then the content. A locked marker belongs to a running copy;
    // an unlocked one with a time in it was left by a crash; an unlocked empty one is a start that
    // had not got further, and gives no warning. A case with held set needs left as well, since
    // the lock is taken on an existing file.
    struct Case {
        std::string_view name;
        std::optional<std::string> left;  // the marker's content before the start; none: no marker
        bool held;                        // a live copy holds its lock
        diag::MarkerClaim want;
        bool want_warning;
    };
    const Case cases[] = {
        {"no marker", std::nullopt, false, diag::MarkerClaim::Held, false},
        {"left by a run that crashed", "2027-01-03T10:00:00+00:00", false, diag::MarkerClaim::Held, true},
        {"held by a live copy", "2027-01-03T10:00:00+00:00", true, diag::MarkerClaim::HeldByCopy, false},
        {"made a moment ago by a start that has not locked it yet", "", false, diag::MarkerClaim::Held, false},
    };
    for (const auto& c : cases) {
        event_queue().clear();
        TempDir dir;
        const fs::path marker = dir.path / "corvanta-ai" / "running";
        int copy = -1;
        if (c.left) {
            fs::create_directories(marker.parent_path());
            write_file(marker, *c.left);
        }
        if (c.held) {
            // Kept open until the end of the case, because closing the descriptor would give up
            // the lock.
            copy = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(::flock(copy, LOCK_EX | LOCK_NB), 0) << c.name;
        }
        test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
        const diag::MarkerClaim claim = diag::claim_crash_marker(marker);
        EXPECT_EQ(claim, c.want) << c.name;
        // Called without a path: it continues with the marker claimed above. A start that found a
        // live copy does not get this far.
        if (claim != diag::MarkerClaim::HeldByCopy) diag::start_diagnostics();
        EXPECT_EQ(logs.texts(log::kDiag, spdlog::level::warn).size(), c.want_warning ? 1u : 0u) << c.name;
        if (c.held) {
            // Nothing of the live copy's is touched, also not by the quit of the start that found it.
            diag::mark_clean_exit();
            // The time written by the live copy must survive both the failed claim and the clean
            // exit of the second start.
            EXPECT_EQ(read_file(marker), *c.left) << c.name;
            EXPECT_TRUE(event_queue().snapshot().empty()) << c.name;
            ::close(copy);
            continue;
        }
        // Held for the whole run: a later start sees a live copy, not a crash.
        EXPECT_TRUE(read_file(marker).ends_with("+00:00")) << c.name;
        // The lock must last beyond start_diagnostics, otherwise a second start would take this
        // running copy for a crash.
        EXPECT_FALSE(lockable_by_another(marker)) << c.name;
        diag::mark_clean_exit();
        EXPECT_FALSE(fs::exists(marker)) << c.name;
    }
}

// A copy that quits removes its marker while a start may hold it open: the start holds the marker
// that is at the path afterwards, not the removed file, which would keep out nobody.
TEST_F(Queued, AMarkerRemovedDuringItsClaimIsClaimedAfresh) {
    TempDir dir;
    // Static because the replacement lock call is a plain function pointer, which cannot capture
    // local variables.
    static fs::path removed;
    removed = dir.path / "running";
    write_file(removed, "2027-01-03T10:00:00+00:00");
    auto previous = records::replace_lock_call(+[](int fd, int operation) {
        if (!removed.empty()) {
            ::unlink(removed.c_str());  // the quitting copy, right between the start's open and its lock
            // Acts once only: the claim has to open and lock a second time, and that attempt must
            // find its new file still in place.
            removed.clear();
        }
        return ::flock(fd, operation);
    });
    const fs::path marker = dir.path / "running";
    test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
    EXPECT_EQ(diag::claim_crash_marker(marker), diag::MarkerClaim::Held);
    // The replacement applies to the whole process, so it is undone before anything else takes a
    // lock.
    records::replace_lock_call(previous);
    diag::start_diagnostics();
    ASSERT_TRUE(fs::exists(marker));
    // Opens the path anew and so tests the file that is there now. A lock held on the removed file
    // would leave this one free.
    EXPECT_FALSE(lockable_by_another(marker));
    // The removed marker held a time, so a start that judged by the content of its first open
    // would warn here.
    EXPECT_TRUE(logs.texts(log::kDiag, spdlog::level::warn).empty()) << "a clean quit is no crash";
    diag::mark_clean_exit();
}

// Where the file system has no flock the copies cannot see each other: each runs as before locks, the
// marker of a running one counts as a crash, as it did, and the log says why, once per start.
TEST_F(Queued, WhereTheFileSystemRefusesTheLockCopiesRunAsBefore) {
    // The different errors by which a system may refuse flock altogether; they must not be taken
    // for a lock held by another copy.
    for (int err : {ENOLCK, EBADF, EOPNOTSUPP, ENOSYS}) {
        TempDir dir;
        const fs::path marker = dir.path / "running";
        static int refusal;
        // Assigned on each pass, since a static is initialised only once.
        refusal = err;
        auto previous = records::replace_lock_call(+[](int, int) {
            errno = refusal;
            return -1;
        });
        // Two starts with no clean exit between them: the first finds no marker and reports no
        // crash, the second finds the first one's marker and, without a lock to ask, has to count
        // it as a crash.
        for (int start = 0; start < 2; ++start) {
            event_queue().clear();
            test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
            ASSERT_EQ(diag::claim_crash_marker(marker), diag::MarkerClaim::Unlockable) << err;
            diag::start_diagnostics();
            const auto warnings = logs.texts(log::kDiag, spdlog::level::warn);
            // Counted separately, because the second start gives both warnings and each must
            // appear exactly once.
            std::size_t refusals = 0, crashes = 0;
            for (const auto& w : warnings) {
                if (w.starts_with("Метку запуска " + marker.string() + " не заблокировать")) ++refusals;
                if (w == kCrashWarning) ++crashes;
            }
            EXPECT_EQ(refusals, 1u) << err << " start " << start;
            EXPECT_EQ(crashes, start == 0 ? 0u : 1u) << err << " start " << start;
            EXPECT_TRUE(read_file(marker).ends_with("+00:00")) << err;
        }
        records::replace_lock_call(previous);
        diag::mark_clean_exit();
        EXPECT_FALSE(fs::exists(marker)) << err;
    }
}

TEST_F(Queued, AFailingWorkerThreadIsLoggedAndQueuedAsAnError) {
    test::LogCapture logs(spdlog::level::info, {diag::make_diag_sink()});
    // join() returns only after the thread has ended, so its log record is complete when it is
    // checked. An exception that left the thread itself would end the whole program; here it
    // becomes a record that names the task.
    spawn_joinable("worker", [] { throw std::runtime_error("сбой"); }).join();
    EXPECT_THAT(logs.texts(log::kDiag, spdlog::level::err), ElementsAre("Внутренняя ошибка (паника) в worker: сбой"));

    // The expected text is built from this same location, so the test does not depend on its own
    // line number.
    const auto here = std::source_location::current();
    diag::panic_hook(here, "деление на ноль");
    const std::string want = std::string("Внутренняя ошибка (паника) в ") + here.file_name() + ":" +
                             std::to_string(here.line()) + ": деление на ноль";
    EXPECT_THAT(logs.texts(log::kDiag, spdlog::level::err),
                ElementsAre("Внутренняя ошибка (паника) в worker: сбой", want));

    auto events = event_queue().snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[1].message, want);
}

// By gtest convention, suites whose names end in DeathTest run before the others, while the
// process has few threads.
TEST(PanicHookDeathTest, AnUncaughtFailureIsLoggedBeforeTheProcessEnds) {
    TempDir dir;
    const fs::path marker = dir.path / "running";
    // The block runs in a child process, and the pattern is matched against what that child writes
    // to stderr; the marker and the failure stay out of the test process.
    EXPECT_DEATH(
        {
            diag::start_diagnostics(marker);
            try {
                throw std::runtime_error("oops-uncaught");
            } catch (...) {
                // Called inside the handler, where the exception is still the current one, so its
                // text can be put in the log.
                std::terminate();
            }
        },
        "паника.*oops-uncaught");
}

}  // namespace
}  // namespace corvanta

// Meeting, topic, task and chat commands against the service stand-in: the request each one sends
// (method, path, query, body) and its answer, while idle and while a recording runs.

#include "main/meeting_commands.h"
#include "records/folder_records.h"
#include "shell_fixture.h"

namespace corvanta::shell::testing {
namespace {

using json = nlohmann::json;

// Where the recording stands when a command runs.
enum class Live {
    // No recording at all; put_live stops before it makes a folder.
    Idle,
    NoLiveFile,   // recording, live.json not written yet
    NoMeetingId,  // recording, live.json without a meeting id
    MeetingId,    // recording, live.json with the meeting id "live-7"
};

struct Sent {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
};

// put_live sets the stage before a command runs and sent() reads back what the command asked of
// the service, so the tests need no real recorder.
class MeetingCommandsTest : public ShellTest {
protected:
    MeetingCommandsTest() {
        sign_in();
        make_state();
    }

    // Goes back to idle first, then prepares the folder and live.json, and only then reports a
    // recording, so the state never points at a folder that is not ready. Each recording gets a
    // new folder (rec-1, rec-2 and so on); otherwise a live.json from an earlier row could lend
    // its meeting id to a row that expects none.
    void put_live(Live live) {
        set_rec_state(*app, *state, RecState::idle());
        if (live == Live::Idle) return;
        const fs::path folder = recordings() / ("rec-" + std::to_string(++recording_));
        fs::create_directories(folder);
        if (live != Live::NoLiveFile) {
            // A fresh state has no meeting id, and for NoMeetingId it is written just like that.
            records::State s;
            if (live == Live::MeetingId) s.meeting_id = "live-7";
            // A failed ASSERT returns only from this function, which has to be void for that; the
            // calling test would carry on.
            ASSERT_TRUE(records::write_live_state(folder, s));
        }
        set_rec_state(*app, *state, RecState::recording(folder, MonoTime{}, true, true));
    }

    // The requests of the command itself (a token refresh before it is not one of them).
    std::vector<Sent> sent() const {
        std::vector<Sent> out;
        for (const auto& r : server.requests())
            if (r.path != "/auth/refresh") out.push_back({r.method, r.path, r.query, r.body});
        return out;
    }

    int recording_ = 0;
};

// Answers as the page gets them are ASCII-only; compared as JSON with their key order.
std::string norm(const std::string& text) { return nlohmann::ordered_json::parse(text).dump(); }

// Repeats whole pieces, so letters of several bytes stay intact: 150 times ж is 150 characters but
// 300 bytes in UTF-8.
std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

TEST_F(MeetingCommandsTest, RequestsAndAnswers) {
    // The row that uses this puts two spaces on each side. Trimming comes before cutting, so
    // exactly 100 letters remain; cutting first would spend two of the 100 places on spaces.
    const std::string zhe150 = repeat("ж", 150);
    const std::string detail = R"({"id":"meeting-1","result":{"action_items":[],"title":"Встреча"},"status":"done","title":"Встреча"})";
    const json mapping_cut = {{"mapping", {{"Спикер 1", repeat("ж", 100)}}}};
    // The list bound is held between 1 and 100: 0 goes out as 1, 100 stays, 250 and 4294967295
    // both go out as 100. An id is escaped as a whole, so ../me?x=1 is sent as ..%2Fme%3Fx%3D1 and
    // its slash and question mark cannot lead the request to another path.
    struct Case {
        const char* what;
        // Decides the outcome for commands that fall back on the live meeting. set_topic without
        // meetingId goes to live-7, but a given m-2 wins over it. With no live id, set_topic and
        // unlink_previous answer an error, while followups answers an empty list of its own.
        Live live;
        const char* command;
        // For set_topic the keys are ranked: a given seriesId wins over newName even when it is an
        // empty string, and null counts as absent. With neither, the body is an empty object.
        json args;
        std::optional<Sent> want_sent;  // none: nothing reaches the stand-in
        bool ok;
        std::string answer;  // JSON text
    } cases[] = {
        // the list bound
        {"limit 0 asks for 1", Live::Idle, "meetings_list", {{"limit", 0}}, Sent{"GET", "/meetings", "limit=1", ""}, true, "[]"},
        {"limit 100", Live::Idle, "meetings_list", {{"limit", 100}}, Sent{"GET", "/meetings", "limit=100", ""}, true, "[]"},
        {"limit 250 asks for 100", Live::Idle, "meetings_list", {{"limit", 250}}, Sent{"GET", "/meetings", "limit=100", ""}, true, "[]"},
        {"largest limit", Live::Idle, "meetings_list", {{"limit", 4294967295u}}, Sent{"GET", "/meetings", "limit=100", ""}, true, "[]"},
        {"recent asks for 8", Live::MeetingId, "recent_meetings", json::object(), Sent{"GET", "/meetings", "limit=8", ""}, true, "[]"},
        // ids from the page are one path segment
        {"detail", Live::Idle, "meeting_detail", {{"id", "m-1"}}, Sent{"GET", "/meetings/m-1", "", ""}, true, detail},
        {"detail of an id with a slash and a query", Live::Idle, "meeting_detail", {{"id", "../me?x=1"}},
         Sent{"GET", "/meetings/..%2Fme%3Fx%3D1", "", ""}, true, detail},
        {"transcript page", Live::Idle, "meeting_transcript", {{"id", "m 1"}, {"offset", 300}},
         Sent{"GET", "/meetings/m%201/transcript", "offset=300&limit=150", ""}, true, R"({"segments":[],"total":0})"},
        {"transcript largest offset", Live::Idle, "meeting_transcript", {{"id", "m-1"}, {"offset", 4294967295u}},
         Sent{"GET", "/meetings/m-1/transcript", "offset=4294967295&limit=150", ""}, true, R"({"segments":[],"total":0})"},
        // the new speaker name
        {"rename trims Unicode white space", Live::Idle, "rename_speaker",
         {{"id", "m-1"}, {"from", " Спикер 1 "}, {"to", "\u3000 Борис\t\u00a0"}},
         Sent{"PATCH", "/meetings/m-1/speakers", "", R"({"mapping":{" Спикер 1 ":"Борис"}})"}, true, R"({"ok":true})"},
        {"rename cuts 150 characters to 100", Live::Idle, "rename_speaker",
         {{"id", "m-1"}, {"from", "Спикер 1"}, {"to", "  " + zhe150 + "  "}},
         Sent{"PATCH", "/meetings/m-1/speakers", "", mapping_cut.dump()}, true, R"({"ok":true})"},
        {"rename to spaces only", Live::Idle, "rename_speaker", {{"id", "m-1"}, {"from", "a"}, {"to", " \u2003\n "}},
         std::nullopt, false, R"("пустое имя")"},
        {"rename to nothing", Live::Idle, "rename_speaker", {{"id", "m-1"}, {"from", ""}, {"to", ""}}, std::nullopt,
         false, R"("пустое имя")"},
        // set_topic: which meeting, which body
        {"topic chosen wins over a new name", Live::MeetingId, "set_topic",
         {{"seriesId", "s-9"}, {"newName", "Новая"}, {"meetingId", "m-2"}},
         Sent{"POST", "/meetings/m-2/series", "", R"({"series_id":"s-9"})"}, true, "null"},
        {"new topic named", Live::Idle, "set_topic", {{"newName", "Новая"}, {"meetingId", "m-2"}},
         Sent{"POST", "/meetings/m-2/series", "", R"({"new_name":"Новая"})"}, true, "null"},
        {"empty topic id counts", Live::Idle, "set_topic", {{"seriesId", ""}, {"newName", "x"}, {"meetingId", "m-2"}},
         Sent{"POST", "/meetings/m-2/series", "", R"({"series_id":""})"}, true, "null"},
        {"neither: empty object", Live::Idle, "set_topic", {{"seriesId", nullptr}, {"meetingId", "m-2"}},
         Sent{"POST", "/meetings/m-2/series", "", "{}"}, true, "null"},
        {"the meeting being recorded", Live::MeetingId, "set_topic", {{"seriesId", "s-1"}},
         Sent{"POST", "/meetings/live-7/series", "", R"({"series_id":"s-1"})"}, true, "null"},
        {"topic while idle", Live::Idle, "set_topic", {{"seriesId", "s-1"}, {"meetingId", nullptr}}, std::nullopt,
         false, R"("запись не идёт")"},
        {"topic before live.json", Live::NoLiveFile, "set_topic", {{"seriesId", "s-1"}}, std::nullopt, false,
         R"("запись не идёт")"},
        {"topic before the meeting id", Live::NoMeetingId, "set_topic", {{"seriesId", "s-1"}}, std::nullopt, false,
         R"("запись не идёт")"},
        // followups: a local answer until the recording has its meeting
        {"followups idle", Live::Idle, "followups", json::object(), std::nullopt, true, R"({"items":[],"previous":null})"},
        {"followups before live.json", Live::NoLiveFile, "followups", json::object(), std::nullopt, true,
         R"({"items":[],"previous":null})"},
        {"followups before the meeting id", Live::NoMeetingId, "followups", json::object(), std::nullopt, true,
         R"({"items":[],"previous":null})"},
        {"followups of the live meeting", Live::MeetingId, "followups", json::object(),
         Sent{"GET", "/meetings/live-7/followups", "", ""}, true, "[]"},
        // unlink_previous
        {"unlink idle", Live::Idle, "unlink_previous", json::object(), std::nullopt, false, R"("запись не идёт")"},
        {"unlink before the meeting id", Live::NoMeetingId, "unlink_previous", json::object(), std::nullopt, false,
         R"("запись не идёт")"},
        {"unlink the live meeting", Live::MeetingId, "unlink_previous", json::object(),
         Sent{"POST", "/meetings/live-7/link", "", R"({"previous_id":null})"}, true, "null"},
        // sharing and chats
        {"share in the given order", Live::Idle, "share_meeting", {{"id", "m-1"}, {"chatIds", {3, -1, 2}}},
         Sent{"POST", "/meetings/m-1/share", "", R"({"chat_ids":[3,-1,2]})"}, true, R"({"shared":[]})"},
        {"share to no chat", Live::Idle, "share_meeting", {{"id", "m-1"}, {"chatIds", json::array()}},
         Sent{"POST", "/meetings/m-1/share", "", R"({"chat_ids":[]})"}, true, R"({"shared":[]})"},
        {"chat keywords", Live::Idle, "update_chat", {{"id", -1001234567890}, {"autoKeywords", "*"}},
         Sent{"PATCH", "/me/chats/-1001234567890", "", R"({"auto_keywords":"*"})"}, true, "null"},
        {"chat removed", Live::Idle, "remove_chat", {{"id", 42}}, Sent{"DELETE", "/me/chats/42", "", ""}, true, "null"},
        {"chats", Live::Idle, "chats", json::object(), Sent{"GET", "/me/chats", "", ""}, true, "[]"},
        {"topics", Live::Idle, "topics", json::object(), Sent{"GET", "/series", "", ""}, true, "[]"},
        {"all tasks", Live::Idle, "all_tasks", json::object(), Sent{"GET", "/meetings/tasks", "", ""}, true, "[]"},
    };
    for (const Case& c : cases) {
        put_live(c.live);
        // Cleared after the stage is set and right before the call, so sent() holds the requests
        // of this row alone.
        server.clear_requests();
        Got a = call(c.command, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.what << ": " << a.text;
        // Parsing both sides makes an escaped letter equal to the same letter written out, while a
        // different key order still fails.
        EXPECT_EQ(norm(a.text), norm(c.answer)) << c.what;
        const auto got = sent();
        if (!c.want_sent) {
            EXPECT_TRUE(got.empty()) << c.what << ": " << got.size() << " requests";
            // There is no expected request to compare with, and want_sent must not be dereferenced
            // when empty.
            continue;
        }
        // Stops the test on any other count, since got[0] is read next. It also catches a request
        // that was sent twice.
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].method, c.want_sent->method) << c.what;
        EXPECT_EQ(got[0].path, c.want_sent->path) << c.what;
        EXPECT_EQ(got[0].query, c.want_sent->query) << c.what;
        EXPECT_EQ(got[0].body, c.want_sent->body) << c.what;
    }
}

// Every command that calls the service, with a route to script.
struct Road {
    const char* command;
    json args;
    const char* method;
    const char* route;  // as scripted on the stand-in
    // Becomes part of the expected error text, so it must match character for character, down to
    // the order of the query parameters.
    const char* url;    // path and query the client asks for
};
// followups and unlink_previous take no id, so their urls carry live-7 and the tests using this
// table must first put the recording at MeetingId. The limits 8 and 150 come from the commands
// themselves and not from the arguments. The arguments of every row are valid, so each call gets
// as far as its request.
const Road kRoads[] = {
    {"meetings_list", {{"limit", 5}}, "GET", "/meetings", "/meetings?limit=5"},
    {"recent_meetings", json::object(), "GET", "/meetings", "/meetings?limit=8"},
    {"meeting_detail", {{"id", "m-1"}}, "GET", "/meetings/*", "/meetings/m-1"},
    {"meeting_transcript", {{"id", "m-1"}, {"offset", 0}}, "GET", "/meetings/*/transcript",
     "/meetings/m-1/transcript?offset=0&limit=150"},
    {"rename_speaker", {{"id", "m-1"}, {"from", "a"}, {"to", "b"}}, "PATCH", "/meetings/*/speakers",
     "/meetings/m-1/speakers"},
    {"set_topic", {{"meetingId", "m-1"}}, "POST", "/meetings/*/series", "/meetings/m-1/series"},
    {"followups", json::object(), "GET", "/meetings/*/followups", "/meetings/live-7/followups"},
    {"unlink_previous", json::object(), "POST", "/meetings/*/link", "/meetings/live-7/link"},
    {"share_meeting", {{"id", "m-1"}, {"chatIds", {1}}}, "POST", "/meetings/*/share", "/meetings/m-1/share"},
    {"update_chat", {{"id", 7}, {"autoKeywords", "план"}}, "PATCH", "/me/chats/*", "/me/chats/7"},
    {"topics", json::object(), "GET", "/series", "/series"},
    {"all_tasks", json::object(), "GET", "/meetings/tasks", "/meetings/tasks"},
};

TEST_F(MeetingCommandsTest, ReplyWithoutContentAnswersNull) {
    put_live(Live::MeetingId);
    for (const Road& r : kRoads) {
        server.on(r.method, r.route, test::Reply::status_only(204));
        Got a = call(r.command, r.args);
        EXPECT_TRUE(a.ok) << r.command << ": " << a.text;
        EXPECT_EQ(a.text, "null") << r.command;
    }
}

TEST_F(MeetingCommandsTest, FailingServiceAnswersTheErrorChain) {
    put_live(Live::MeetingId);
    for (const Road& r : kRoads) server.on(r.method, r.route, test::Reply::json(503, {{"detail", "down"}}));
    for (const Road& r : kRoads) {
        Got a = call(r.command, r.args);
        EXPECT_FALSE(a.ok) << r.command;
        // The whole text is compared, so the "down" from the reply's body must not appear in it:
        // only the status, its reason and the full URL do.
        EXPECT_EQ(str_of(a), std::format("HTTP status server error (503 Service Unavailable) for url ({}{})",
                                         server.base_url(), r.url))
            << r.command;
    }
    // Not reachable at all: the transport error with its causes, nothing in front.
    api->set_base_url(test::ServiceStandIn::closed_url());
    for (const Road& r : kRoads) {
        Got a = call(r.command, r.args);
        EXPECT_FALSE(a.ok) << r.command;
        // Only the beginning is fixed, up to the colon and the space. The causes after it depend
        // on the transport, so they are shown on failure but not compared.
        EXPECT_TRUE(str_of(a).starts_with("error sending request for url (" + test::ServiceStandIn::closed_url() + r.url +
                                          "): "))
            << r.command << ": " << str_of(a);
    }
}

TEST_F(MeetingCommandsTest, LiveMeetingIdFollowsTheRecordingsLiveFile) {
    // Nothing has been recorded yet, so there is no folder to look in.
    EXPECT_EQ(state->live_meeting_id(), std::nullopt);
    put_live(Live::NoLiveFile);
    EXPECT_EQ(state->live_meeting_id(), std::nullopt);
    // The folder put_live made, taken from the state itself, so the test writes live.json exactly
    // where the state will look for it.
    const fs::path folder = state->rec_state().folder;
    // Text that does not parse counts as having no id yet and is not an error. The temporary
    // stream closes at the end of this statement, so the broken text is on disk before the next
    // call reads it.
    std::ofstream(folder / "live.json") << "{ broken";
    EXPECT_EQ(state->live_meeting_id(), std::nullopt);
    records::State s;
    s.meeting_id = "srv-1";
    ASSERT_TRUE(records::write_live_state(folder, s));
    // Only the file changed, not the recording state, so the id must be read afresh and not
    // remembered from the failed attempt.
    EXPECT_EQ(state->live_meeting_id(), "srv-1");
    // Once the recording stops, its meeting is no longer the live one.
    set_rec_state(*app, *state, RecState::processing());
    // live.json with srv-1 still lies in its folder; the change of state alone is enough to hide
    // the id.
    EXPECT_EQ(state->live_meeting_id(), std::nullopt);
}

// The bound is 100 characters, not bytes. 99 letters a and ё make 100 characters in 101 bytes and
// are kept whole, while the ж after them is dropped; the emoji takes four bytes and still counts
// as one. White space beyond ASCII, such as U+2028, U+205F and U+3000, is trimmed too. A name of
// nothing but white space becomes empty, which rename_speaker refuses before sending anything.
TEST(SpeakerName, CutsByCharactersNeverInsideOne) {
    struct Case {
        std::string to;
        std::string want;
    } cases[] = {
        {"  Анна  ", "Анна"},
        {"\u2028Анна Петровна\u205f", "Анна Петровна"},
        {std::string(100, 'a') + "b", std::string(100, 'a')},
        {std::string(99, 'a') + "ёж", std::string(99, 'a') + "ё"},
        {std::string(99, 'a') + "😀x", std::string(99, 'a') + "😀"},
        {"\t\n\u3000", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_speaker_name(c.to), c.want) << c.to;
}

}  // namespace
}  // namespace corvanta::shell::testing

// The summary poller against the service stand-in, on a clock that moves only when it sleeps.

#include "pipeline/workers/summary_poller.h"
#include "pipeline/workers/host_fixture.h"

namespace corvanta::pipeline::workers::testing {
namespace {

using nlohmann::json;

// Checks the notice text on its own, without server or poller. The title comes from the result if
// it is text there, else from the top level of the meeting, else a default word is used.
TEST(SummaryNotice, TitleTaskCountAndLanguage) {
    struct Case {
        const char* name;
        json meeting;
        bool english;
        SummaryNotice want;
    };
    // Two empty objects are enough, because only the length of the array enters the text, as "2".
    const json items = json::array({json::object(), json::object()});
    // A title of 5 is not text and is passed over, but an empty string is text and wins over the
    // top-level title, so that body starts with a blank. In the case with items that are no array,
    // the braces build a JSON object with one key; it counts as 0 tasks, not 1.
    const Case cases[] = {
        {"result title", {{"status", "done"}, {"title", "Внешний"}, {"result", {{"title", "План Q3"}, {"action_items", items}}}},
         false, {"Итог готов", "План Q3 · задач: 2. Откройте Corvanta AI — итог там."}},
        {"top-level title only", {{"status", "done"}, {"title", "Созвон"}, {"result", {{"action_items", items}}}},
         false, {"Итог готов", "Созвон · задач: 2. Откройте Corvanta AI — итог там."}},
        {"no title, no items", {{"status", "done"}, {"result", {{"title", 5}}}}, false,
         {"Итог готов", "Встреча · задач: 0. Откройте Corvanta AI — итог там."}},
        {"no result at all", {{"status", "done"}, {"title", "Созвон"}}, false,
         {"Итог готов", "Созвон · задач: 0. Откройте Corvanta AI — итог там."}},
        {"empty title counts", {{"status", "done"}, {"title", "Созвон"}, {"result", {{"title", ""}}}}, false,
         {"Итог готов", " · задач: 0. Откройте Corvanta AI — итог там."}},
        {"items not an array", {{"status", "done"}, {"result", {{"title", "A"}, {"action_items", {{"x", 1}}}}}}, false,
         {"Итог готов", "A · задач: 0. Откройте Corvanta AI — итог там."}},
        {"English", {{"status", "done"}, {"result", {{"title", "Q3 plan"}, {"action_items", items}}}}, true,
         {"Summary is ready", "Q3 plan · tasks: 2. Open Corvanta AI to read it."}},
        {"markup stays raw here", {{"status", "done"}, {"result", {{"title", "R&D <план>"}}}}, false,
         {"Итог готов", "R&D <план> · задач: 0. Откройте Corvanta AI — итог там."}},
    };
    for (const Case& c : cases) {
        SummaryNotice got = summary_notice(c.meeting, c.english);
        EXPECT_EQ(got.title, c.want.title) << c.name;
        EXPECT_EQ(got.body, c.want.body) << c.name;
    }
}

class SummaryPollerTest : public WorkerTest {
protected:
    SummaryPollerTest() { sign_in(); }
    void answer(std::vector<test::Reply> replies) { server.on("GET", "/meetings/m-1", std::move(replies)); }
};

TEST_F(SummaryPollerTest, DoneAfterPendingAndFailedPolls) {
    // One reply for each poll: still processing, a server error, a status that is a number, then
    // done. None of the first three ends the polling, so a passing fault costs one interval and no
    // more. The three numbers in the last reply count as three tasks.
    answer({test::Reply::json(200, {{"status", "processing"}}), test::Reply::status_only(500),
            test::Reply::json(200, {{"status", 3}}),
            test::Reply::json(200, {{"status", "done"}, {"result", {{"title", "Планёрка"}, {"action_items", {1, 2, 3}}}}})});
    WorkerHost h = host();
    summary_poller(h, "m-1");

    EXPECT_EQ(server.count("GET", "/meetings/m-1"), 4u);
    // Four sleeps for four requests prove that the sleep comes first; asking before sleeping would
    // give three.
    ASSERT_EQ(log.sleeps.size(), 4u);  // the first request goes out after the first 20 s
    for (auto s : log.sleeps) EXPECT_EQ(s, kSummaryPollEvery);
    EXPECT_EQ(log.ready, "m-1");
    ASSERT_EQ(log.notifications.size(), 1u);
    EXPECT_EQ(log.notifications[0].first, "Итог готов");
    EXPECT_EQ(log.notifications[0].second, "Планёрка · задач: 3. Откройте Corvanta AI — итог там.");
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].first, "summary-ready");
    // The event carries the bare meeting id, without title or result.
    EXPECT_EQ(log.events[0].second, json("m-1"));
}

TEST_F(SummaryPollerTest, FailedEndsWithoutATrace) {
    // A failed status in a good reply is final and stops the poller after one request, whereas a
    // failed request is tried again.
    answer({test::Reply::json(200, {{"status", "failed"}})});
    // Starting from a value shows that it is neither overwritten nor cleared; starting from
    // nothing could not show the second.
    log.ready = "earlier";
    WorkerHost h = host();
    summary_poller(h, "m-1");
    EXPECT_EQ(server.count("GET", "/meetings/m-1"), 1u);
    EXPECT_EQ(log.ready, "earlier");
    EXPECT_TRUE(log.notifications.empty());
    EXPECT_TRUE(log.events.empty());
}

// Ninety polls at 20 s each make 1800 s, or half an hour of the test's clock, which passes at once
// because sleeping only moves that clock forward.
TEST_F(SummaryPollerTest, GivesUpAfterNinetyPolls) {
    answer({test::Reply::json(200, {{"status", "processing"}})});
    WorkerHost h = host();
    summary_poller(h, "m-1");
    EXPECT_EQ(server.count("GET", "/meetings/m-1"), 90u);
    EXPECT_EQ(log.sleeps.size(), 90u);
    EXPECT_FALSE(log.ready);
    EXPECT_TRUE(log.notifications.empty());
    EXPECT_TRUE(log.events.empty());
}

TEST_F(SummaryPollerTest, EnglishSettingAndTheLaterMeetingWins) {
    // The wildcard serves both meetings. The reply has a top-level title and no result, hence
    // "Sync" with 0 tasks.
    server.on("GET", "/meetings/*", test::Reply::json(200, {{"status", "done"}, {"title", "Sync"}}));
    log.english = true;
    WorkerHost h = host();
    // The two runs follow each other. The second replaces the ready meeting, while the
    // notifications of both remain.
    summary_poller(h, "m-1");
    summary_poller(h, "m-2");
    EXPECT_EQ(log.ready, "m-2");
    ASSERT_EQ(log.notifications.size(), 2u);
    EXPECT_EQ(log.notifications[1].first, "Summary is ready");
    EXPECT_EQ(log.notifications[1].second, "Sync · tasks: 0. Open Corvanta AI to read it.");
}

TEST_F(SummaryPollerTest, AQuitEndsThePolls) {
    answer({test::Reply::json(200, {{"status", "processing"}})});
    // The first sleep is followed by a request, the second by the quit, so one request is made in
    // all. The quit must therefore be noticed between waking and asking, not only at the top of
    // the next round.
    log.quit_after_sleeps = 2;
    WorkerHost h = host();
    summary_poller(h, "m-1");
    EXPECT_EQ(server.count("GET", "/meetings/m-1"), 1u);
}

}  // namespace
}  // namespace corvanta::pipeline::workers::testing

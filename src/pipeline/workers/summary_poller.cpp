/*
 * Polls the service for one meeting until its summary is done, has failed, or the polls run out.
 * The spawned thread owns a copy of the host and sleeps before each request, so a quit reported by
 * the sleep ends it. Only a "done" answer is turned into a notice and announced.
 */
#include "pipeline/workers/summary_poller.h"

#include "platform/bridge.h"

#include <format>
#include <memory>

namespace corvanta::pipeline::workers {

namespace {

// Returns a pointer into `object`, valid while that JSON lives unchanged; null for a missing key
// or a value that is not a string.
const std::string* string_at(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

SummaryNotice summary_notice(const nlohmann::json& meeting, bool english) {
    // Gives `result` something to refer to when the meeting has no result object; the lookups
    // below then find nothing, and the task count is 0.
    static const nlohmann::json none = nlohmann::json::object();
    auto r = meeting.find("result");
    const nlohmann::json& result = r != meeting.end() && r->is_object() ? *r : none;
    const std::string* found = string_at(result, "title");
    if (!found) found = string_at(meeting, "title");
    const std::string title = found ? *found : "Встреча";
    auto items = result.find("action_items");
    const std::size_t tasks = items != result.end() && items->is_array() ? items->size() : 0;
    if (english) return {"Summary is ready", std::format("{} · tasks: {}. Open Corvanta AI to read it.", title, tasks)};
    return {"Итог готов", std::format("{} · задач: {}. Откройте Corvanta AI — итог там.", title, tasks)};
}

void summary_poller(WorkerHost& host, std::string meeting_id) {
    for (int poll = 0; poll < kSummaryPolls; ++poll) {
        if (!host.sleep(kSummaryPollEvery)) return;
        auto meeting = host.api->get_meeting(meeting_id);
        // A failed or malformed answer uses up one poll; 90 polls sleep 1800 s in all.
        if (!meeting || !meeting->is_object()) continue;
        auto status = meeting->find("status");
        if (status == meeting->end() || !status->is_string()) continue;
        const std::string& s = status->get_ref<const std::string&>();
        if (s == "failed") return;
        if (s != "done") continue;

        SummaryNotice notice = summary_notice(*meeting, host.english());
        // The id is stored before the event goes out, so it is already there when a page reacts to
        // it.
        host.set_ready_meeting(meeting_id);
        host.notify(std::move(notice.title), std::move(notice.body));
        host.emit(std::string(platform::kSummaryReadyEvent), meeting_id);
        return;
    }
}

void spawn_summary_poller(const WorkerHost& host, std::string meeting_id) {
    auto copy = std::make_shared<WorkerHost>(host);
    host.spawn("опросе итога", [copy, id = std::move(meeting_id)] { summary_poller(*copy, id); });
}

}  // namespace corvanta::pipeline::workers

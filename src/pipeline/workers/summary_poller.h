#pragma once
// The summary poller of a closed meeting: asks the service every 20 s, 90 times at most, whether the
// summary is done, then keeps the meeting id for the page, shows the notification and sends
// "summary-ready".
// Threading: summary_poller is a thread body; spawn_summary_poller returns at once.

#include "pipeline/workers/host.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace corvanta::pipeline::workers {

inline constexpr int kSummaryPolls = 90;
inline constexpr std::chrono::seconds kSummaryPollEvery{20};

struct SummaryNotice {
    std::string title;
    std::string body;
};
// The notification of a meeting answered "done": its title (the result's, else the meeting's,
// else "Встреча") and its task count, in the settings' language.
SummaryNotice summary_notice(const nlohmann::json& meeting, bool english);

void summary_poller(WorkerHost& host, std::string meeting_id);
// Starts summary_poller on a thread of its own with a copy of the host.
void spawn_summary_poller(const WorkerHost& host, std::string meeting_id);

}  // namespace corvanta::pipeline::workers

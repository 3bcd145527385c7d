#pragma once
// Bodies of the meeting, topic, task and chat commands that do more than one client call: the list
// bound, the cleaned speaker name, the meeting and body of set_topic, the local answer of followups,
// and the server id of the meeting being recorded.
// Threading: any thread; every body blocks on the service client. live_meeting_id holds rec_state
// while it reads live.json and takes no other lock.

#include "main/account_commands.h"
#include "main/app_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanta::shell {

inline constexpr std::uint32_t kMeetingsLimitMax = 100;
inline constexpr std::uint32_t kRecentMeetings = 8;
inline constexpr std::size_t kSpeakerNameChars = 100;
inline constexpr std::string_view kNotRecording = "запись не идёт";
inline constexpr std::string_view kEmptyName = "пустое имя";

// The server id of the meeting being recorded: the running recording's live.json meeting id; none
// while not recording, or while live.json is missing, unreadable or holds no id yet.
std::optional<std::string> live_meeting_id(AppState& state);

// How many meetings a list asks for: 0 asks for 1, anything above 100 for 100.
std::uint32_t meetings_limit(std::uint32_t requested);
// `to` trimmed of Unicode white space and cut to its first 100 characters.
std::string clean_speaker_name(std::string_view to);

// Replies of the service handed on as they came (null for a reply without content).
Answer<nlohmann::json> meetings_list(AppState& state, std::uint32_t limit);
Answer<nlohmann::json> recent_meetings(AppState& state);
Answer<nlohmann::json> meeting_detail(AppState& state, const std::string& id);
Answer<nlohmann::json> meeting_transcript(AppState& state, const std::string& id, std::uint32_t offset);
// "пустое имя", with nothing sent, when the cleaned name is empty.
Answer<nlohmann::json> rename_speaker(AppState& state, const std::string& id, const std::string& from,
                                      const std::string& to);
// The meeting is `meeting_id`, else the one being recorded ("запись не идёт" when none).
Answer<void> set_topic(AppState& state, const std::optional<std::string>& series_id,
                       const std::optional<std::string>& new_name, const std::optional<std::string>& meeting_id);
// {"items":[],"previous":null} without a request while no recorded meeting has a server id.
Answer<nlohmann::json> followups(AppState& state);
// Removes the link of the meeting being recorded to its previous one.
Answer<void> unlink_previous(AppState& state);
Answer<nlohmann::json> share_meeting(AppState& state, const std::string& id, std::span<const std::int64_t> chat_ids);
Answer<void> update_chat(AppState& state, std::int64_t id, const std::string& keywords);

}  // namespace corvanta::shell

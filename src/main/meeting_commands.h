#pragma once
// Bodies of the meeting, topic, task and chat commands: the list bound, the cleaned speaker name,
// the meeting and body of set_topic, the local answer of followups, and the replies of the service
// handed on.
// Threading: any thread; every body blocks on the service client.

#include "main/commands.h"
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
// The meeting is `meeting_id`, else the one being recorded (AppState::live_meeting_id; "запись не
// идёт" when none).
Answer<void> set_topic(AppState& state, const std::optional<std::string>& series_id,
                       const std::optional<std::string>& new_name, const std::optional<std::string>& meeting_id);
// {"items":[],"previous":null} without a request while no recorded meeting has a server id.
Answer<nlohmann::json> followups(AppState& state);
// Removes the link of the meeting being recorded to its previous one.
Answer<void> unlink_previous(AppState& state);
Answer<nlohmann::json> share_meeting(AppState& state, const std::string& id, std::span<const std::int64_t> chat_ids);
Answer<void> update_chat(AppState& state, std::int64_t id, const std::string& keywords);
Answer<void> remove_chat(AppState& state, std::int64_t id);
// The service's chats written by records::chats_to_json (JSON text).
Answer<std::string> chats(AppState& state);
Answer<nlohmann::json> topics(AppState& state);
Answer<nlohmann::json> all_tasks(AppState& state);

}  // namespace corvanta::shell

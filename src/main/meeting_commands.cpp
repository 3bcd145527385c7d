/*
 * Carries the page's meeting, topic, task and chat requests to the service client in state.api.
 * Limits and speaker names are put in order before sending, and commands about the current meeting
 * read its id from live_meeting_id at the moment of the call. The service's results end in passed
 * or done, or in chats' own conversion, which flatten an error chain into the text the page shows.
 */
#include "main/meeting_commands.h"

#include "core/utf8.h"
#include "records/folder_records.h"
#include "records/account.h"

#include <algorithm>

namespace corvanta::shell {
namespace {

using json = nlohmann::json;

Answer<json> passed(Result<json> r) {
    if (!r) return std::unexpected(r.error().chain());
    // r is this function's own object, so a long transcript is moved out, not copied.
    return std::move(*r);
}

Answer<void> done(const Result<void>& r) {
    if (!r) return std::unexpected(r.error().chain());
    return {};
}

}  // namespace

std::uint32_t meetings_limit(std::uint32_t requested) { return std::clamp(requested, 1u, kMeetingsLimitMax); }

std::string clean_speaker_name(std::string_view to) {
    // Trimming first keeps outer spaces from using up the limit: 5 spaces and 98 letters give all
    // 98 letters, while cutting first would leave 95.
    return std::string(utf8_prefix(trim_unicode_space(to), kSpeakerNameChars));
}

Answer<json> meetings_list(AppState& state, std::uint32_t limit) {
    return passed(state.api->list_meetings(meetings_limit(limit)));
}

Answer<json> recent_meetings(AppState& state) { return passed(state.api->list_meetings(kRecentMeetings)); }

Answer<json> meeting_detail(AppState& state, const std::string& id) { return passed(state.api->get_meeting(id)); }

Answer<json> meeting_transcript(AppState& state, const std::string& id, std::uint32_t offset) {
    return passed(state.api->get_transcript_page(id, offset));
}

Answer<json> rename_speaker(AppState& state, const std::string& id, const std::string& from, const std::string& to) {
    const std::string name = clean_speaker_name(to);
    // Tested after cleaning, so a name made only of spaces is refused too. from is sent as it
    // came.
    if (name.empty()) return std::unexpected(std::string(kEmptyName));
    return passed(state.api->patch_speaker_names(id, from, name));
}

Answer<void> set_topic(AppState& state, const std::optional<std::string>& series_id,
                       const std::optional<std::string>& new_name, const std::optional<std::string>& meeting_id) {
    // An id from the page wins even while another meeting is being recorded. An empty string
    // counts as an id; only none falls back to the live meeting.
    const auto meeting = meeting_id ? meeting_id : state.live_meeting_id();
    if (!meeting) return std::unexpected(std::string(kNotRecording));
    return done(state.api->set_topic(*meeting, series_id, new_name));
}

Answer<json> followups(AppState& state) {
    const auto meeting = state.live_meeting_id();
    // Having no live meeting is an ordinary case for a list, so it gives an empty one, where
    // unlink_previous gives an error.
    if (!meeting) return json{{"items", json::array()}, {"previous", nullptr}};
    return passed(state.api->get_followups(*meeting));
}

Answer<void> unlink_previous(AppState& state) {
    const auto meeting = state.live_meeting_id();
    if (!meeting) return std::unexpected(std::string(kNotRecording));
    // No previous meeting, passed as nullopt, is what removes the link.
    return done(state.api->link_previous_meeting(*meeting, std::nullopt));
}

Answer<json> share_meeting(AppState& state, const std::string& id, std::span<const std::int64_t> chat_ids) {
    return passed(state.api->share_meeting_to_chats(id, chat_ids));
}

Answer<void> update_chat(AppState& state, std::int64_t id, const std::string& keywords) {
    return done(state.api->patch_chat_keywords(id, keywords));
}

Answer<void> remove_chat(AppState& state, std::int64_t id) { return done(state.api->delete_chat(id)); }

Answer<std::string> chats(AppState& state) {
    auto list = state.api->get_chats();
    if (!list) return std::unexpected(list.error().chain());
    // Already JSON text, so its row must answer with json_text_answer; text_answer would quote it
    // again.
    return records::chats_to_json(*list);
}

Answer<json> topics(AppState& state) { return passed(state.api->topics()); }

Answer<json> all_tasks(AppState& state) { return passed(state.api->all_tasks()); }

}  // namespace corvanta::shell

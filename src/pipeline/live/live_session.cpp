#include "pipeline/live/live_session.h"

namespace corvanta::pipeline::live {

Result<LiveSession> open_live_session(const std::filesystem::path&, const PipelineConfig&,
                                      std::shared_ptr<api::ApiClient>, Speech) {
    return fail("живая расшифровка ещё не готова");
}
Result<void> live_tick(LiveSession&, bool) { return fail("живая расшифровка ещё не готова"); }
Result<void> write_next_chunk(LiveSession&, bool) { return fail("живая расшифровка ещё не готова"); }
void send_pending_chunks(LiveSession&) {}
std::vector<std::filesystem::path> list_chunk_files(const std::filesystem::path&) { return {}; }
std::optional<asr::SpeechModel> take_live_model(LiveSession&& session) { return std::move(session.model); }
std::string chunk_text(std::span<const std::string>, const std::optional<std::string>&,
                       std::span<const records::Segment>, std::uint32_t, std::span<const records::SpeakerMark>) {
    return "{}";
}

}  // namespace corvanta::pipeline::live

#include "pipeline/finish/finish.h"

namespace corvanta::pipeline {

Result<std::string> finish_live_meeting(const std::filesystem::path& folder, const PipelineConfig& config,
                                        std::shared_ptr<api::ApiClient> client, std::optional<asr::SpeechModel> model,
                                        const Speech& speech) {
    auto slot = ProcessingSlot::take(folder);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return finish_live_meeting(*slot, config, std::move(client), std::move(model), speech);
}

Result<std::string> finish_live_meeting(const ProcessingSlot&, const PipelineConfig&, std::shared_ptr<api::ApiClient>,
                                        std::optional<asr::SpeechModel>, const Speech&) {
    return fail("завершение записи ещё не готово");
}

Result<Processed> process_recording(const std::filesystem::path&, const PipelineConfig&,
                                    std::shared_ptr<api::ApiClient>, const Speech&) {
    return fail("завершение записи ещё не готово");
}

Result<void> process_recording(const ProcessingSlot&, const PipelineConfig&, std::shared_ptr<api::ApiClient>,
                               const Speech&) {
    return fail("завершение записи ещё не готово");
}

std::uint64_t longest_track_seconds(const std::filesystem::path&) { return 0; }

}  // namespace corvanta::pipeline

#include "pipeline/pipeline_config.h"

#include "models/model_store.h"

namespace corvanta::pipeline {

Speech Speech::standard() {
    Speech s;
    // Only the models' store knows which file is the standard one and how long it must be.
    s.load_model = [](const std::filesystem::path& path) {
        return asr::load_model(path, asr::recognition_context_params(), models::expected_model_size(path));
    };
    s.recognizer = [](const asr::SpeechModel& model) -> std::shared_ptr<asr::Recognizer> {
        return std::make_shared<asr::WhisperRecognizer>(model);
    };
    s.transcribe_file = [](const std::filesystem::path& model, const std::filesystem::path& wav) {
        return asr::transcribe_file(model, wav, {}, models::expected_model_size(model));
    };
    s.fetch_model = [] { return models::ensure_model_silent(); };
    return s;
}

}  // namespace corvanta::pipeline

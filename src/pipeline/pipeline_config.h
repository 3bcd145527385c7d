#pragma once
// What the pipeline takes from the settings, and how it reaches speech recognition.
// Plain values; the Speech members are called on the pipeline's own threads and must be thread-safe.

#include "core/error.h"
#include "pipeline/asr/recognizer.h"
#include "pipeline/asr/word.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvanta::pipeline {

// Built anew for each use from the settings (the shell's pipeline_config).
struct PipelineConfig {
    std::filesystem::path model_path;  // the user's model when it exists, else the standard file
    std::string user_name;             // speaker of the microphone track
    bool keep_audio = false;           // keep the audio and side files after the upload
};

// The recognition roads the pipeline uses. Every member starts as the real one; tests swap in a
// scripted recogniser or a model fetch that fails.
struct Speech {
    // Loads a model file (asr::load_model; the standard file must have the standard length).
    std::function<Result<asr::SpeechModel>(const std::filesystem::path&)> load_model;
    // The recogniser the live steps run on a loaded model (whisper on half the logical processors, 1 to 8).
    std::function<std::shared_ptr<asr::Recognizer>(const asr::SpeechModel&)> recognizer;
    // The offline road's words of one whole track (asr::transcribe_file; the model as load_model takes it).
    std::function<Result<std::vector<asr::Word>>(const std::filesystem::path& model, const std::filesystem::path& wav)>
        transcribe_file;
    // Fetches the standard model when no model file is there (models::ensure_model_silent).
    std::function<Result<std::filesystem::path>()> fetch_model;

    // The real roads.
    static Speech standard();
};

}  // namespace corvanta::pipeline

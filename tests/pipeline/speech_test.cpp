// The real recognition roads: the standard model file is held to its length on both, the live road's
// model load and the offline road's whole-track recognition.

#include "models/model_store.h"
#include "pipeline/pipeline_rig.h"

#include <cstdlib>
#include <optional>

namespace corvanta::pipeline::test {
namespace {

TEST(StandardSpeech, StandardModelFileMustHaveTheStandardLength) {
    // A sound model under the standard name but of another length is a cut-short download.
    const fs::path home = fs::path(CORVANTA_BINARY_DIR) / "test-data" / "pipeline-standard-home";
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    const fs::path standard = home / "corvanta-ai" / "models" / "ggml-large-v3-turbo-q5_0.bin";
    fs::create_directories(standard.parent_path());
    fs::copy_file(tiny_model_file(), standard, fs::copy_options::overwrite_existing);
    const fs::path wav = home / "speech.wav";
    corvanta::pipeline::asr::test::write_wav(wav, {.samples = corvanta::pipeline::asr::test::bursts(1.5)});  // one burst of speech

    const Speech speech = Speech::standard();
    const auto loaded = speech.load_model(standard);
    const auto offline = speech.transcribe_file(standard, wav);
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");

    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().chain().find("вместо 574041195"), std::string::npos) << loaded.error().chain();
    ASSERT_FALSE(offline);
    EXPECT_NE(offline.error().chain().find("вместо 574041195"), std::string::npos) << offline.error().chain();
    EXPECT_TRUE(speech.load_model(standard)) << "once the standard folder is elsewhere it is an ordinary model file";
    EXPECT_TRUE(speech.transcribe_file(standard, wav)) << "the same for the offline road";
}

}  // namespace
}  // namespace corvanta::pipeline::test

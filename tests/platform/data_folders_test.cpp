// The program's own folders and files inside the per-user folders: where each one is, and that
// computing them creates nothing.

#include "platform/data_folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::platform {
namespace {
namespace fs = std::filesystem;

// Points the roaming and local folders into a scratch folder for the test, then puts both back.
class DataFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "corvanta-folders-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        scratch_ = tmpl;
        for (auto& [name, value] : saved_) {
            if (const char* v = std::getenv(name)) value = v;
        }
        ::setenv("XDG_CONFIG_HOME", (scratch_ / "roaming").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch_ / "local").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    fs::path scratch_;

private:
    std::pair<const char*, std::optional<std::string>> saved_[2] = {{"XDG_CONFIG_HOME", {}}, {"XDG_DATA_HOME", {}}};
};

TEST_F(DataFolders, FoldersOfTheProgram) {
    const fs::path roaming = scratch_ / "roaming" / "corvanta-ai";
    const fs::path local = scratch_ / "local" / "corvanta-ai";
    EXPECT_EQ(settings_path(), roaming / "settings.json");
    EXPECT_EQ(device_id_path(), roaming / "device_id");
    EXPECT_EQ(crash_marker_path(), roaming / "running");
    EXPECT_EQ(logs_dir(), local / "logs");
    EXPECT_EQ(models_dir(), local / "models");
    EXPECT_EQ(recordings_dir(), local / "recordings");
    // Computing them creates nothing.
    EXPECT_FALSE(fs::exists(scratch_ / "roaming"));
    EXPECT_FALSE(fs::exists(scratch_ / "local"));
}

}  // namespace
}  // namespace corvanta::platform

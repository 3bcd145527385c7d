#pragma once
// A fresh folder for one test whose data/ and config/ become the XDG data and config folders, so the
// program's settings, recordings, logs and models go there. Not thread-safe (it sets the environment).

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace corvanta::test {

inline std::filesystem::path fresh_data_root(std::string_view prefix) {
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "config");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
}

}  // namespace corvanta::test

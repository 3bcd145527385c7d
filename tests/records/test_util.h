/*
 * Reads and writes whole files as raw bytes, and ties a temporary folder or a changed environment
 * variable to a scope. The constructors make the change and the destructors undo it, so a test
 * that returns early from a fatal assertion still cleans up. The environment belongs to the whole
 * process, so nested overrides of one name must end in reverse order, as scoped locals do.
 */
#pragma once
// Helpers for the record tests: a scratch folder and environment variables restored afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace corvanta::testing {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/tests/records/fixtures/" + name, std::ios::binary);
    // A file that could not be opened gives an empty string, so a missing fixture shows up as a
    // text mismatch.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvanta-rec-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer.
        path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
    }
    ~ScratchDir() {
        // The error_code overload reports failure without throwing from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copied before setenv, which may invalidate getenv's pointer.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace corvanta::testing

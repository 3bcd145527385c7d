#pragma once
// Where the speech model lives, whether it is there, and its download from three sources through a
// ".part" file checked by SHA-256 before it takes the model's name.
// Threading: any thread may call. ensure_model* run one at a time in the whole process (they hold
// model_download_lock() for the whole call and block meanwhile); the rest take no lock.

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::models {

inline constexpr std::string_view kModelFileName = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr std::uint64_t kModelSize = 574'041'195;
inline constexpr std::string_view kModelSha256 = "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2";
inline constexpr std::uint64_t kProgressStep = 4'194'304;  // at most one progress event per 4 MiB
inline constexpr std::size_t kPieceSize = 1'048'576;       // body pieces written and hashed at once

// The three download addresses, in the order they are tried.
std::vector<std::string> default_model_sources();

// <local data>/corvanta-ai/models/ggml-large-v3-turbo-q5_0.bin (relative to the working folder
// when the system gives no local data folder).
std::filesystem::path default_model_path();
// The length the model file at `path` must have: kModelSize when it is the standard file (the same
// path as default_model_path() once both are absolute and normal), none for any other file.
std::optional<std::uint64_t> expected_model_size(const std::filesystem::path& path);
// The standard file exists and is exactly kModelSize bytes long; its content is never hashed.
bool model_present();

// [bytes written so far, bytes expected]; the shell sends it to the page as "model-progress".
using ProgressFn = std::function<void(std::uint64_t written, std::uint64_t expected)>;

struct DownloadConfig {
    std::filesystem::path path = default_model_path();
    std::vector<std::string> sources = default_model_sources();
    std::uint64_t size = kModelSize;
    std::string sha256 = std::string(kModelSha256);
    std::string ca_file;  // empty: the HTTPS layer's default
};

// Makes the model present, downloading it when needed; returns its path. Sends progress while it
// downloads (none when `progress` is empty) and the final [size, size] on success.
Result<std::filesystem::path> ensure_model(const ProgressFn& progress);
Result<std::filesystem::path> ensure_model_silent();
// The same routine for another file, sources or digest (tests, tools).
Result<std::filesystem::path> ensure_model_with(const DownloadConfig& config, const ProgressFn& progress);

// True when an ensure_model* failure came after at least one source delivered a body that failed
// its length or digest check (as opposed to sources that could not be reached or refused).
bool delivered_wrong_file(const Error& e);

// Sends [kModelSize, kModelSize].
void emit_model_done(const ProgressFn& progress);

// Held for the whole of a download. Callers may try_lock() it to see whether one is under way.
std::mutex& model_download_lock();

}  // namespace corvanta::models

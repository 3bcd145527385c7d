#pragma once
// Levels read from the tail of a 16-bit track file that its writer keeps open and growing: the sound
// level shown while recording and the digital-silence watch. Only the tail is read, so the cost does
// not grow with the recording. Threading: any thread; each call opens, reads and closes the file.

#include <filesystem>

namespace corvanta::audio {

// Level 0..1 of the last 0.3 s (9,600 bytes) of a 16-bit track, whatever its header says: −50 dBFS
// and below give 0, −10 dBFS and above 1, linear in dB between. Any failure gives 0.
float wav_tail_level(const std::filesystem::path& wav);
// Whether every sample of the last second (32,000 bytes) is within ±2. Any failure gives false: a
// track that cannot be examined never counts as silent.
bool is_digital_silence(const std::filesystem::path& wav);

}  // namespace corvanta::audio

#pragma once
// Turning the words of both tracks into named, merged, sorted transcript segments, and the optional
// inputs of a recording folder (speakers.jsonl, roster.jsonl, room.txt). None of these fails: a missing
// or bad input only leaves its contribution empty. Pure functions and plain file reads; any thread.

#include "pipeline/asr/word.h"
#include "records/recording.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::pipeline::asr {

inline constexpr std::string_view kDefaultRemoteSpeaker = "Спикер 2";

// Marks of the folder's speakers.jsonl in file order; bad and empty lines left out.
std::vector<records::SpeakerMark> read_speaker_marks(const std::filesystem::path& folder);

// One speaker name per system-sound word: the nearest mark within 1.5 s of its midpoint + 0.7 s.
std::vector<std::string> name_remote_words(std::span<const Word> words, std::span<const records::SpeakerMark> marks);

// Joins consecutive words of one speaker into segments; `speakers` has one name per word.
std::vector<records::Segment> merge_words(std::span<const Word> words, std::span<const std::string> speakers);

// Drops user segments that repeat a remote segment starting within 2 s: more than 70% of the user's
// own distinct words found in the remote text.
std::vector<records::Segment> remove_echo_segments(std::vector<records::Segment> segments, std::string_view user_name);

// The transcript of both tracks, sorted by start (microphone first at equal starts).
std::vector<records::Segment> assemble_segments(std::span<const Word> mic_words, std::span<const Word> system_words,
                                                std::string_view user_name,
                                                std::span<const records::SpeakerMark> marks);

// Names seen at least three times in roster.jsonl or in any speaker mark, first seen first, at most 200.
std::vector<std::string> select_participants(const std::filesystem::path& folder);

// room.txt trimmed of white space and cut to 300 characters; none when it cannot be read.
std::optional<std::string> read_room_text(const std::filesystem::path& folder);

// Text helpers with Unicode rules (exposed for the tests).
std::vector<std::string> split_unicode_whitespace(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace corvanta::pipeline::asr

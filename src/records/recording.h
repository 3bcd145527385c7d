#pragma once
// The records of one recording: Meta (meta.json), Stage, State (live.json), Segment (transcript
// lines), SpeakerMark (speakers.jsonl lines) and Snap (roster.jsonl lines), with their readers and
// writers. Readers take a whole JSON text; messages end in " at line L column C".
// Thread-safe: pure functions over plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "records/datetime.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace corvanta::records {

// How far the processing of a recording got, in the order a recording passes the stages.
enum class Stage { Recording, Recorded, Transcribed, Uploaded };

// "recording", "recorded", "transcribed", "uploaded".
std::string_view stage_name(Stage s);
// A name to its stage, or "unknown variant `X`, expected one of `recording`, ..." (no position).
Result<Stage> parse_stage(std::string_view name);

struct Meta {
    std::string client_id;             // 32 lowercase hex digits; also the folder name
    std::optional<std::string> title;  // never set by the program
    Timestamp started_at;
    Timestamp stopped_at;  // equal to started_at until a stop is recorded
    bool has_system = false;
    Stage stage = Stage::Recording;
    std::optional<std::string> meeting_id;

    // A new recording: both instants `now`, stage "recording", no title, no meeting.
    static Meta fresh(std::string client_id, Timestamp now);
    friend bool operator==(const Meta&, const Meta&) = default;
};

struct State {
    std::optional<std::string> meeting_id;
    std::array<std::uint64_t, 2> offsets{0, 0};  // samples done: mic.wav, system.wav
    std::uint32_t next_seq = 0;
    std::uint64_t marks_sent = 0;
    bool finished = false;
    friend bool operator==(const State&, const State&) = default;
};

struct Segment {
    std::string speaker;
    double start = 0.0;  // seconds from the start of the recording
    double end = 0.0;
    std::string text;
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct SpeakerMark {
    double t = 0.0;  // seconds from the start of the recording
    std::string name;
    friend bool operator==(const SpeakerMark&, const SpeakerMark&) = default;
};

struct Snap {
    std::vector<std::string> names;
    friend bool operator==(const Snap&, const Snap&) = default;
};

// ---- readers (whole texts) ----
Result<Meta> meta_from_json(std::string_view text);
Result<State> state_from_json(std::string_view text);
Result<Segment> segment_from_json(std::string_view text);
Result<SpeakerMark> speaker_mark_from_json(std::string_view text);
Result<Snap> snap_from_json(std::string_view text);
// The whole transcript.json: a JSON array of Segment objects.
Result<std::vector<Segment>> segments_from_json(std::string_view text);

// Field index of a meta.json key (client_id = 0 ... meeting_id = 6), none for other keys.
std::optional<std::size_t> meta_field_index(std::string_view key);
// A stage: a JSON string with one of the names, or an object with one such key and a null value.
Result<Stage> read_stage(const json::Node& n, const json::Reader& r);

// ---- writers ----
// The stage as a JSON string: "\"recorded\"".
std::string write_stage(Stage s);
// The member "stage" of meta.json.
void write_meta_stage(json::Writer& w, Stage s);
// meta.json / live.json in the pretty layout. Meta fails (nothing to write) when an instant lies
// outside what the reader accepts, so an unreadable file is never produced.
Result<std::string> meta_to_pretty_json(const Meta& m);
std::string state_to_pretty_json(const State& s);

// Compact text in field order (speaker, start, end, text): one element of transcript.json.
// Fails when start or end is not finite (the reader would refuse the null written for it).
Result<std::string> segment_to_json(const Segment& s);
// The whole transcript.json: "[" elements joined by "," "]"; fails like segment_to_json.
Result<std::string> segments_to_json(std::span<const Segment> segments);

// Values for objects built key by key (chunk files, transcript upload): keys come out in byte order
// (end, speaker, start, text / name, t) when dumped; write them with json::dump.
nlohmann::json segment_to_value(const Segment& s);
nlohmann::json speaker_mark_to_value(const SpeakerMark& m);

}  // namespace corvanta::records

namespace corvanta::json {
template <> struct RecordTraits<records::Meta> { static Result<records::Meta> read(const Node&, const Reader&); };
template <> struct RecordTraits<records::State> { static Result<records::State> read(const Node&, const Reader&); };
template <> struct RecordTraits<records::Segment> { static Result<records::Segment> read(const Node&, const Reader&); };
template <> struct RecordTraits<records::SpeakerMark> {
    static Result<records::SpeakerMark> read(const Node&, const Reader&);
};
template <> struct RecordTraits<records::Snap> { static Result<records::Snap> read(const Node&, const Reader&); };
}  // namespace corvanta::json

/*
 * Converts a recording's metadata, progress state, transcript segments, speaker marks and name
 * lists to JSON text and back. Each reading entry point passes its text to json::from_json_text,
 * and the RecordTraits specialisations at the end say which field index fills which member. Those
 * indexes come from the field tables at the top, so tables and switches have to change together.
 * Writing goes through json::Writer in a fixed field order, or builds nlohmann values for callers
 * that add them to larger objects. Errors travel back as values, and no half-filled record is
 * returned with them.
 */
#include "records/recording.h"

#include <cmath>

#include "records/json_messages.h"
#include "records/json_writer.h"

namespace corvanta::records {
namespace {

using json::Node;
using json::Reader;

// The position of a name is the index that meta_field_index returns and that the switch in
// RecordTraits<Meta>::read acts on. "stage" is at 5 and so lands in case 5; inserting a name in
// the middle shifts every case after it.
constexpr std::string_view kMetaFields[] = {"client_id",  "title", "started_at", "stopped_at",
                                            "has_system", "stage", "meeting_id"};
// Runs parallel to kMetaFields. The two false flags, at 1 and 6, belong to title and meeting_id,
// the members that are std::optional in Meta.
constexpr bool kMetaRequired[] = {true, false, true, true, true, true, false};
constexpr std::string_view kStateFields[] = {"meeting_id", "offsets", "next_seq", "marks_sent", "finished"};
constexpr bool kStateRequired[] = {false, true, true, true, true};
constexpr std::string_view kSegmentFields[] = {"speaker", "start", "end", "text"};
constexpr bool kSegmentRequired[] = {true, true, true, true};
constexpr std::string_view kMarkFields[] = {"t", "name"};
constexpr bool kMarkRequired[] = {true, true};
constexpr std::string_view kSnapFields[] = {"names"};
constexpr bool kSnapRequired[] = {true};

// Indexed by the numeric value of Stage, in both directions: Transcribed is 2 and gives
// "transcribed", and finding that name at 2 gives Transcribed. The order must follow the enum.
constexpr std::string_view kStageNames[] = {"recording", "recorded", "transcribed", "uploaded"};

// Assigns a read value or hands its error on.
template <class T, class U>
Result<void> take(Result<T> r, U& out) {
    // On failure `out` keeps what it held, and the error moves on unchanged with any position
    // already in its message.
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Result<Timestamp> read_datetime(const Node& n, const Reader& r) {
    if (n.kind != Node::Kind::String) return std::unexpected(r.invalid_type(n, json::msg::kExpDateTime));
    auto t = parse_rfc3339(n.string);
    // parse_rfc3339 sees only the string, so its message goes through the reader again to be tied
    // to the end of this node.
    if (!t) return std::unexpected(r.error(t.error().message(), n.end));
    return *t;
}

// Elements are converted before the count is checked, so a bad element is reported ahead of a
// wrong length: an array holding just one string fails on the string, not on having one element.
Result<std::array<std::uint64_t, 2>> read_offsets(const Node& n, const Reader& r) {
    if (n.kind != Node::Kind::Array) return std::unexpected(r.invalid_type(n, json::msg::kExpPair));
    std::array<std::uint64_t, 2> out{0, 0};
    for (std::size_t i = 0; i < n.items.size() && i < 2; ++i) {
        auto v = r.u64(n.items[i]);
        if (!v) return std::unexpected(std::move(v.error()));
        out[i] = *v;
    }
    if (n.items.size() < 2)
        return std::unexpected(r.error(json::msg::invalid_length(n.items.size(), json::msg::kExpPair), n.end));
    if (n.items.size() > 2) {
        // With a source text, a third element is reported as trailing characters, one past its
        // first byte. Without one there is no place to point at, so the error states the length
        // instead.
        if (r.has_source())
            return std::unexpected(r.error(std::string(json::msg::kTrailingCharacters), n.items[2].begin + 1));
        return std::unexpected(
            r.error(json::msg::invalid_length(n.items.size(), json::msg::kFewerElements), json::kNoPos));
    }
    return out;
}

// Call it right after key(): an absent value is written as null, so the key is present in the file
// either way.
void opt_string(json::Writer& w, const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
}

Error unwritable(std::string what) { return Error(std::move(what), ErrorKind::Message); }

}  // namespace

// There is no range check, so `s` must be one of the four enumerators.
std::string_view stage_name(Stage s) { return kStageNames[static_cast<std::size_t>(s)]; }

// The comparison is exact, so "Recorded" with a capital is refused. The error has no position;
// read_stage adds one.
Result<Stage> parse_stage(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kStageNames); ++i)
        if (kStageNames[i] == name) return static_cast<Stage>(i);
    return fail(json::msg::unknown_variant(name, json::msg::kStageVariants), ErrorKind::Json);
}

Result<Stage> read_stage(const Node& n, const Reader& r) {
    if (n.kind == Node::Kind::String) {
        auto s = parse_stage(n.string);
        if (!s) return std::unexpected(r.error(s.error().message(), n.end));
        return *s;
    }
    if (n.kind == Node::Kind::Object) {
        // {"recorded": null}: the externally tagged form of a unit variant.
        if (n.members.empty()) return std::unexpected(r.error(std::string(json::msg::kExpectedValue), n.end));
        // Checks run in the order key, value, member count. {"bogus": 1, "x": 2} therefore reports
        // the unknown name and not the number or the second member.
        const json::Member& m = n.members.front();
        auto s = parse_stage(m.key);
        if (!s) return std::unexpected(r.error(s.error().message(), m.key_end));
        if (m.value.kind != Node::Kind::Null) return std::unexpected(r.invalid_type(m.value, json::msg::kExpUnit));
        if (n.members.size() > 1)
            return std::unexpected(r.error(std::string(json::msg::kExpectedValue), m.value.end));
        return *s;
    }
    // Adding 1 to kNoPos would turn the marker into an ordinary number, so it is passed on as it
    // is.
    return std::unexpected(
        r.error(std::string(json::msg::kExpectedValue), n.begin == json::kNoPos ? json::kNoPos : n.begin + 1));
}

std::optional<std::size_t> meta_field_index(std::string_view key) { return Reader::field_index(kMetaFields, key); }

// Members not assigned here keep the defaults from the struct, so has_system starts as false.
Meta Meta::fresh(std::string client_id, Timestamp now) {
    Meta m;
    m.client_id = std::move(client_id);
    m.started_at = now;
    m.stopped_at = now;
    return m;
}

Result<Meta> meta_from_json(std::string_view text) { return json::from_json_text<Meta>(text); }
Result<State> state_from_json(std::string_view text) { return json::from_json_text<State>(text); }
Result<Segment> segment_from_json(std::string_view text) { return json::from_json_text<Segment>(text); }
Result<SpeakerMark> speaker_mark_from_json(std::string_view text) { return json::from_json_text<SpeakerMark>(text); }
Result<Snap> snap_from_json(std::string_view text) { return json::from_json_text<Snap>(text); }
Result<std::vector<Segment>> segments_from_json(std::string_view text) {
    return json::from_json_text<std::vector<Segment>>(text);
}

std::string write_stage(Stage s) { return json::quote(stage_name(s)); }

// write_stage already returns a quoted string, hence raw(); string() would quote it again and
// escape the inner quotation marks.
void write_meta_stage(json::Writer& w, Stage s) { w.key("stage").raw(write_stage(s)); }

Result<std::string> meta_to_pretty_json(const Meta& m) {
    // Both instants are tested before anything is written, so a failure returns no partial text.
    if (!is_writable(m.started_at) || !is_writable(m.stopped_at))
        return std::unexpected(unwritable("время записи вне допустимого диапазона"));
    json::Writer w(true);
    w.begin_object();
    w.key("client_id").string(m.client_id);
    w.key("title");
    opt_string(w, m.title);
    w.key("started_at").string(format_rfc3339_z(m.started_at));
    w.key("stopped_at").string(format_rfc3339_z(m.stopped_at));
    w.key("has_system").boolean(m.has_system);
    write_meta_stage(w, m.stage);
    w.key("meeting_id");
    opt_string(w, m.meeting_id);
    w.end_object();
    // Moving the writer selects the && overload of text(), which hands over the buffer instead of
    // copying it.
    return std::move(w).text();
}

std::string state_to_pretty_json(const State& s) {
    json::Writer w(true);
    w.begin_object();
    w.key("meeting_id");
    opt_string(w, s.meeting_id);
    w.key("offsets").begin_array().number(s.offsets[0]).number(s.offsets[1]).end_array();
    // The cast is needed: a 32-bit unsigned value converts equally well to double, uint64 and
    // int64, so number() would be ambiguous without it.
    w.key("next_seq").number(static_cast<std::uint64_t>(s.next_seq));
    w.key("marks_sent").number(s.marks_sent);
    w.key("finished").boolean(s.finished);
    w.end_object();
    return std::move(w).text();
}

Result<std::string> segment_to_json(const Segment& s) {
    // Only finiteness is tested here; the order of start and end is left to the caller.
    if (!std::isfinite(s.start) || !std::isfinite(s.end))
        return std::unexpected(unwritable("время сегмента не является конечным числом"));
    json::Writer w(false);
    w.begin_object();
    w.key("speaker").string(s.speaker);
    w.key("start").number(s.start);
    w.key("end").number(s.end);
    w.key("text").string(s.text);
    w.end_object();
    return std::move(w).text();
}

Result<std::string> segments_to_json(std::span<const Segment> segments) {
    std::string out = "[";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto one = segment_to_json(segments[i]);
        // The first segment that cannot be written ends the whole call, and the text built so far
        // is dropped.
        if (!one) return one;
        // The comma goes before each element but the first, so no segments give "[]" and two give
        // "[a,b]".
        if (i) out.push_back(',');
        out += *one;
    }
    out.push_back(']');
    return out;
}

// The order of these assignments has no effect on the output, because nlohmann objects sort their
// keys.
nlohmann::json segment_to_value(const Segment& s) {
    nlohmann::json j = nlohmann::json::object();
    j["end"] = s.end;
    j["speaker"] = s.speaker;
    j["start"] = s.start;
    j["text"] = s.text;
    return j;
}

nlohmann::json speaker_mark_to_value(const SpeakerMark& m) {
    nlohmann::json j = nlohmann::json::object();
    j["name"] = m.name;
    j["t"] = m.t;
    return j;
}

}  // namespace corvanta::records

namespace corvanta::json {

using namespace corvanta::records;

Result<Meta> RecordTraits<Meta>::read(const Node& n, const Reader& r) {
    Meta m;
    // The last number is the length of both tables and must grow with them.
    static constexpr Reader::StructShape shape{"Meta", kMetaFields, kMetaRequired, 7};
    // The callback fills `m` in place, one field per call. If read_struct fails, `m` may be partly
    // filled, and it is dropped with the error.
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
        case 0: return take(r.string(v), m.client_id);
        case 1: return take(r.optional_string(v), m.title);
        case 2: return take(read_datetime(v, r), m.started_at);
        case 3: return take(read_datetime(v, r), m.stopped_at);
        case 4: return take(r.boolean(v), m.has_system);
        case 5: return take(read_stage(v, r), m.stage);
        // Takes index 6, the last name in kMetaFields; a new field needs a case of its own, or its
        // value would land in meeting_id.
        default: return take(r.optional_string(v), m.meeting_id);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return m;
}

Result<State> RecordTraits<State>::read(const Node& n, const Reader& r) {
    State s;
    static constexpr Reader::StructShape shape{"State", kStateFields, kStateRequired, 5};
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
        case 0: return take(r.optional_string(v), s.meeting_id);
        // Goes through read_offsets because the pair needs exactly two elements, each an unsigned
        // 64-bit number.
        case 1: return take(read_offsets(v, r), s.offsets);
        case 2: return take(r.u32(v), s.next_seq);
        case 3: return take(r.u64(v), s.marks_sent);
        default: return take(r.boolean(v), s.finished);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Result<Segment> RecordTraits<Segment>::read(const Node& n, const Reader& r) {
    Segment s;
    static constexpr Reader::StructShape shape{"Segment", kSegmentFields, kSegmentRequired, 4};
    // Indexes follow kSegmentFields: 1 and 2 are the numbers start and end, 0 and 3 the strings.
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
        case 0: return take(r.string(v), s.speaker);
        case 1: return take(r.f64(v), s.start);
        case 2: return take(r.f64(v), s.end);
        default: return take(r.string(v), s.text);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return s;
}

Result<SpeakerMark> RecordTraits<SpeakerMark>::read(const Node& n, const Reader& r) {
    SpeakerMark m;
    static constexpr Reader::StructShape shape{"SpeakerMark", kMarkFields, kMarkRequired, 2};
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        if (i == 0) return take(r.f64(v), m.t);
        return take(r.string(v), m.name);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return m;
}

Result<Snap> RecordTraits<Snap>::read(const Node& n, const Reader& r) {
    Snap s;
    static constexpr Reader::StructShape shape{"Snap", kSnapFields, kSnapRequired, 1};
    // The index is ignored because kSnapFields has a single name, so a call can only mean "names".
    auto ok = r.read_struct(n, shape, [&](std::size_t, const Node& v) -> Result<void> {
        return take(r.strings(v), s.names);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return s;
}

}  // namespace corvanta::json

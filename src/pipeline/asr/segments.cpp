/*
 * Turns timed words from the microphone and system tracks into one transcript, and reads the side
 * inputs of a recording folder. assemble_segments drives the main path: name_remote_words gives
 * each system word a speaker, merge_words joins words track by track, remove_echo_segments
 * compares the two sides, and a stable sort puts what is left in time order. The folder readers
 * share read_utf8_file, which rejects ill-formed text before the code point loops see it. No state
 * is kept between calls.
 */
#include "pipeline/asr/segments.h"

#include "records/recording_folder.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace corvanta::pipeline::asr {

namespace {

constexpr double kMarkLookAhead = 0.7;
constexpr double kMarkWindow = 1.5;
constexpr double kWordCap = 1.5;
constexpr double kJoinGap = 0.8;
constexpr double kSegmentSpan = 30.0;
constexpr double kEchoWindow = 2.0;
constexpr double kEchoOverlap = 0.7;
constexpr int kRosterWeight = 1;
constexpr int kMarkWeight = 3;
constexpr int kParticipantThreshold = 3;
constexpr std::size_t kParticipantLimit = 200;
constexpr std::size_t kRoomTextLimit = 300;

// A plain < on doubles gives no valid sort order once a NaN is present. std::strong_order ranks
// every value, NaN included, so the sorts below stay well defined whatever times come in.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// The file as UTF-8 text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int64_t>(text.size());
    if (n > INT32_MAX) return std::nullopt;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, static_cast<std::int32_t>(n), c);
        if (c < 0) return std::nullopt;
    }
    return text;
}

// LF-separated lines without a CR right before the LF; a final line without LF counts.
std::vector<std::string_view> jsonl_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// A missing or ill-formed file gives an empty vector, while a line that parse rejects is dropped
// alone. The views handed to parse point into the local text, so a record must not hold on to
// them.
template <class T, class Parse>
std::vector<T> read_jsonl(const std::filesystem::path& path, Parse parse) {
    std::vector<T> out;
    const auto text = read_utf8_file(path);
    if (!text) return out;
    for (std::string_view line : jsonl_lines(*text)) {
        if (line.empty()) continue;
        if (auto rec = parse(line)) out.push_back(std::move(*rec));
    }
    return out;
}

// Visits each code point of valid UTF-8 text with its byte span.
template <class F>
void for_each_code_point(std::string_view text, F f) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        f(c, static_cast<std::size_t>(at), static_cast<std::size_t>(i));
    }
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string normalise_blanks(std::string_view text) {
    std::string out;
    for (const std::string& piece : split_unicode_whitespace(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

std::set<std::string> word_set(std::string_view text) {
    std::set<std::string> words;
    for (std::string& w : split_unicode_whitespace(unicode_lower(text))) words.insert(std::move(w));
    return words;
}

// Compares distinct lower-cased words, so repeats and order play no part. With 4 user words, 3 of
// them in the remote text give 0.75 and mark an echo; 7 of 10 give exactly the limit and do not.
bool is_echo(const records::Segment& user, const records::Segment& remote) {
    const std::set<std::string> a = word_set(remote.text);
    const std::set<std::string> b = word_set(user.text);
    if (a.empty() || b.empty()) return false;
    std::size_t k = 0;
    for (const std::string& w : b) k += a.count(w);
    // Share of the user's own words heard in the remote segment: a one-word remote "да" must not
    // swallow a long user segment that merely contains "да".
    return static_cast<double>(k) / static_cast<double>(b.size()) > kEchoOverlap;
}

}  // namespace

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    bool in_piece = false;
    for_each_code_point(text, [&](UChar32 c, std::size_t at, std::size_t) {
        if (is_space(c)) {
            if (in_piece) pieces.emplace_back(text.substr(start, at - start));
            in_piece = false;
        } else if (!in_piece) {
            start = at;
            in_piece = true;
        }
    });
    if (in_piece) pieces.emplace_back(text.substr(start));
    return pieces;
}

// Goes through UTF-16 because ICU's case mapping works on it. Each of the three conversions runs
// twice, first with no buffer to learn the length, then into a string of that size. On failure the
// input comes back unchanged.
std::string unicode_lower(std::string_view text) {
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t len16 = 0;
    u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                         nullptr, &err);
    // The sizing call reports a buffer overflow by design, and ICU functions do nothing when
    // entered with a failure code, so err is cleared before each real call.
    err = U_ZERO_ERROR;
    std::u16string wide(static_cast<std::size_t>(len16), u'\0');
    u_strFromUTF8WithSub(wide.data(), len16, nullptr, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                         nullptr, &err);
    if (U_FAILURE(err)) return std::string(text);

    // Root locale: the language-neutral full mapping (final sigma included).
    err = U_ZERO_ERROR;
    // Measured anew because lower-casing can change the length: U+0130 becomes two UTF-16 units.
    const std::int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), len16, "", &err);
    std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
    err = U_ZERO_ERROR;
    u_strToLower(lower.data(), lower_len, wide.data(), len16, "", &err);
    if (U_FAILURE(err)) return std::string(text);

    std::int32_t len8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
    std::string out(static_cast<std::size_t>(len8), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &err);
    if (U_FAILURE(err)) return std::string(text);
    return out;
}

std::vector<records::SpeakerMark> read_speaker_marks(const std::filesystem::path& folder) {
    return read_jsonl<records::SpeakerMark>(records::RecordingFolder(folder).speakers_jsonl(),
                                            [](std::string_view l) { return records::speaker_mark_from_json(l); });
}

std::vector<std::string> name_remote_words(std::span<const Word> words, std::span<const records::SpeakerMark> marks) {
    std::vector<const records::SpeakerMark*> ordered;
    ordered.reserve(marks.size());
    for (const auto& m : marks) ordered.push_back(&m);
    // Sorting pointers leaves the caller's marks alone; stability keeps input order among marks of
    // equal time, which decides ties in the search below.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return total_less(a->t, b->t); });

    std::vector<std::string> names;
    names.reserve(words.size());
    for (const Word& w : words) {
        // A word from 10.0 to 10.4 has its midpoint at 10.2 and looks around 10.9, so marks from
        // 9.4 to 12.4 qualify.
        const double ref = (w.start + w.end) * 0.5 + kMarkLookAhead;
        const records::SpeakerMark* choice = nullptr;
        double best = 0;
        for (const auto* m : ordered) {
            const double d = std::fabs(m->t - ref);
            // The strict comparison lets the earlier mark win a tie. A NaN time fails the window
            // test, and a word with no qualifying mark gets the default name.
            if (d <= kMarkWindow && (choice == nullptr || d < best)) {
                choice = m;
                best = d;
            }
        }
        names.emplace_back(choice ? std::string_view(choice->name) : kDefaultRemoteSpeaker);
    }
    return names;
}

std::vector<records::Segment> merge_words(std::span<const Word> words, std::span<const std::string> speakers) {
    std::vector<records::Segment> out;
    const std::size_t n = std::min(words.size(), speakers.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Word& w = words[i];
        // Limits a word's length: one from 5.0 to 9.0 ends at 6.5, and a NaN end also becomes 6.5.
        // If start is NaN there is no usable cap and the end stays as given.
        const double cap = w.start + kWordCap;
        double end = w.end;
        if (std::isnan(end)) end = cap;
        else if (!std::isnan(cap) && cap < end) end = cap;

        if (!out.empty()) {
            records::Segment& last = out.back();
            // The gap runs from the capped end: after 6.5 a word at 7.0 can join and one at 8.0
            // cannot. A NaN time makes a test false and opens a new segment.
            if (last.speaker == speakers[i] && w.start - last.end <= kJoinGap && end - last.start <= kSegmentSpan) {
                last.end = end;
                // No separator is added, because words usually bring their own leading blank; a
                // piece without one continues the previous word. Blanks are tidied after the loop,
                // since doing it per word would strip these separators.
                last.text += w.text;
                continue;
            }
        }
        out.push_back({speakers[i], w.start, end, w.text});
    }
    for (records::Segment& s : out) s.text = normalise_blanks(s.text);
    return out;
}

std::vector<records::Segment> remove_echo_segments(std::vector<records::Segment> segments, std::string_view user_name) {
    std::vector<const records::Segment*> remote;
    for (const auto& s : segments)
        if (s.speaker != user_name) remote.push_back(&s);

    // Decisions are only recorded here. remote points into segments, so nothing may be moved or
    // erased until every comparison is finished.
    std::vector<bool> drop(segments.size(), false);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const records::Segment& user = segments[i];
        if (user.speaker != user_name) continue;
        for (const auto* r : remote) {
            // Written as a negated less-than so that a NaN start skips the pair. Starts exactly 2
            // s apart are not compared.
            if (!(std::fabs(r->start - user.start) < kEchoWindow)) continue;
            if (is_echo(user, *r)) {
                drop[i] = true;
                break;
            }
        }
    }
    std::vector<records::Segment> kept;
    kept.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(segments[i]));
    return kept;
}

std::vector<records::Segment> assemble_segments(std::span<const Word> mic_words, std::span<const Word> system_words,
                                                std::string_view user_name,
                                                std::span<const records::SpeakerMark> marks) {
    const std::vector<std::string> user(mic_words.size(), std::string(user_name));
    std::vector<records::Segment> all = merge_words(mic_words, user);
    const std::vector<std::string> names = name_remote_words(system_words, marks);
    std::vector<records::Segment> remote = merge_words(system_words, names);
    all.insert(all.end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
    all = remove_echo_segments(std::move(all), user_name);
    // Equal starts are settled by stability together with appending the remote segments last;
    // changing either the sort or the insertion order would alter the transcript.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return total_less(a.start, b.start); });
    return all;
}

// Adds up a score per name: 1 for each roster appearance, 3 for each mark, with 3 needed to pass.
// Two appearances alone fail, one mark alone passes. Roster entries are counted first, so names
// known only from marks come after them.
std::vector<std::string> select_participants(const std::filesystem::path& folder) {
    std::map<std::string, int, std::less<>> counts;
    std::vector<std::string> order;
    const auto count = [&](const std::string& name, int weight) {
        auto [it, fresh] = counts.try_emplace(name, 0);
        if (fresh) order.push_back(name);
        it->second += weight;
    };
    const auto snaps =
        read_jsonl<records::Snap>(records::RecordingFolder(folder).roster_jsonl(), [](std::string_view l) { return records::snap_from_json(l); });
    for (const auto& snap : snaps)
        for (const auto& name : snap.names) count(name, kRosterWeight);
    for (const auto& mark : read_speaker_marks(folder)) count(mark.name, kMarkWeight);

    std::vector<std::string> out;
    for (const auto& name : order) {
        // Checked against accepted names, so those below the threshold use up no place.
        if (out.size() == kParticipantLimit) break;
        if (counts.find(name)->second >= kParticipantThreshold) out.push_back(name);
    }
    return out;
}

std::optional<std::string> read_room_text(const std::filesystem::path& folder) {
    const auto text = read_utf8_file(records::RecordingFolder(folder).room_txt());
    if (!text) return std::nullopt;
    std::size_t first = std::string::npos, last = 0;
    for_each_code_point(*text, [&](UChar32 c, std::size_t at, std::size_t next) {
        if (is_space(c)) return;
        if (first == std::string::npos) first = at;
        last = next;
    });
    // An empty or all-blank file was read successfully, so it gives an empty string and not
    // nullopt.
    if (first == std::string::npos) return std::string();
    const std::string_view trimmed = std::string_view(*text).substr(first, last - first);
    std::size_t scalars = 0, cut = trimmed.size();
    for_each_code_point(trimmed, [&](UChar32, std::size_t at, std::size_t) {
        // cut becomes the byte offset of the 301st code point, so the limit counts code points,
        // not bytes, and no UTF-8 sequence is split.
        if (scalars++ == kRoomTextLimit && cut == trimmed.size()) cut = at;
    });
    return std::string(trimmed.substr(0, cut));
}

}  // namespace corvanta::pipeline::asr

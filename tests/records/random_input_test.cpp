// Deterministic random input for every strict reader: mutated valid documents and random bytes.
// No input may crash or hang a reader; every error must be well formed; whatever reads must write
// back to a text that reads as the same record; the parser must agree with nlohmann on validity.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "records/account.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/recording.h"
#include "settings/settings.h"

namespace corvanta {
namespace {

constexpr int kMutantsPerSeed = 1500;
constexpr int kRandomTexts = 1500;

// Checks one reading; true when the text read as a record.
using Check = std::function<bool(std::string_view text)>;

void expect_well_formed(const Error& e, std::string_view text) {
    ASSERT_FALSE(e.message().empty());
    EXPECT_EQ(e.kind(), ErrorKind::Json) << e.message();
    static const std::regex kPos(R"(^(.+) at line (\d+) column (\d+)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.message(), m, kPos)) << e.message();
    std::size_t line = std::stoul(m[2]), col = std::stoul(m[3]);
    // The position must name a place inside the text.
    std::vector<std::size_t> lengths{0};
    for (char c : text) {
        if (c == '\n') lengths.push_back(0);
        else ++lengths.back();
    }
    ASSERT_GE(line, 1u) << e.message();
    ASSERT_LE(line, lengths.size()) << e.message();
    EXPECT_LE(col, lengths[line - 1]) << e.message();
}

template <class T, class Read, class Write>
Check round_trip(Read read, Write write) {
    return [read, write](std::string_view text) {
        auto r = read(text);
        if (!r) {
            expect_well_formed(r.error(), text);
            return false;
        }
        auto again = write(*r);
        if (!again) return true;  // the writer refused (e.g. an instant it cannot write): nothing written
        auto back = read(*again);
        EXPECT_TRUE(back) << *again << ": " << (back ? "" : back.error().message());
        // NaN never comes out of the reader, so plain equality holds.
        if (back) {
            EXPECT_EQ(*back, *r) << text;
        }
        return true;
    };
}

template <class T>
Result<std::string> ok_text(std::string s) {
    return s;
}

struct Target {
    const char* name;
    std::vector<std::string> seeds;
    Check check;
};

std::vector<Target> targets() {
    using namespace records;
    return {
        {"meta",
         {R"({"client_id":"c","title":null,"started_at":"2024-05-01T10:00:00.120+03:00","stopped_at":"2024-05-01 10:00:00Z",)"
          R"("has_system":true,"stage":"recorded","meeting_id":"m"})",
          R"(["c",null,"2024-05-01T10:00:00Z","2024-05-01T10:00:00Z",false,{"uploaded":null},null])"},
         round_trip<Meta>(meta_from_json, meta_to_pretty_json)},
        {"state",
         {R"({"meeting_id":"m","offsets":[16000,4294967296],"next_seq":3,"marks_sent":18446744073709551615,"finished":true})",
          R"([null,[0,0],0,0,false])"},
         round_trip<State>(state_from_json, [](const State& s) { return ok_text<State>(state_to_pretty_json(s)); })},
        {"segment",
         {R"({"speaker":"Анна","start":1.25,"end":2e1,"text":"при\u0432ет \"x\""})", R"(["a",0,1,"b"])"},
         round_trip<Segment>(segment_from_json, segment_to_json)},
        {"transcript",
         {R"([{"speaker":"a","start":0.5,"end":1,"text":"x"},{"speaker":"b","start":1,"end":-0.0,"text":""}])"},
         round_trip<std::vector<Segment>>(segments_from_json,
                                          [](const std::vector<Segment>& v) { return segments_to_json(v); })},
        {"speaker mark",
         {R"({"t":12.5,"name":"Пётр","extra":[1,{"a":null}]})"},
         round_trip<SpeakerMark>(speaker_mark_from_json, [](const SpeakerMark& m) {
             return ok_text<SpeakerMark>(json::dump(speaker_mark_to_value(m)));
         })},
        {"snap",
         {R"({"names":["Анна","Пётр"]})", R"([["a"]])"},
         [](std::string_view text) {
             auto r = snap_from_json(text);
             if (!r) expect_well_formed(r.error(), text);
             return r.has_value();
         }},
        {"tokens",
         {R"({"access_token":"a.b.c","refresh_token":"r","token_type":"bearer"})"},
         [](std::string_view text) {
             auto r = tokens_from_json(text);
             if (!r) expect_well_formed(r.error(), text);
             return r.has_value();
         }},
        {"settings",
         {"{\n  \"server_url\": \"https://a.test/\",\n  \"user_name\": \"Я\",\n  \"model_path\": \"\",\n"
          "  \"keep_audio\": false,\n  \"ui_lang\": \"ru\"\n}",
          R"(["a","b","c",true])"},
         round_trip<settings::Settings>(settings::settings_from_text, [](const settings::Settings& s) {
             return ok_text<settings::Settings>(settings::settings_to_pretty_json(s));
         })},
    };
}

// Bytes that matter to JSON and to the date-time reader, plus a few that are never valid.
constexpr std::string_view kAlphabet = "{}[]\",:0123456789.eE+-tTzZ nulrsfa\\/\n\t\r\x01\x7f\xc3\xa9\xd0\xff";

std::string mutate(std::string s, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < steps; ++k) {
        switch (rng() % 6) {
        case 0:  // replace a byte
            if (!s.empty()) s[pick(s.size())] = kAlphabet[pick(kAlphabet.size())];
            break;
        case 1:  // insert a byte
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), kAlphabet[pick(kAlphabet.size())]);
            break;
        case 2: {  // delete a run
            std::size_t at = pick(s.size() + 1);
            s.erase(at, 1 + pick(8));
            break;
        }
        case 3:  // cut the end off
            s.resize(pick(s.size() + 1));
            break;
        case 4: {  // repeat a run (duplicate keys, extra elements)
            std::size_t at = pick(s.size() + 1), len = 1 + pick(24);
            std::string run = s.substr(at, len);
            s.insert(std::min(s.size(), at + run.size()), run);
            break;
        }
        default:  // a random byte anywhere
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng() & 0xFF));
        }
    }
    return s;
}

std::string random_bytes(std::mt19937_64& rng) {
    std::string s(static_cast<std::size_t>(rng() % 64), '\0');
    for (char& c : s) c = rng() % 2 ? kAlphabet[rng() % kAlphabet.size()] : static_cast<char>(rng() & 0xFF);
    return s;
}

TEST(RandomInput, ReadersSurviveAndErrorsAreWellFormed) {
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.name);
        std::mt19937_64 rng(0xC0FFEE);
        int read_ok = 0;
        for (const std::string& seed : t.seeds) {
            EXPECT_TRUE(t.check(seed));
            for (int i = 0; i < kMutantsPerSeed; ++i) {
                read_ok += t.check(mutate(seed, rng));
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        // Some mutants must still read, or the round trip above was never exercised.
        EXPECT_GT(read_ok, 10);
        for (int i = 0; i < kRandomTexts; ++i) t.check(random_bytes(rng));
    }
}

TEST(RandomInput, ParserAgreesWithNlohmannOnValidity) {
    std::mt19937_64 rng(42);
    const auto all = targets();
    for (int i = 0; i < 6000; ++i) {
        const Target& t = all[static_cast<std::size_t>(i) % all.size()];
        std::string text = mutate(t.seeds[rng() % t.seeds.size()], rng);
        auto mine = json::parse(text);
        if (!mine && mine.error().message().starts_with("number out of range")) continue;  // nlohmann takes inf
        if (text.starts_with("\xEF\xBB\xBF")) continue;                                    // nlohmann skips a BOM
        EXPECT_EQ(mine.has_value(), nlohmann::json::accept(text))
            << text << " -> " << (mine ? "ok" : mine.error().message());
        // A value parsed both ways reads the same through the value path.
        if (mine && nlohmann::json::accept(text) && t.name == std::string("settings")) {
            auto a = settings::settings_from_text(text);
            auto b = settings::settings_from_value(nlohmann::json::parse(text));
            // Duplicate keys are seen only in the text; nlohmann keeps one of them.
            if (a) {
                EXPECT_TRUE(b) << text;
            }
        }
    }
}

}  // namespace
}  // namespace corvanta

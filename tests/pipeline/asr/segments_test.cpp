/*
 * Checks how recognised words become the final segments, and how the side files of a recording
 * folder are read. Words from the system track first get a speaker name from the nearest mark,
 * words of one speaker are then merged into segments, user segments that repeat a remote one are
 * removed, and the rest is sorted by start. The first tests take these steps one by one; the
 * AssembleSegments tests run them together. The FolderInputs tests write small files into a
 * directory of their own and read them back.
 */
#include "pipeline/asr/segments.h"
#include "support/scripted_recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <ostream>
#include <string_view>

namespace corvanta::records {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Segment. Without it a failed comparison would not show speaker, times and text in this readable
// form.
void PrintTo(const Segment& s, std::ostream* os) {
    *os << "{" << s.speaker << ", " << s.start << ", " << s.end << ", \"" << s.text << "\"}";
}
}  // namespace corvanta::records

namespace corvanta::pipeline::asr {
namespace {

using records::Segment;
using records::SpeakerMark;

// Marks a time that is missing. NaN equals nothing, itself included, so an expected value that
// holds it could never match.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Names a single word per case, so that the result depends on nothing but the distance between
// that word and the marks.
TEST(NameRemoteWords, Table) {
    struct Case {
        std::string_view name;
        Word word;
        std::vector<SpeakerMark> marks;
        std::string want;
    };
    // A word from 1.0 to 1.6 s has the reference time 2.0 s.
    const Word w{" слово", 1.0, 1.6};
    // The window includes its edge: 3.5 is 1.5 s from 2.0 and counts, 3.51 does not. In the
    // nearest-mark case the distances are 1.0, 0.2 and 0.5 s. In the tie both marks are 0.5 s away
    // and the later one is listed first, so merely keeping the first hit in file order would fail.
    const std::vector<Case> cases = {
        {"no marks", w, {}, "Спикер 2"},
        {"a mark 1.5 s after the reference", w, {{3.5, "Анна"}}, "Анна"},
        {"a mark 1.5 s before the reference", w, {{0.5, "Анна"}}, "Анна"},
        {"a mark just beyond the window", w, {{3.51, "Анна"}}, "Спикер 2"},
        {"the nearest mark wins", w, {{3.0, "Далёкий"}, {2.2, "Близкий"}, {1.5, "Средний"}}, "Близкий"},
        {"of equally near marks the earlier in time", w, {{2.5, "Позже"}, {1.5, "Раньше"}}, "Раньше"},
        {"of marks at the same time the earlier in the file", w, {{2.5, "Первый"}, {2.5, "Второй"}}, "Первый"},
        {"a word without a time", {" x", kNaN, 1.0}, {{2.0, "Анна"}}, "Спикер 2"},
        {"a mark without a time is never near", w, {{kNaN, "Анна"}}, "Спикер 2"},
    };
    for (const Case& c : cases) {
        const std::vector<Word> words = {c.word};
        const auto names = name_remote_words(words, c.marks);
        // ASSERT leaves the test here, since names[0] must not be read from an empty result.
        ASSERT_EQ(names.size(), 1U) << c.name;
        EXPECT_EQ(names[0], c.want) << c.name;
    }
}

// The speakers vector runs parallel to the words: speakers[i] belongs to words[i]. Times are
// compared exactly, without a tolerance.
TEST(MergeWords, Table) {
    struct Case {
        std::string_view name;
        std::vector<Word> words;
        std::vector<std::string> speakers;
        std::vector<Segment> want;
    };
    // The gap is measured from the end of the segment to the start of the next word: 1.8 - 1.0 =
    // 0.8 joins, 1.85 - 1.0 = 0.85 does not. Word pieces are strung together as they are, so a
    // leading blank is what separates words: " вет" starts a new one, while "ств" and "ую" extend
    // it. The blanks include Unicode ones such as U+00A0 and U+2003, not just ASCII.
    const std::vector<Case> cases = {
        {"a long word is capped at 1.5 s", {{" долго", 2.0, 5.0}}, {"Я"}, {{"Я", 2.0, 3.5, "долго"}}},
        {"a word 0.8 s after the segment joins it",
         {{" a", 0.5, 1.0}, {" b", 1.8, 2.0}}, {"Я", "Я"}, {{"Я", 0.5, 2.0, "a b"}}},
        {"a word 0.85 s after opens a new segment",
         {{" a", 0.5, 1.0}, {" b", 1.85, 2.0}}, {"Я", "Я"}, {{"Я", 0.5, 1.0, "a"}, {"Я", 1.85, 2.0, "b"}}},
        {"pieces without a blank continue the previous word",
         {{" При", 0.0, 0.2}, {" вет", 0.2, 0.4}, {"ств", 0.4, 0.6}, {"ую", 0.6, 0.8}}, {"Я", "Я", "Я", "Я"},
         {{"Я", 0.0, 0.8, "При ветствую"}}},
        {"another speaker between splits the run",
         {{" a", 0.0, 0.2}, {" b", 0.2, 0.4}, {" c", 0.4, 0.6}}, {"Я", "Анна", "Я"},
         {{"Я", 0.0, 0.2, "a"}, {"Анна", 0.2, 0.4, "b"}, {"Я", 0.4, 0.6, "c"}}},
        {"inner white space collapses to one blank",
         {{"  a\t\u00A0", 0.0, 0.2}, {"\u2003 b\n", 0.2, 0.4}}, {"Я", "Я"}, {{"Я", 0.0, 0.4, "a b"}}},
        {"a blank-only text stays empty", {{"   ", 0.0, 0.2}}, {"Я"}, {{"Я", 0.0, 0.2, ""}}},
        {"a word without an end gets its start + 1.5", {{" a", 1.0, kNaN}}, {"Я"}, {{"Я", 1.0, 2.5, "a"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(merge_words(c.words, c.speakers), c.want) << c.name;
}

TEST(MergeWords, SegmentSpanStopsAt30Seconds) {
    // Touching 1.5-s words from 1.0 s; the last one ends at 31.0 s (joins) or 31.01 s (does not).
    for (const double last_end : {31.0, 31.01}) {
        std::vector<Word> words;
        // The words touch, the nineteenth running from 28.0 to 29.5 s. The last word follows at
        // 29.5 or 29.51 s, far inside the 0.8 s gap limit, so nothing but the span can cause a
        // split.
        for (int i = 0; i < 19; ++i) words.push_back({" w", 1.0 + 1.5 * i, 2.5 + 1.5 * i});
        words.push_back({" last", last_end - 1.5, last_end});
        const std::vector<std::string> speakers(words.size(), "Я");
        const auto got = merge_words(words, speakers);
        ASSERT_EQ(got.size(), last_end == 31.0 ? 1U : 2U) << last_end;
        EXPECT_EQ(got.back().end, last_end);
        EXPECT_EQ(got.front().start, 1.0);
    }
}

// A gap to a NaN start cannot be computed, so the word opens its own segment although speaker and
// end time would fit.
TEST(MergeWords, WordWithoutAStartNeverJoins) {
    const std::vector<Word> words = {{" a", 0.0, 0.5}, {" b", kNaN, 0.6}};
    const std::vector<std::string> speakers = {"Я", "Я"};
    const auto got = merge_words(words, speakers);
    ASSERT_EQ(got.size(), 2U);
    // Compares the text alone, because a whole-segment comparison would fail on a NaN start.
    EXPECT_EQ(got[1].text, "b");
}

// A user segment is dropped when more than 0.7 of its words occur in a remote segment that starts
// less than 2.0 s before or after it. The share is taken of the user's words, not of the remote
// ones.
TEST(RemoveEcho, Table) {
    struct Case {
        std::string_view name;
        std::vector<Segment> in;
        std::vector<Segment> want;
    };
    const Segment remote_two{"Анна", 10.0, 11.0, "Да, КОНЕЧНО"};
    const Segment remote_da{"Анна", 10.0, 10.3, "да"};
    // Starts 0.5 s after remote_da, so time alone would make it an echo. It is kept because just
    // one of its eight words, "да", is shared.
    const Segment user_long{"Я", 10.5, 14.0, "да я думаю что это надо сделать завтра"};
    const std::string ten = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10";
    // Starts are what is compared: 11.9 - 10.0 = 1.9 s is near enough, 12.0 - 10.0 = 2.0 s is not.
    // "надо сделать" has 2 of 2 words in the longer remote text and goes. The speaker name alone
    // tells user from remote, so a remote speaker who is also called "Я" can lose segments.
    const std::vector<Case> cases = {
        {"all of the user's words heard within 1.9 s: dropped",
         {remote_two, {"Я", 11.9, 13.0, "Да, конечно"}}, {remote_two}},
        {"exactly 2.0 s apart: kept",
         {remote_two, {"Я", 12.0, 13.0, "Да, конечно"}}, {remote_two, {"Я", 12.0, 13.0, "Да, конечно"}}},
        {"the same before the remote one", {{"Я", 8.5, 9.0, "да, конечно"}, remote_two}, {remote_two}},
        {"7 of 10 user words (exactly 0.7): kept",
         {{"Анна", 0.0, 1.0, "w1 w2 w3 w4 w5 w6 w7 x y z"}, {"Я", 0.5, 1.0, ten}},
         {{"Анна", 0.0, 1.0, "w1 w2 w3 w4 w5 w6 w7 x y z"}, {"Я", 0.5, 1.0, ten}}},
        {"8 of 10 user words: dropped",
         {{"Анна", 0.0, 1.0, "w1 w2 w3 w4 w5 w6 w7 w8 y z"}, {"Я", 0.5, 1.0, ten}},
         {{"Анна", 0.0, 1.0, "w1 w2 w3 w4 w5 w6 w7 w8 y z"}}},
        {"a one-word remote reply does not delete a long user segment",
         {remote_da, user_long}, {remote_da, user_long}},
        {"a short user segment inside a long remote one is an echo",
         {{"Анна", 0.0, 5.0, "я думаю что это надо сделать завтра"}, {"Я", 1.0, 2.0, "надо сделать"}},
         {{"Анна", 0.0, 5.0, "я думаю что это надо сделать завтра"}}},
        {"an empty user text is never dropped", {remote_two, {"Я", 10.0, 10.5, ""}},
         {remote_two, {"Я", 10.0, 10.5, ""}}},
        {"remote segments are never dropped", {remote_two, {"Борис", 10.1, 11.0, "да конечно"}},
         {remote_two, {"Борис", 10.1, 11.0, "да конечно"}}},
        {"a remote segment named like the user counts as the user's",
         {remote_two, {"Я", 10.5, 11.0, "да, конечно"}, {"Я", 10.0, 11.0, "Да, КОНЕЧНО"}},
         {remote_two}},
        {"case is folded the Unicode way (final sigma too)",
         {{"Анна", 0.0, 1.0, "ÉCOLE ΣΟΦΟΣ"}, {"Я", 0.0, 1.0, "\u00E9cole \u03C3\u03BF\u03C6\u03BF\u03C2"}},
         {{"Анна", 0.0, 1.0, "ÉCOLE ΣΟΦΟΣ"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(remove_echo_segments(c.in, "Я"), c.want) << c.name;
}

// Runs the whole chain on two tracks, with starts, names and shared words chosen so that every
// step leaves a trace in the result.
TEST(AssembleSegments, NamesMergesRemovesEchoAndSorts) {
    const std::vector<Word> mic = {{" Добрый", 0.0, 0.4}, {" день", 0.4, 0.8}, {" да", 5.0, 5.2},
                                   {" конечно", 5.2, 5.6}};
    const std::vector<Word> sys = {{" Здравствуйте", 0.0, 0.8}, {" Да,", 4.9, 5.1}, {" конечно", 5.1, 5.5},
                                   {" Итак", 20.0, 20.5}};
    // The mark at 5.8 s is close to the two system words between 4.9 and 5.5 s and far from those
    // at 0.0 and 20.0 s, which therefore fall back to "Спикер 2".
    const std::vector<SpeakerMark> marks = {{5.8, "Анна"}};
    const auto got = assemble_segments(mic, sys, "Я", marks);
    const std::vector<Segment> want = {
        {"Я", 0.0, 0.8, "Добрый день"},      // equal start: the microphone first
        {"Спикер 2", 0.0, 0.8, "Здравствуйте"},
        {"Анна", 4.9, 5.5, "Да, конечно"},
        // Shares only "конечно" with "Да, конечно" (punctuation stays with its word): 1 of 2, kept.
        {"Я", 5.0, 5.6, "да конечно"},
        {"Спикер 2", 20.0, 20.5, "Итак"},
    };
    EXPECT_EQ(got, want);
}

// Marks carry the time of the whole recording, so the 60 s base has to be in the words before they
// are named; at 0.2 s the remote word would be far from the mark at 61.0 s.
TEST(AssembleSegments, ScriptedWordsOfBothTracksAtTheirBase) {
    // As a live step at 60 s runs it: each track recognised from its offset, then assembled.
    test::ScriptedRecognizer mic, sys;
    mic.push({{" Привет", 0.5, 0.9}, {" всем", 0.9, 1.3}});
    sys.push({{" Привет", 0.2, 0.6}});
    const std::vector<float> samples(32000, 0.0F);
    const std::vector<SpeechRange> ranges = {{0, 32000}};
    const auto a = mic.transcribe(samples, ranges, 60.0);
    const auto b = sys.transcribe(samples, ranges, 60.0);
    ASSERT_TRUE(a && b);
    const std::vector<SpeakerMark> marks = {{61.0, "Борис"}};
    // The user's segment survives although it starts 0.3 s after the remote one: "Привет" is 1 of
    // its 2 words, a share of 0.5.
    const std::vector<Segment> want = {{"Борис", 60.2, 60.6, "Привет"}, {"Я", 60.5, 61.3, "Привет всем"}};
    EXPECT_EQ(assemble_segments(*a, *b, "Я", marks), want);
}

TEST(AssembleSegments, EmptyInputsGiveNothing) {
    EXPECT_TRUE(assemble_segments({}, {}, "Я", {}).empty());
}

// Gives each test a directory named after it, so tests do not see each other's files. The test
// info is available in the initialiser because GoogleTest builds the fixture while that test is
// current.
class FolderInputs : public ::testing::Test {
protected:
    std::filesystem::path dir_ = std::filesystem::path(CORVANTA_BINARY_DIR) / "test-data" / "asr-folder" /
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left behind; several tests begin by expecting a file to be
    // absent.
    void SetUp() override {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // Binary mode keeps "\r\n" and invalid bytes exactly as given, and truncation lets a test
    // replace a file. The temporary stream closes at the end of the statement, so the text is on
    // disk before the reader opens it.
    void write(std::string_view name, std::string_view text) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    }
};

// Bad lines are skipped one at a time and the good ones around them still count. An object with
// extra keys and a plain [time, name] array are both accepted.
TEST_F(FolderInputs, SpeakerMarksSkipBadLines) {
    EXPECT_TRUE(read_speaker_marks(dir_).empty());
    write("speakers.jsonl",
          "{\"t\": 1.5, \"name\": \"Анна\"}\r\n"
          "\n"
          "not json\n"
          "{\"name\": \"без времени\"}\n"
          "{\"t\": 2, \"name\": \"Борис\", \"extra\": [1]}\n"
          "[3.0, \"Вера\"]");  // a final line without LF counts
    const std::vector<SpeakerMark> want = {{1.5, "Анна"}, {2.0, "Борис"}, {3.0, "Вера"}};
    EXPECT_EQ(read_speaker_marks(dir_), want);

    // The byte 0xFF cannot occur in UTF-8. Unlike a bad JSON line, it discards the file as a
    // whole.
    write("speakers.jsonl", "{\"t\": 1.5, \"name\": \"\xff\"}\n");
    EXPECT_TRUE(read_speaker_marks(dir_).empty()) << "a file that is not UTF-8 counts as absent";
}

// Names come out once each, in the order first seen, roster before speaker marks. The number of
// mentions does not reorder them: "Трижды" is on three lines but stays behind "Двоечник", which is
// on two.
TEST_F(FolderInputs, Participants) {
    EXPECT_TRUE(select_participants(dir_).empty());
    write("roster.jsonl",
          "{\"names\": [\"Двоечник\", \"Трижды\", \"Дважды в строке\", \"Дважды в строке\"]}\n"
          "{\"names\": [\"Двоечник\", \"Трижды\", \"Дважды в строке\"]}\n"
          "garbage\n"
          "{\"names\": []}\n"
          "{\"names\": [\"Трижды\"]}\n");
    write("speakers.jsonl", "{\"t\": 1, \"name\": \"Отметка\"}\n{\"t\": 2, \"name\": \"Двоечник\"}\n");
    const std::vector<std::string> want = {"Двоечник", "Трижды", "Дважды в строке", "Отметка"};
    EXPECT_EQ(select_participants(dir_), want);
}

// Three identical lines name n0 to n249, so the cap of 200 must cut the list after n199.
TEST_F(FolderInputs, ParticipantsAreCappedAt200InFirstSeenOrder) {
    std::string roster;
    for (int round = 0; round < 3; ++round) {
        roster += "{\"names\": [";
        for (int i = 0; i < 250; ++i) roster += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
        roster += "]}\n";
    }
    write("roster.jsonl", roster);
    const auto got = select_participants(dir_);
    ASSERT_EQ(got.size(), 200U);
    EXPECT_EQ(got.front(), "n0");
    EXPECT_EQ(got.back(), "n199");
}

TEST_F(FolderInputs, RoomText) {
    // An absent file gives nullopt, while the blank and empty files below give an empty string;
    // callers can tell the two apart.
    EXPECT_EQ(read_room_text(dir_), std::nullopt);
    struct Case {
        std::string_view name;
        std::string file;
        std::optional<std::string> want;
    };
    // "ж" takes two bytes in UTF-8, so this is 600 bytes long and a limit counted in bytes would
    // cut it.
    const std::string ru300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "ж";
        return s;
    }();
    // Trimming comes before the cut to 300: were the two leading blanks counted, only 298 letters
    // would remain.
    const std::vector<Case> cases = {
        {"blanks only", " \t\n\u3000 ", std::string()},
        {"empty", "", std::string()},
        {"trimmed at both ends", "\u00A0 Переговорная 3\r\n", std::string("Переговорная 3")},
        {"301 characters keep the first 300", "  " + ru300 + "я  ", ru300},
        {"300 characters stay", ru300, ru300},
        {"not UTF-8 counts as absent", "комната \xC3", std::nullopt},
    };
    for (const Case& c : cases) {
        write("room.txt", c.file);
        EXPECT_EQ(read_room_text(dir_), c.want) << c.name;
    }
}

}  // namespace
}  // namespace corvanta::pipeline::asr

/*
 * Checks how a signal is cut into speech ranges by the loudness of its frames. Test signals are
 * described as runs of quiet and loud frames, which signal() turns into samples, while frames()
 * turns expected ranges from frames into samples, the unit split_speech returns. The tables pin
 * the limits on run length, pauses, widening and merging from both sides.
 */
#include "pipeline/asr/splitter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <vector>

namespace corvanta::pipeline::asr {
namespace {

// A signal described as runs of frames of constant level (a constant level is its own RMS).
struct Run {
    std::size_t frames;
    float level;
};

// The extra samples add a piece at the end that need not fill a frame, to test clipping at the
// sample count.
std::vector<float> signal(const std::vector<Run>& runs, std::size_t extra_loud_samples = 0) {
    std::vector<float> s;
    for (const Run& r : runs) s.insert(s.end(), r.frames * kFrameLen, r.level);
    s.insert(s.end(), extra_loud_samples, 0.5F);
    return s;
}

}  // namespace

// Stands between the two unnamed namespaces on purpose: GoogleTest looks it up through the
// namespace of SpeechRange and would not find it inside an unnamed one.
void PrintTo(const SpeechRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << ")"; }

namespace {

constexpr float Q = 0.0F;  // digital silence
constexpr float L = 0.5F;  // speech

// Takes its argument by value, as the ranges are scaled in place.
std::vector<SpeechRange> frames(std::vector<SpeechRange> in_frames) {
    for (auto& r : in_frames) {
        r.start *= kFrameLen;
        r.end *= kFrameLen;
    }
    return in_frames;
}

// The last frame holds three samples of magnitude 0.3, so its RMS is 0.3. Divided by the full 480
// it would come out near 0.024 and speech at the end would look quiet.
TEST(FrameRms, ShortLastFrameCountsWithItsOwnLength) {
    std::vector<float> s(480, 0.0F);
    s.insert(s.end(), {0.3F, -0.3F, 0.3F});
    const auto e = frame_rms(s, 480);
    ASSERT_EQ(e.size(), 2U);
    EXPECT_FLOAT_EQ(e[0], 0.0F);
    EXPECT_FLOAT_EQ(e[1], 0.3F);
    EXPECT_TRUE(frame_rms({}, 480).empty());
}

TEST(SplitSpeech, Table) {
    struct Case {
        std::string_view name;
        std::vector<float> samples;
        std::vector<SpeechRange> want;
    };
    // Ranges are half-open. Eight loud frames after 50 quiet ones cover [50, 58) and widen by
    // seven to [43, 65). A lone loud frame sets the floor itself: three times 0.5 is 1.5, which it
    // cannot exceed. Seven loud frames are too few once silence closes the run, yet enough when
    // the signal ends first. With 200 of 220 frames silent, three times zero would let any sound
    // pass, so a fixed minimum between 0.009 and 0.011 decides.
    const std::vector<Case> cases = {
        {"no samples", {}, {}},
        {"one short loud frame is its own noise floor", std::vector<float>(100, L), {}},
        {"one full loud frame is its own noise floor", std::vector<float>(480, L), {}},
        {"seven loud frames then eleven quiet are dropped", signal({{50, Q}, {7, L}, {50, Q}}), {}},
        {"seven loud frames at the very end are kept to the last frame",
         signal({{50, Q}, {7, L}}), frames({{43, 57}})},
        {"eight loud frames are kept and widened by seven", signal({{50, Q}, {8, L}, {50, Q}}),
         frames({{43, 65}})},
        {"ten quiet frames keep one run", signal({{50, Q}, {5, L}, {10, Q}, {5, L}, {50, Q}}),
         frames({{43, 77}})},
        {"eleven quiet frames split it (both halves too short)",
         signal({{50, Q}, {5, L}, {11, Q}, {5, L}, {50, Q}}), {}},
        {"trailing quiet frames of an open run reach the end", signal({{50, Q}, {8, L}, {3, Q}}),
         frames({{43, 61}})},
        {"a run near the start widens to zero", signal({{3, Q}, {8, L}, {50, Q}}), frames({{0, 18}})},
        {"the end is clipped to the sample count", signal({{50, Q}, {8, L}}, 100),
         {{43 * kFrameLen, 58 * kFrameLen + 100}}},
        // Widened ranges [93,127) and [s-7, ...): 66 frames apart still merge, 67 do not.
        {"66 frames apart merge", signal({{100, Q}, {20, L}, {80, Q}, {20, L}, {200, Q}}),
         frames({{93, 227}})},
        {"67 frames apart stay apart", signal({{100, Q}, {20, L}, {81, Q}, {20, L}, {200, Q}}),
         frames({{93, 127}, {194, 228}})},
        // A merge stops short of 934 frames: 1019 + 7 - 93 = 933 merges, one frame more does not.
        {"a merge reaching 933 frames is made", signal({{100, Q}, {400, L}, {20, Q}, {499, L}, {181, Q}}),
         frames({{93, 1026}})},
        {"a merge reaching 934 frames starts a new range",
         signal({{100, Q}, {400, L}, {20, Q}, {500, L}, {180, Q}}), frames({{93, 507}, {513, 1027}})},
        {"a single long run is never cut", signal({{300, Q}, {1000, L}, {300, Q}}), frames({{293, 1307}})},
        // With no digital silence the floor is the fifth-lowest energy: 0.1, so 0.3 is the threshold.
        {"at or below three times the floor is quiet", signal({{100, 0.1F}, {20, 0.29F}, {100, 0.1F}}), {}},
        {"above three times the floor is loud", signal({{100, 0.1F}, {20, 0.31F}, {100, 0.1F}}),
         frames({{93, 127}})},
        {"over a fifth silent: the floor is 0.01", signal({{100, Q}, {20, 0.011F}, {100, Q}}),
         frames({{93, 127}})},
        {"over a fifth silent: 0.009 stays quiet", signal({{100, Q}, {20, 0.009F}, {100, Q}}), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_speech(c.samples), c.want) << c.name;
    }
}

// The loud runs [100, 110) and [210, 220) widen to [93, 117) and [203, 227), 86 frames apart and
// so too far to merge.
TEST(SplitSpeech, KeepsTheEnergyOrderOfItsInput) {
    // The floor is taken from a sorted copy; the scan must still see the frames in time order.
    const auto s = signal({{100, Q}, {10, L}, {100, Q}, {10, L}, {100, Q}});
    EXPECT_EQ(split_speech(s), frames({{93, 117}, {203, 227}}));
}

}  // namespace
}  // namespace corvanta::pipeline::asr

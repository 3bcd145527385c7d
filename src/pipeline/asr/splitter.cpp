/*
 * Finds the stretches of speech in a buffer by loudness. split_speech gets one RMS value per frame
 * from frame_rms, derives a threshold from the quieter part of the buffer, collects runs of loud
 * frames, then pads and joins them. These steps work in frame indices; only the last loop turns
 * them into sample positions.
 */
#include "pipeline/asr/splitter.h"

#include <algorithm>
#include <cmath>

namespace corvanta::pipeline::asr {

namespace {

constexpr std::size_t kMaxQuietFrames = 10;   // 300 ms of pause stay inside a phrase
constexpr std::size_t kMinRunFrames = 8;      // shorter phrases are dropped unless they end the buffer
constexpr std::size_t kPadFrames = 7;         // 210 ms of context on each side
constexpr std::size_t kMaxMergedFrames = 934; // a merged range stays inside one 30-s window
constexpr std::size_t kMergeGapFrames = 66;
constexpr float kMinThreshold = 0.01F;

}  // namespace

std::vector<float> frame_rms(std::span<const float> samples, std::size_t frame_len) {
    std::vector<float> out;
    if (frame_len == 0) return out;
    // Rounded up for a partial last frame: 1000 samples at 480 per frame give 3 values, the last
    // over 40 samples.
    out.reserve((samples.size() + frame_len - 1) / frame_len);
    for (std::size_t at = 0; at < samples.size(); at += frame_len) {
        const auto frame = samples.subspan(at, std::min(frame_len, samples.size() - at));
        float sum = 0.0F;
        for (float s : frame) sum += s * s;
        out.push_back(std::sqrt(sum / static_cast<float>(frame.size())));
    }
    return out;
}

std::vector<SpeechRange> split_speech(std::span<const float> samples) {
    const std::vector<float> e = frame_rms(samples, kFrameLen);
    const std::size_t frames = e.size();
    if (frames == 0) return {};

    std::vector<float> sorted = e;
    // Takes the 20th percentile as the noise level without a full sort. The index stays below
    // frames for any non-empty buffer: 100 frames use index 20, 3 frames index 0.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(frames / 5), sorted.end());
    const float noise = sorted[frames / 5];
    // The floor keeps a nearly silent buffer from having its faint noise taken for speech.
    const float threshold = std::max(3.0F * noise, kMinThreshold);

    // Runs of loud frames, in frame indices.
    std::vector<SpeechRange> runs;
    bool in_run = false;
    std::size_t start = 0, end = 0, quiet = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const bool loud = e[i] > threshold;
        if (!in_run) {
            if (loud) {
                in_run = true;
                start = i;
                end = i + 1;
                quiet = 0;
            }
        } else if (loud) {
            end = i + 1;
            quiet = 0;
        } else if (quiet < kMaxQuietFrames) {
            // Ten quiet frames in a row are tolerated; the eleventh closes the run.
            ++quiet;
        } else {
            if (end - start >= kMinRunFrames) runs.push_back({start, end});
            in_run = false;
        }
    }
    // Speech reaching the end of the buffer is kept whatever its length: more may follow.
    if (in_run) runs.push_back({start, frames});

    std::vector<SpeechRange> merged;
    for (const SpeechRange& r : runs) {
        const std::size_t s = r.start < kPadFrames ? 0 : r.start - kPadFrames;
        const std::size_t en = std::min(r.end + kPadFrames, frames);
        if (!merged.empty()) {
            SpeechRange& last = merged.back();
            // A range ending at frame 67 takes in one starting at 133 or earlier, provided the
            // whole span stays under 934 frames.
            if (en - last.start < kMaxMergedFrames && s <= last.end + kMergeGapFrames) {
                last.end = en;
                continue;
            }
        }
        merged.push_back({s, en});
    }

    for (SpeechRange& r : merged) {
        r.start *= kFrameLen;
        // The last frame may be partial, so its full length could point past the buffer.
        r.end = std::min(r.end * kFrameLen, samples.size());
    }
    return merged;
}

}  // namespace corvanta::pipeline::asr

/*
 * Checks the track writer byte by byte, and the two readers on files that are growing, cut short,
 * too short or not WAV. Creating a writer puts a header with zero lengths on disk, samples follow
 * through a buffer, and update_header, finish or the writer's destruction brings the lengths up to
 * date. The readers go by the bytes in the file and not by those lengths, so they also work beside
 * a live writer. Where a position is checked, a sample's value is its index, so a read from the
 * wrong place shows at once.
 */
#include "audio/wav/wav_file.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

namespace corvanta::audio::testing {
namespace {

TEST(WavFile, NewFileIsACanonicalHeaderWithZeroLengths) {
    TempDir dir;
    auto w = WavWriter::create(dir / "t.wav");
    ASSERT_TRUE(w) << w.error().chain();
    // Fields are little-endian: 36 is the file size of 44 less the first 8 bytes, 0x3e80 is 16,000
    // samples per second, and 0x7d00 is 32,000 bytes per second at two bytes for each mono sample.
    const std::array<std::uint8_t, 44> want{
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    auto bytes = file_bytes(dir / "t.wav");
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()));
}

TEST(WavFile, SamplesAreLittleEndianAndHeaderFollowsUpdates) {
    TempDir dir;
    auto w = WavWriter::create(dir / "t.wav");
    ASSERT_TRUE(w);
    for (std::int16_t s : {std::int16_t{1}, std::int16_t{-2}, std::int16_t{32767}, std::int16_t{-32768}})
        ASSERT_TRUE(w->write(s));
    // Updating must also push out the buffered samples, or the header would promise more than the
    // file holds: 44 + 4 * 2 = 52 bytes.
    ASSERT_TRUE(w->update_header());
    auto bytes = file_bytes(dir / "t.wav");
    ASSERT_EQ(bytes.size(), 52u);
    const std::array<std::uint8_t, 8> data{0x01, 0x00, 0xfe, 0xff, 0xff, 0x7f, 0x00, 0x80};
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 44));
    EXPECT_EQ(header_lengths(dir / "t.wav").data, 8u);
    EXPECT_EQ(header_lengths(dir / "t.wav").riff, 44u);
    ASSERT_TRUE(w->finish());
    expect_finished_track(dir / "t.wav", 4);
}

TEST(WavFile, DroppingAWriterStillFinishesTheHeader) {
    TempDir dir;
    {
        auto w = WavWriter::create(dir / "t.wav");
        ASSERT_TRUE(w);
        for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write(static_cast<std::int16_t>(i)));
    }
    expect_finished_track(dir / "t.wav", 5000);
}

TEST(WavFile, CreateFailsWithThePathInTheMessage) {
    TempDir dir;
    auto w = WavWriter::create(dir / "missing" / "t.wav");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().chain().find("missing/t.wav"), std::string::npos) << w.error().chain();
    EXPECT_EQ(w.error().kind(), ErrorKind::Io);
}

TEST(WavFile, ReadersSeeAGrowingFileWhateverTheHeaderSays) {
    TempDir dir;
    auto w = WavWriter::create(dir / "t.wav");
    ASSERT_TRUE(w);
    for (int i = 0; i < 6000; ++i) ASSERT_TRUE(w->write(static_cast<std::int16_t>(i)));
    // No header update yet: the header still says 0, the written buffers are there.
    EXPECT_EQ(header_lengths(dir / "t.wav").data, 0u);
    auto all = read_track_samples(dir / "t.wav", 0);
    ASSERT_TRUE(all) << all.error().chain();
    // Samples still in the writer's buffer are not visible to a reader, so the test asks for at
    // least 2,048 and not for all 6,000.
    ASSERT_GE(all->size(), 2048u);
    EXPECT_EQ((*all)[100], 100);

    ASSERT_TRUE(w->finish());
    auto from = read_track_samples(dir / "t.wav", 5990);
    ASSERT_TRUE(from);
    ASSERT_EQ(from->size(), 10u);
    EXPECT_EQ(from->front(), 5990);
    // A start beyond the end is a success with no samples, while asking for a tail longer than the
    // track is an error.
    auto past_end = read_track_samples(dir / "t.wav", 7000);
    ASSERT_TRUE(past_end);
    EXPECT_TRUE(past_end->empty());

    auto tail = read_track_tail(dir / "t.wav", 4800);
    ASSERT_TRUE(tail) << tail.error().chain();
    ASSERT_EQ(tail->size(), 4800u);
    EXPECT_EQ(tail->front(), 1200);
    EXPECT_EQ(tail->back(), 5999);
}

TEST(WavFile, ReadersLeaveOutAHalfSampleAtTheEnd) {
    // A write cut short (a full disk) can end the file in the middle of a sample.
    TempDir dir;
    {
        auto w = WavWriter::create(dir / "t.wav");
        ASSERT_TRUE(w);
        for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write(static_cast<std::int16_t>(i)));
        ASSERT_TRUE(w->finish());
    }
    // The temporary stream closes at the end of this statement, so the odd byte is on disk before
    // the readers run. A tail counted back from the raw end of the file would start between the
    // two bytes of a sample.
    std::ofstream(dir / "t.wav", std::ios::binary | std::ios::app).put('\x7f');

    auto tail = read_track_tail(dir / "t.wav", 3);
    ASSERT_TRUE(tail) << tail.error().chain();
    EXPECT_EQ(*tail, (std::vector<std::int16_t>{4997, 4998, 4999}));
    auto from = read_track_samples(dir / "t.wav", 4998);
    ASSERT_TRUE(from) << from.error().chain();
    EXPECT_EQ(*from, (std::vector<std::int16_t>{4998, 4999}));
    EXPECT_TRUE(read_track_tail(dir / "t.wav", 5000));
    EXPECT_FALSE(read_track_tail(dir / "t.wav", 5001)) << "the half sample is not a sample";
}

TEST(WavFile, ReadersRefuseShortAndForeignFiles) {
    TempDir dir;
    {
        auto w = WavWriter::create(dir / "short.wav");
        ASSERT_TRUE(w);
        for (int i = 0; i < 4799; ++i) ASSERT_TRUE(w->write(1));
    }
    // 4,799 samples plus the header are more than 9,600 bytes, but the header is not audio.
    EXPECT_FALSE(read_track_tail(dir / "short.wav", 4800));
    EXPECT_TRUE(read_track_tail(dir / "short.wav", 4799));
    EXPECT_FALSE(read_track_tail(dir / "none.wav", 1));

    // 100 bytes are more than a 44-byte header, so the refusal has to come from the content and
    // not from the length.
    std::ofstream(dir / "text.wav") << std::string(100, 'x');
    EXPECT_FALSE(read_track_samples(dir / "text.wav", 0));
    EXPECT_FALSE(read_track_samples(dir / "none.wav", 0));
}

}  // namespace
}  // namespace corvanta::audio::testing

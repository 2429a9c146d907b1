// Embedded subtitle packets: what a packet feeds into the session's track
// (and what it does not), and the demux thread handing a real file's cues over.
#include "core/tracks/SubtitleSession.hpp"

#include "CoreTestFixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fstream>
#include <string>

namespace coretest {
namespace {

// Owns its bytes and takes their count from the string, so zero bytes inside a payload survive.
struct Packet {
    qx::PacketPtr p{av_packet_alloc()};
    Packet(const std::string& bytes, std::int64_t pts, std::int64_t duration) {
        av_new_packet(p.get(), static_cast<int>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), p->data);
        p->pts = pts;
        p->duration = duration;
    }
};

qx::SubtitleSession session(bool movText = false) {
    qx::SubtitleSession s;
    s.active = true;
    s.isMovText = movText;
    // Ticks are milliseconds: a pts of 200 becomes 200000 µs.
    s.timeBase = {1, 1000};
    return s;
}

TEST(SubtitleFeed, ACueIsFedOnceWithItsTimesAndBadPacketsAreSkipped) {
    qx::SubtitleSession s = session();
    // The temporary Packet is gone after this statement, so the cue must hold its own copy of the
    // text.
    auto cue = qx::feedSubtitlePacket(s, Packet("Hello", 200, 700).p.get());
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->text, "Hello");
    EXPECT_EQ(cue->startUs, 200000);
    EXPECT_EQ(cue->durationUs, 700000);
    // Read again after a seek: not fed twice.
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet("Hello", 200, 700).p.get()));
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet("", 900, 100).p.get()));
    // \xC3 opens a two-byte sequence, but \x28 cannot continue it. The whole packet is dropped,
    // not just the bad bytes.
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet("bad \xC3\x28 bytes", 900, 100).p.get()));
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet("\xED\xA0\x80", 900, 100).p.get()));  // a surrogate
    // The literal is split because a hex escape swallows all hex digits that follow, and the e
    // would become part of \x9F.
    EXPECT_TRUE(qx::feedSubtitlePacket(s, Packet("Gr\xC3\xBC\xC3\x9F" "e", 900, 100).p.get()));
    EXPECT_EQ(s.cueCount, 2);
    // UTF-8 bytes are counted, not characters: 5 for the first cue and 2 + 2 + 2 + 1 = 7 for the
    // second. Repeated and rejected packets add nothing.
    EXPECT_EQ(s.cueBytes, 5 + 7);
    qx::SubtitleSession off;
    EXPECT_FALSE(qx::feedSubtitlePacket(off, Packet("Hello", 0, 1).p.get()));
}

TEST(SubtitleFeed, MovTextLengthPrefixNeverReachesPastThePacket) {
    qx::SubtitleSession s = session(true);
    // The explicit lengths keep the zero bytes, at which a plain C string would end. One byte is
    // too short for the two-byte prefix.
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet(std::string("\x00", 1), 0, 1).p.get()));
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet(std::string("\x00\x00rest", 6), 0, 1).p.get()));
    // The prefix says 2, so the text is "Hi" and the byte after it is left out.
    auto cue = qx::feedSubtitlePacket(s, Packet(std::string("\x00\x02Hi!", 5), 0, 1).p.get());
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->text, "Hi");
    // The prefix claims 65535 bytes but only 5 follow, so the length is cut to what the packet
    // holds.
    cue = qx::feedSubtitlePacket(s, Packet(std::string("\xFF\xFFshort", 7), 5, 1).p.get());
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->text, "short");
}

TEST(SubtitleFeed, ATrackOverItsByteCapStopsFeedingUntilSelectedAgain) {
    qx::SubtitleSession s = session();
    const std::string big(qx::kSubtitleTrackMaxBytes / 2, 'x');
    EXPECT_TRUE(qx::feedSubtitlePacket(s, Packet(big, 0, 1).p.get()));
    // Two halves may fill the cap; only the next packet goes over it and sets capExceeded.
    EXPECT_TRUE(qx::feedSubtitlePacket(s, Packet(big, 1, 1).p.get()));
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet("one byte more", 2, 1).p.get()));
    EXPECT_TRUE(s.capExceeded);
    EXPECT_FALSE(qx::feedSubtitlePacket(s, Packet("y", 3, 1).p.get()));
    EXPECT_EQ(s.cueCount, 2);
}

// Counts the timing lines. A file that cannot be opened gives 0, which the caller must rule out,
// or the comparison would prove nothing.
int cuesInSrt(const std::filesystem::path& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("-->") != std::string::npos ? 1 : 0;
    return n;
}

class SubtitleRoutingTest : public CoreTest {};

TEST_F(SubtitleRoutingTest, TheDemuxThreadFeedsEveryCueOfTheSelectedTrack) {
    const int expected = cuesInSrt(brimlo::testing::fixturePath("subs.srt"));
    ASSERT_GT(expected, 0);
    for (const char* file : {"multilang.mkv", "h264_srt_ass.mkv", "h264_movtext.mp4"}) {
        SCOPED_TRACE(file);
        auto core = makeCore({}, /*preview=*/false);
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(file)));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        auto& demuxPump = qx::demuxPumpForTesting(*core);
        auto& subtitleFeed = qx::subtitleFeedForTesting(*core);
        // Cues are fed while the file is being read, so the count is complete only once the
        // demuxer has reached its end.
        ASSERT_TRUE(loop.runUntil([&] { return demuxPump.atEof(); }, std::chrono::seconds(20)));
        EXPECT_EQ(subtitleFeed.cuesFed(), expected);
        core->stop();
        EXPECT_EQ(subtitleFeed.cuesFed(), 0);
        EXPECT_FALSE(subtitleFeed.snapshot().active);
    }
}

TEST_F(SubtitleRoutingTest, APreviewCoreReadsNoSubtitles) {
    auto core = makeCore({}, /*preview=*/true);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& subtitleFeed = qx::subtitleFeedForTesting(*core);
    // Reading to the end first gives the zero below its meaning: the subtitle packets were passed
    // by, not just still ahead.
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.atEof(); }, std::chrono::seconds(20)));
    EXPECT_EQ(subtitleFeed.cuesFed(), 0);
}

}  // namespace
}  // namespace coretest

// Files with a zeroed stretch in the middle: they read across it to a clean
// end, a seek into the stretch lands on the next content island, and the
// background scan reports the missing time span. Files whose tail was never
// written: a seek past the last content lands on the last stretch.
#include "ReadFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "demux/ContentScanJob.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using brimlo::testing::ScratchDir;
using qxtest::readToEnd;

constexpr double kZeroFrom = 0.4, kZeroTo = 0.6;
constexpr std::int64_t kClipUs = 30000000;

// withoutCues: the Matroska Cues element's ID is zeroed too, so the index
// cannot be trusted and seeks map the file first.
std::string zeroedCopy(const ScratchDir& dir, const char* fixture, bool withoutCues = false) {
    const auto path = dir.copyOf(fixture);
    auto bytes = brimlo::testing::readFile(path);
    const auto a = static_cast<std::ptrdiff_t>(bytes.size() * kZeroFrom);
    const auto b = static_cast<std::ptrdiff_t>(bytes.size() * kZeroTo);
    std::fill(bytes.begin() + a, bytes.begin() + b, 0);
    if (withoutCues) {
        static constexpr std::uint8_t kCues[4] = {0x1C, 0x53, 0xBB, 0x6B};
        const auto at = std::search(bytes.begin() + b, bytes.end(), kCues, kCues + 4);
        if (at != bytes.end()) std::fill(at, at + 4, 0);
    }
    brimlo::testing::writeFile(path, bytes);
    return path.string();
}

std::int64_t lastVideoUs(const qx::Demuxer& d, const qxtest::ReadTally& t) {
    const int v = d.videoIndex();
    std::int64_t last = -1;
    const AVRational tb = d.formatContext()->streams[v]->time_base;
    for (const auto& p : t.packets)
        if (p.stream == v && p.pts != AV_NOPTS_VALUE) last = std::max(last, av_rescale_q(p.pts, tb, AV_TIME_BASE_Q));
    return last;
}

class ZeroedMiddle : public ::testing::TestWithParam<const char*> {};

TEST_P(ZeroedMiddle, ReadsAcrossTheStretchToACleanEnd) {
    ScratchDir dir;
    const std::string path = zeroedCopy(dir, GetParam());
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);
    d.applyStreamDiscard(d.videoIndex(), d.audioIndex());
    const qxtest::ReadTally t = readToEnd(d, 100000, 256);
    EXPECT_EQ(t.result, 0) << "errors skipped: " << t.errors;
    ASSERT_GE(d.videoIndex(), 0);
    // In the 30 s clips the stretch lies between units of their own:
    // pictures after it are delivered. (In the 2 s clips the rest of the
    // fragment, cluster or page run lies in the stretch itself.)
    if (std::string(GetParam()).find("30s") != std::string::npos) {
        EXPECT_GT(lastVideoUs(d, t) - d.timelineOriginUs(), kClipUs * 8 / 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, ZeroedMiddle,
                         ::testing::Values("h264_aac_30s.mkv", "h264_aac_30s.ts", "h264_aac_30s.mp4",
                                           "h264_aac_frag.mp4", "vp9_opus.webm", "theora_vorbis.ogg"),
                         [](const auto& info) { return brimlo::testing::testNameOf(info.param); });

class ZeroedMiddleSeek : public ::testing::TestWithParam<const char*> {};

TEST_P(ZeroedMiddleSeek, SnapsToTheNextIslandAndReportsTheMissingSpan) {
    ScratchDir dir;
    const std::string path = zeroedCopy(dir, GetParam(), true);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);
    d.applyStreamDiscard(d.videoIndex(), d.audioIndex());
    // The middle of the zeroed stretch, by time.
    const std::int64_t target = kClipUs / 2;
    ASSERT_GE(d.seekToUs(target, false), 0);
    const std::int64_t snapped = d.snappedTargetUs();
    ASSERT_GE(snapped, 0) << "the seek target was not snapped";
    EXPECT_GT(snapped, target);
    EXPECT_LT(snapped, kClipUs * 8 / 10);
    auto packet = qxtest::makePacket();
    ASSERT_EQ(d.readPacket(packet.get()), 1);

    // The published map has a cut: the background job waits for the core.
    ASSERT_TRUE(d.contentScanJobPending());
    std::shared_ptr<qx::MkvContentScanJob> job = d.takeMkvContentScanJob();
    ASSERT_TRUE(job);
    EXPECT_FALSE(d.contentScanJobPending());
    qx::MissingSpans spans;
    if (job->durationUs < 1) job->durationUs = d.durationUs();
    qx::qxRunMkvContentScan(*job, [&](const qx::MissingSpans& s) { spans = s; });
    EXPECT_TRUE(job->finished.load());
    ASSERT_FALSE(spans.empty());
    const bool covers = std::any_of(spans.begin(), spans.end(), [&](const auto& s) {
        return s.first <= target && target < s.second && s.second - s.first < kClipUs / 2;
    });
    EXPECT_TRUE(covers) << "first span " << spans[0].first << ".." << spans[0].second;
    // The next read merges the job's map.
    ASSERT_EQ(d.readPacket(packet.get()), 1);
    ASSERT_TRUE(d.contentMap());
    EXPECT_GE(d.contentMap()->islands.size(), 2u);
}

// A seek into a zeroed stretch that nothing has mapped yet (the stretch lies
// away from where the transport stream's first seek probes): libavformat's
// seek lands in the zeros, the landing check notices and the next read jumps
// to the next island, so the first picture after the seek lies after the
// stretch, not in its zeros: in the MP4 its key picture, in the transport
// stream (positioned by bytes) a key picture follows within one GOP. The
// island after the stretch is shorter than the scan's stride.
class ZeroedStretchLanding : public ::testing::TestWithParam<const char*> {};

TEST_P(ZeroedStretchLanding, TheFirstPictureAfterTheSeekIsAKeyPictureAfterTheStretch) {
    ScratchDir dir;
    const auto path = dir.copyOf(GetParam());
    auto bytes = brimlo::testing::readFile(path);
    const auto from = static_cast<std::size_t>(static_cast<double>(bytes.size()) * 0.6);
    const auto to = static_cast<std::size_t>(static_cast<double>(bytes.size()) * 0.85);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path.string(), false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);
    d.applyStreamDiscard(d.videoIndex(), d.audioIndex());
    const int v = d.videoIndex();
    ASSERT_GE(v, 0);
    ASSERT_GE(d.seekToUs(2'000'000, false), 0);  // a first seek in clean content
    const std::int64_t target = kClipUs * 72 / 100;
    ASSERT_GE(d.seekToUs(target, false), 0);
    const bool mp4 = std::string(GetParam()).find(".mp4") != std::string::npos;
    auto packet = qxtest::makePacket();
    const AVRational tb = d.formatContext()->streams[v]->time_base;
    std::int64_t firstUs = -1;
    for (int n = 0; n < 5000; ++n) {
        const int r = d.readPacket(packet.get());
        ASSERT_GE(r, 0) << "read " << n;
        ASSERT_NE(r, 0) << "ended before a key picture";
        if (packet->stream_index != v) continue;
        const std::int64_t us = av_rescale_q(packet->pts, tb, AV_TIME_BASE_Q) - d.timelineOriginUs();
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        if (firstUs < 0) {
            firstUs = us;
            EXPECT_GT(us, target) << "the first picture lies before the target";
            EXPECT_LT(us, kClipUs);
            const std::int64_t pos = packet->pos;
            EXPECT_TRUE(pos < 0 || pos >= static_cast<std::int64_t>(to)) << "a packet out of the zeros at " << pos;
            if (mp4) {
                EXPECT_TRUE(key) << "the first picture is no key picture";
            }
        }
        if (!key) continue;
        EXPECT_LE(us - firstUs, 2'000'000) << "no key picture within a GOP";
        return;
    }
    FAIL() << "no key picture after the seek";
}

INSTANTIATE_TEST_SUITE_P(Containers, ZeroedStretchLanding, ::testing::Values("h264_aac_30s.mp4", "h264_aac_30s.ts"),
                         [](const auto& info) { return brimlo::testing::testNameOf(info.param); });

// A tail never written behind an index that names all of it (the MP4 movie
// box and the Matroska Cues at the head): a seek past the last content finds
// nothing after the target, goes back to the key picture that begins the last
// stretch before the gap, says where once, and that stretch plays to a clean
// end. A seek into content leaves nothing to say.
class UnwrittenTailSeek : public ::testing::TestWithParam<const char*> {};

TEST_P(UnwrittenTailSeek, LandsOnTheLastStretchAndSaysWhereOnce) {
    ScratchDir dir;
    const auto path = dir.copyOf(GetParam());
    auto bytes = brimlo::testing::readFile(path);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * 0.75), bytes.end(), 0);
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path.string(), false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);
    d.applyStreamDiscard(d.videoIndex(), d.audioIndex());
    const int v = d.videoIndex();
    ASSERT_GE(v, 0);
    ASSERT_GE(d.seekToUs(5'000'000, false), 0);  // inside the content
    EXPECT_EQ(d.takeSeekNoContentLandingUs(), -1);

    ASSERT_GE(d.seekToUs(28'000'000, false), 0);
    const std::int64_t landing = d.takeSeekNoContentLandingUs();
    EXPECT_GT(landing, 18'000'000);
    EXPECT_LT(landing, 23'000'000);
    EXPECT_EQ(d.takeSeekNoContentLandingUs(), -1);  // taken once

    const qxtest::ReadTally t = readToEnd(d, 100000, 256);
    EXPECT_EQ(t.result, 0) << "errors skipped: " << t.errors;
    const AVRational tb = d.formatContext()->streams[v]->time_base;
    std::int64_t firstUs = -1;
    int pictures = 0;
    for (const auto& p : t.packets) {
        if (p.stream != v) continue;
        if (firstUs < 0) firstUs = av_rescale_q(p.pts, tb, AV_TIME_BASE_Q) - d.timelineOriginUs();
        ++pictures;
    }
    EXPECT_NEAR(static_cast<double>(firstUs), static_cast<double>(landing), 100'000.0);
    EXPECT_GE(pictures, 10);  // the stretch up to the gap plays
}

INSTANTIATE_TEST_SUITE_P(Containers, UnwrittenTailSeek,
                         ::testing::Values("h264_aac_30s_faststart.mp4", "h264_aac_30s_cues_first.mkv"),
                         [](const auto& info) { return brimlo::testing::testNameOf(info.param); });

INSTANTIATE_TEST_SUITE_P(Containers, ZeroedMiddleSeek, ::testing::Values("h264_aac_30s.mkv", "h264_aac_30s.ts"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace

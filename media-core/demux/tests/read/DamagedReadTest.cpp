// Damaged copies of the corpus read to a clean end of file: zeroed packet
// bytes, truncated files, an MP4 cut inside its media data, absurd durations
// and empty samples.
#include "ReadFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/ByteOrder.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using brimlo::testing::ScratchDir;
using qxtest::readToEnd;

constexpr int kVideoFrames = 50;
// Errors the core skips before it gives up on a damaged stretch in these tests.
constexpr int kMaxSkippedErrors = 64;

enum class Damage { ZeroMiddle, Truncate };

struct DamageCase {
    const char* fixture;
    Damage damage;
};

std::string caseName(const DamageCase& c) {
    std::string name = c.fixture;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name + (c.damage == Damage::ZeroMiddle ? "_zeroed" : "_truncated");
}

// Offset of the first occurrence of a four-character box type, or -1.
std::int64_t findType(const std::vector<std::uint8_t>& bytes, const char* type) {
    auto it = std::search(bytes.begin(), bytes.end(), type, type + 4);
    return it == bytes.end() ? -1 : it - bytes.begin();
}

void putBe32(std::vector<std::uint8_t>& bytes, std::int64_t at, std::uint32_t v) {
    platform::writeBe32(bytes.data() + at, v);
}

class DamagedCopy : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedCopy, ReadsToACleanEnd) {
    const DamageCase& c = GetParam();
    ScratchDir dir;
    const auto path = dir.copyOf(c.fixture);
    auto bytes = brimlo::testing::readFile(path);
    if (c.damage == Damage::ZeroMiddle) {
        // 16 KiB of zeros over packet bytes in the middle of the clip.
        const size_t at = bytes.size() / 2;
        std::fill(bytes.begin() + static_cast<long>(at),
                  bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 16384)), 0);
    } else {
        bytes.resize(bytes.size() * 6 / 10);
    }
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);
    const int v = d.videoIndex(), a = d.audioIndex();
    d.applyStreamDiscard(v, a);
    const qxtest::ReadTally t = readToEnd(d, 100000, kMaxSkippedErrors);
    EXPECT_EQ(t.result, 0) << "errors skipped: " << t.errors;
    EXPECT_TRUE(d.endOfStream());
    if (v >= 0) {
        EXPECT_GT(t.count(v), 0);
        EXPECT_LE(t.count(v), kVideoFrames);
        if (c.damage == Damage::Truncate) {
            EXPECT_LT(t.count(v), kVideoFrames);
        }
    }
}

const DamageCase kDamages[] = {
    {"h264_aac_faststart.mp4", Damage::ZeroMiddle}, {"h264_aac_faststart.mp4", Damage::Truncate},
    {"h264_aac_frag.mp4", Damage::ZeroMiddle},      {"h264_aac_frag.mp4", Damage::Truncate},
    {"h264_flac.mkv", Damage::ZeroMiddle},          {"h264_flac.mkv", Damage::Truncate},
    {"vp9_opus.webm", Damage::ZeroMiddle},          {"vp9_opus.webm", Damage::Truncate},
    {"h264_aac.ts", Damage::ZeroMiddle},            {"h264_aac.ts", Damage::Truncate},
    {"h264_ac3.m2ts", Damage::ZeroMiddle},          {"mpeg2_mp2.mpg", Damage::ZeroMiddle},
    {"mpeg2_mp2.mpg", Damage::Truncate},            {"theora_vorbis.ogg", Damage::ZeroMiddle},
    {"theora_vorbis.ogg", Damage::Truncate},        {"mpeg4_mp3.avi", Damage::ZeroMiddle},
    {"mpeg4_mp3.avi", Damage::Truncate},            {"wmv2_wmav2.asf", Damage::ZeroMiddle},
    {"wmv2_wmav2.asf", Damage::Truncate},           {"h264_aac.flv", Damage::ZeroMiddle},
    {"h264_aac.flv", Damage::Truncate},             {"rv20_ac3.rm", Damage::Truncate},
    {"h264.h264", Damage::ZeroMiddle},              {"av1.ivf", Damage::Truncate},
    {"aac.aac", Damage::ZeroMiddle},                {"flac.flac", Damage::Truncate},
};

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedCopy, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return caseName(info.param); });

// The sample table still lists samples past the physical end: each read of
// one ends the file again; after eight in a row the index shows nothing left
// inside the file, the cut is noted as truncation evidence and reading ends.
TEST(DamagedRead, Mp4TruncatedInsideMediaData) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac_faststart.mp4");
    auto bytes = brimlo::testing::readFile(path);
    const std::int64_t mdat = findType(bytes, "mdat");
    ASSERT_GT(mdat, findType(bytes, "moov"));
    bytes.resize(static_cast<size_t>(mdat + (static_cast<std::int64_t>(bytes.size()) - mdat) / 2));
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.errors, 0);
    EXPECT_GT(t.count(d.videoIndex()), 10);
    EXPECT_LT(t.count(d.videoIndex()), kVideoFrames);
    EXPECT_TRUE(d.truncationEvidence());
    EXPECT_GE(d.sampleEofRetries(), 8);
    EXPECT_EQ(d.skippedSamples(), 0);

    // Asking again after the end keeps answering end of stream.
    qxtest::PacketPtr pkt = qxtest::makePacket();
    EXPECT_EQ(d.readPacket(pkt.get()), 0);
}

// Chunks of both tracks moved past the physical end: the samples there end the
// file one by one; the index still lists samples inside the file after them,
// so the retries go on past the first eight and reading resumes behind the gap.
TEST(DamagedRead, Mp4SamplesPastTheEndAreSkipped) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac_faststart.mp4");
    auto bytes = brimlo::testing::readFile(path);
    std::int64_t stco = -1;
    for (int track = 0; track < 2; ++track) {
        stco = findType(std::vector<std::uint8_t>(bytes.begin() + (stco + 1), bytes.end()), "stco") + stco + 1;
        ASSERT_GT(stco, 0);
        // Chunks 10 to 29 of each track (about 0.4 s to 1.2 s); video chunks hold one frame each.
        for (int chunk = 9; chunk < 29; ++chunk) putBe32(bytes, stco + 12 + 4 * chunk, 0xFFFFFF00U);
    }
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.errors, 0);
    EXPECT_EQ(t.count(d.videoIndex()), kVideoFrames - 20);
    EXPECT_TRUE(d.truncationEvidence());
    EXPECT_GT(d.skippedSamples(), 8);
    EXPECT_GT(d.sampleEofRetries(), d.skippedSamples());  // the last retries met the real end
}

// Zeros after the last cluster: the read watch ends a read that wanders 16 MiB
// past the last delivered packet instead of scanning all of them; with no
// content behind the stretch, the result is a clean end of file.
TEST(DamagedRead, MatroskaZeroTailEndsWithinTheWatch) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    auto bytes = brimlo::testing::readFile(path);
    const std::size_t clip = bytes.size();
    constexpr std::size_t kZeroTail = 24u << 20;
    constexpr std::uint64_t kWatchBytes = 16u << 20;
    bytes.resize(clip + kZeroTail, 0);
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.count(d.videoIndex()), kVideoFrames);
    const qx::IoStats io = d.ioStats();
    EXPECT_LT(io.byteCount, clip + kWatchBytes + (4u << 20)) << "read far past the watch";
}

TEST(DamagedRead, Mp4WithAbsurdDuration) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac_faststart.mp4");
    auto bytes = brimlo::testing::readFile(path);
    const std::int64_t mvhd = findType(bytes, "mvhd");
    ASSERT_GT(mvhd, 0);
    ASSERT_EQ(bytes[static_cast<size_t>(mvhd + 4)], 0);  // version 0: 32-bit fields
    putBe32(bytes, mvhd + 4 + 4 + 4 + 4 + 4, 0xFFFFFFFFU);  // after version, times and timescale
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    EXPECT_GE(d.durationUs(), 0);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.count(d.videoIndex()), kVideoFrames);
}

TEST(DamagedRead, Mp4WithEmptySample) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac_faststart.mp4");
    auto bytes = brimlo::testing::readFile(path);
    const std::int64_t stsz = findType(bytes, "stsz");  // the video track comes first
    ASSERT_GT(stsz, 0);
    // type, version and flags, sample size 0 (a table follows), count, then entries.
    const std::int64_t entries = stsz + 4 + 4 + 4 + 4;
    putBe32(bytes, entries + 4 * 5, 0);  // the sixth sample is empty
    brimlo::testing::writeFile(path, bytes);

    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    const qxtest::ReadTally t = readToEnd(d);
    EXPECT_EQ(t.result, 0);
    EXPECT_GE(t.count(d.videoIndex()), kVideoFrames - 1);
    EXPECT_LE(t.count(d.videoIndex()), kVideoFrames);
    for (const auto& p : t.packets) EXPECT_GE(p.size, 0);
}

TEST(DamagedRead, ZeroedPacketIsFlaggedAndDoesNotRaiseContentEnd) {
    // An MP4 clip whose last video sample is all zeros: it is delivered
    // flagged, and the end of real content stays before it.
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac_faststart.mp4"), false), 0);
    const int v = d.videoIndex();
    qxtest::ReadTally plain = readToEnd(d);
    const qxtest::Delivered* last = nullptr;
    for (const auto& p : plain.packets)
        if (p.stream == v && p.pos >= 0) last = &p;
    ASSERT_NE(last, nullptr);
    ASSERT_GT(last->size, 0);

    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac_faststart.mp4");
    brimlo::testing::patchFile(path, static_cast<std::uint64_t>(last->pos),
                               std::vector<std::uint8_t>(static_cast<size_t>(last->size), 0));
    ASSERT_EQ(d.open(path, false), 0);
    qxtest::PacketPtr pkt = qxtest::makePacket();
    bool sawZero = false;
    std::int64_t contentEndBefore = -1;
    int r;
    while ((r = d.readPacket(pkt.get())) == 1) {
        if (pkt->pos == last->pos) {
            EXPECT_TRUE(d.lastPacketZero());
            EXPECT_EQ(d.maxContentEnd(), contentEndBefore);
            sawZero = true;
        } else {
            EXPECT_FALSE(d.lastPacketZero());
        }
        contentEndBefore = d.maxContentEnd();
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(sawZero);
}

}  // namespace

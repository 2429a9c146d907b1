// The Matroska region repair over files built byte by byte (cluster sizes and
// block sizes proven by a CRC-32, synthetic cluster heads over block chains)
// and over damaged copies of the Matroska, WebM and Ogg fixtures; the Ogg
// region goes to the page CRC repair. Two damaged copies are also played
// through the demuxer, which repairs them and plays on to the end.
#include "repair/MkvRegionRepair.hpp"

#include "MkvBytes.hpp"
#include "PlayThrough.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/Demuxer.hpp"
#include "io/MkvParsers.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/OggCrcRepair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using mkvbytes::Bytes;
using mkvbytes::cat;
using mkvbytes::cluster;
using mkvbytes::simpleBlock;
using brimlo::testing::readerOver;

constexpr std::int64_t kNoFront = std::numeric_limits<std::int64_t>::min();

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

Bytes applied(Bytes b, const qxresil::PatchList& patches) {
    for (const qxresil::Patch& patch : patches) {
        if (patch.end() > size(b)) b.resize(static_cast<std::size_t>(patch.end()));
        std::copy(patch.bytes.begin(), patch.bytes.end(), b.begin() + patch.offset);
    }
    return b;
}

qxresil::RecoveryPlan plan(const Bytes& file, std::int64_t start, std::int64_t end,
                           const qx::RegionQuery& query = {}) {
    std::string note;
    return qxresil::planMkvRegion(readerOver(file), size(file), start, end, query, &note, nullptr);
}

// Three clusters with a CRC-32 each, then Cues; the offsets of the clusters,
// of the third block of the first one and of the first block of the last.
struct CrcFile {
    Bytes bytes;
    std::int64_t a = 0, b = 0, c = 0, block = 0, lastBlock = 0;
};

CrcFile crcFile() {
    CrcFile f;
    const Bytes head = mkvbytes::file(mkvbytes::avTracks());
    const Bytes a = cluster(100, cat({simpleBlock(1, 0), simpleBlock(2, 0), simpleBlock(1, 40), simpleBlock(2, 20)}), true);
    const Bytes b = cluster(200, cat({simpleBlock(1, 0), simpleBlock(2, 0), simpleBlock(1, 40)}), true);
    const Bytes c = cluster(300, cat({simpleBlock(1, 0), simpleBlock(2, 0)}), true);
    f.a = size(head);
    f.b = f.a + size(a);
    f.c = f.b + size(b);
    // Cluster head 12 bytes, CRC-32 6, Timestamp 4, two blocks of 26 bytes.
    f.block = f.a + 12 + 6 + 4 + 2 * 26;
    f.lastBlock = f.c + 12 + 6 + 4;
    f.bytes = cat({head, a, b, c, mkvbytes::element(0x1C53BB6B, Bytes(12, 0))});
    return f;
}

TEST(MkvRegionRepair, SizesProvenByTheClusterCrc) {
    const CrcFile base = crcFile();
    const Bytes enlarged = mkvbytes::sizeField(static_cast<std::uint64_t>(base.b - base.a - 12 + 100), 8);
    const Bytes unknown = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* name;
        std::int64_t at;
        Bytes replacement;  // empty: flip `mask` at `at`
        std::uint8_t mask;
        std::int64_t region;  // a 10-byte region from here
        bool repaired;
        std::int64_t patchAt;
        std::int64_t patchLength;
    } cases[] = {
        // The size runs past the next cluster head: rewritten to end there.
        {"enlarged cluster size", base.a + 4, enlarged, 0, base.b + 30, true, base.a + 4, 8},
        {"unknown cluster size", base.a + 4, unknown, 0, base.b + 30, false, 0, 0},
        // 24 -> 16: the damaged block parses and the walk stops after it.
        {"shrunk block size", base.block + 1, {}, 0x08, base.b + 30, true, base.block + 1, 1},
        // 24 -> 88: the damaged block itself no longer fits in the cluster.
        {"grown block size", base.block + 1, {}, 0x40, base.b + 30, true, base.block + 1, 1},
        // The last cluster, followed by Cues: judged up to its declared end.
        {"block size in the last cluster", base.lastBlock + 1, {}, 0x08, base.c + 30, true, base.lastBlock + 1, 1},
        // A frame byte: the chain closes, only the content differs.
        {"flipped frame byte", base.block + 10, {}, 0x01, base.b + 30, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = base.bytes;
        if (c.replacement.empty())
            damaged[static_cast<std::size_t>(c.at)] ^= c.mask;
        else
            std::copy(c.replacement.begin(), c.replacement.end(), damaged.begin() + c.at);
        // A 10-byte region: too short for synthetic heads.
        const qxresil::RecoveryPlan p = plan(damaged, c.region, c.region + 10);
        if (!c.repaired) {
            EXPECT_TRUE(p.patches.empty()) << p.kind << " " << p.evidence;
            continue;
        }
        EXPECT_EQ(p.kind, "mkv-crc-size");
        ASSERT_EQ(p.patches.size(), 1u);
        EXPECT_EQ(p.patches[0].offset, c.patchAt);
        EXPECT_EQ(p.patches[0].length(), c.patchLength);
        EXPECT_EQ(applied(damaged, p.patches), base.bytes);
    }
    // The enlarged cluster's evidence and range: its head only.
    Bytes damaged = base.bytes;
    std::copy(enlarged.begin(), enlarged.end(), damaged.begin() + base.a + 4);
    const qxresil::RecoveryPlan p = plan(damaged, base.b + 30, base.b + 40);
    EXPECT_EQ(p.firstOffset, base.a);
    EXPECT_EQ(p.lastOffset, base.a + 12);
    EXPECT_NE(p.evidence.find("只改 size"), std::string::npos);
}

// Clusters without CRC-32: X (2 blocks), Y (5 blocks), Z (3 blocks); Y's
// 16-byte head is zeroed.
struct HeadlessFile {
    Bytes bytes;
    std::int64_t x = 0, y = 0, z = 0;
};

HeadlessFile headlessFile() {
    HeadlessFile f;
    const Bytes head = mkvbytes::file(mkvbytes::avTracks());
    const Bytes x = cluster(100, cat({simpleBlock(1, 0), simpleBlock(2, 0)}), false);
    Bytes blocks;
    for (int i = 0; i < 5; ++i) blocks = cat({blocks, simpleBlock(1 + i % 2, static_cast<std::int16_t>(10 * i))});
    const Bytes y = cluster(200, blocks, false);
    const Bytes z = cluster(300, cat({simpleBlock(1, 0), simpleBlock(2, 0), simpleBlock(1, 40)}), false);
    f.x = size(head);
    f.y = f.x + size(x);
    f.z = f.y + size(y);
    f.bytes = cat({head, x, y, z});
    std::fill(f.bytes.begin() + f.y, f.bytes.begin() + f.y + 16, 0);
    return f;
}

TEST(MkvRegionRepair, SyntheticClusterHeadsOverBlockChains) {
    const HeadlessFile f = headlessFile();
    const std::int64_t firstBlock = f.y + 16;
    struct Case {
        const char* name;
        bool indexEntry;      // the index knows Y
        std::int64_t front;   // delivery front in stream ticks
        std::int64_t timestamp;  // of the head, -1 when none is written
    } cases[] = {
        {"timed by the index entry", true, kNoFront, 200},
        {"timed by the enclosing cluster", false, kNoFront, 100},
        // Blocks at relative time 0 of X while delivery reached 350: played already.
        {"before the delivery front", false, 350, -1},
        {"after the delivery front", false, 250, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::RegionQuery query;
        if (c.indexEntry) query.index.push_back({f.y, 200});
        query.frontInStreamTb = c.front;
        const qxresil::RecoveryPlan p = plan(f.bytes, f.y - 10, f.z, query);
        if (c.timestamp < 0) {
            EXPECT_TRUE(p.patches.empty());
            continue;
        }
        EXPECT_EQ(p.kind, "mkv-cluster");
        ASSERT_EQ(p.patches.size(), 1u);
        EXPECT_EQ(p.patches[0].offset, firstBlock - 22);
        Bytes head = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE7, 0x88, 0, 0, 0, 0, 0, 0};
        head.push_back(static_cast<std::uint8_t>(c.timestamp >> 8));
        head.push_back(static_cast<std::uint8_t>(c.timestamp & 0xFF));
        EXPECT_EQ(p.patches[0].bytes, head);
        EXPECT_EQ(p.firstOffset, f.y - 10);
        EXPECT_EQ(p.lastOffset, firstBlock);
        EXPECT_EQ(p.evidence, "块链@" + std::to_string(firstBlock) + "(5 块, 簇 tc=" + std::to_string(c.timestamp) + "); ");
    }
}

TEST(MkvRegionRepair, ChainsNeedRoomAndTheRegionNeedsThirtyBytes) {
    const Bytes head = mkvbytes::file(mkvbytes::avTracks());
    const Bytes x = cluster(100, cat({simpleBlock(1, 0)}), false);
    const Bytes run = cat({simpleBlock(1, 0), simpleBlock(2, 0), simpleBlock(1, 40)});
    // Two runs of blocks with `between` zero bytes between them.
    struct Spacing {
        std::size_t between;
        std::size_t heads;
    } spacings[] = {{10, 1}, {21, 1}, {22, 2}};
    for (const Spacing& s : spacings) {
        SCOPED_TRACE(s.between);
        const Bytes file = cat({head, x, Bytes(30, 0), run, Bytes(s.between, 0), run, Bytes(30, 0)});
        const std::int64_t start = size(head) + size(x);
        EXPECT_EQ(plan(file, start, size(file)).patches.size(), s.heads);
    }
    // One block that ends exactly at the region's end, 22 bytes into it.
    const Bytes tiny = simpleBlock(1, 0, 1);
    const Bytes file = cat({head, x, Bytes(30, 0), tiny});
    const std::int64_t blockAt = size(file) - size(tiny);
    for (const std::int64_t lead : {std::int64_t{22}, std::int64_t{23}}) {
        SCOPED_TRACE(lead);
        const std::int64_t start = blockAt - lead;
        const bool enough = size(file) - start >= 30;
        EXPECT_EQ(plan(file, start, size(file)).patches.size(), enough ? 1u : 0u);
    }
}

TEST(MkvRegionRepair, NoTracksNoPlanAndTheNoteSaysWhy) {
    const HeadlessFile f = headlessFile();
    Bytes noTracks = f.bytes;
    std::fill(noTracks.begin(), noTracks.begin() + f.x, 0);
    std::string note;
    const qxresil::RecoveryPlan p =
        qxresil::planMkvRegion(readerOver(noTracks), size(noTracks), f.y - 10, f.z, {}, &note, nullptr);
    EXPECT_TRUE(p.patches.empty());
    EXPECT_EQ(note, "Tracks 轨号不可读");
    qxresil::planMkvRegion(readerOver(f.bytes), size(f.bytes), f.y - 10, f.z, {}, &note, nullptr);
    EXPECT_EQ(note, "轨号 2 包围簇@" + std::to_string(f.x) + " tc=100 区内索引簇 0");
    // An abort stops before any plan.
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(qxresil::planMkvRegion(readerOver(f.bytes), size(f.bytes), f.y - 10, f.z, {}, &note, &abort)
                    .patches.empty());
}

// The offsets of the readable cluster heads of a Matroska file.
std::vector<std::int64_t> clustersOf(const Bytes& b) {
    std::vector<std::int64_t> out;
    const auto reader = readerOver(b);
    for (std::size_t i = 0; i + 4 <= b.size(); ++i)
        if (b[i] == 0x1F && b[i + 1] == 0x43 && b[i + 2] == 0xB6 && b[i + 3] == 0x75 &&
            qx::readMkvClusterHead(reader, static_cast<std::int64_t>(i)) >= 0)
            out.push_back(static_cast<std::int64_t>(i));
    return out;
}

int vintLength(std::uint8_t first) { return first ? __builtin_clz(static_cast<unsigned>(first) << 24) + 1 : 9; }

TEST(MkvRegionRepair, DamagedFixturesAreMended) {
    const Bytes flac = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_flac.mkv"));
    const std::vector<std::int64_t> clusters = clustersOf(flac);
    ASSERT_GE(clusters.size(), 2u);
    const auto at = [](std::int64_t v) { return static_cast<std::size_t>(v); };
    // Every cluster begins with a CRC-32; the region lies in the second.
    const std::int64_t first = clusters[0];
    const int sizeLength = vintLength(flac[at(first + 4)]);
    ASSERT_EQ(flac[at(first + 4 + sizeLength)], 0xBF);
    const std::int64_t regionStart = clusters[1] + 40;

    // The first cluster's size enlarged by 4,096.
    Bytes enlarged = flac;
    std::uint64_t value = 0;
    for (int i = 0; i < sizeLength; ++i) value = (value << 8) | flac[at(first + 4 + i)];
    value = (value & ((std::uint64_t{1} << (7 * sizeLength)) - 1)) + 4096;
    const Bytes field = mkvbytes::sizeField(value, sizeLength);
    std::copy(field.begin(), field.end(), enlarged.begin() + first + 4);
    qxresil::RecoveryPlan p = plan(enlarged, regionStart, regionStart + 10);
    EXPECT_EQ(p.kind, "mkv-crc-size");
    EXPECT_EQ(applied(enlarged, p.patches), flac);

    // The lowest set bit of the first SimpleBlock's size cleared (the block
    // follows the CRC-32 and the Timestamp).
    const std::int64_t timestamp = first + 4 + sizeLength + 6;
    ASSERT_EQ(flac[at(timestamp)], 0xE7);
    const std::int64_t block = timestamp + 2 + (flac[at(timestamp + 1)] & 0x7F);
    ASSERT_EQ(flac[at(block)], 0xA3);
    const std::int64_t lastSizeByte = block + vintLength(flac[at(block + 1)]);
    Bytes flipped = flac;
    const auto lowest = static_cast<std::uint8_t>(flac[at(lastSizeByte)] & -flac[at(lastSizeByte)]);
    ASSERT_NE(lowest, 0);
    flipped[at(lastSizeByte)] ^= lowest;
    p = plan(flipped, regionStart, regionStart + 10);
    EXPECT_EQ(p.kind, "mkv-crc-size");
    EXPECT_EQ(applied(flipped, p.patches), flac);

    // A WebM (no CRC-32) cluster head overwritten: a synthetic head over the
    // 22 bytes in front of its first block, timed by the index entry.
    const Bytes webm = brimlo::testing::readFile(brimlo::testing::fixturePath("vp9_opus.webm"));
    const std::vector<std::int64_t> heads = clustersOf(webm);
    ASSERT_GE(heads.size(), 2u);
    const std::int64_t second = heads[1];
    const std::int64_t ts = second + 4 + vintLength(webm[at(second + 4)]);
    ASSERT_EQ(webm[at(ts)], 0xE7);
    const std::int64_t firstBlock = ts + 2 + (webm[at(ts + 1)] & 0x7F);
    const std::int64_t tc = qx::readMkvClusterHead(readerOver(webm), second);
    Bytes overwritten = webm;
    std::fill(overwritten.begin() + second, overwritten.begin() + firstBlock, 0x55);
    qx::RegionQuery query;
    query.index.push_back({second, tc});
    p = plan(overwritten, second - 64, size(webm), query);
    EXPECT_EQ(p.kind, "mkv-cluster");
    ASSERT_FALSE(p.patches.empty());
    EXPECT_EQ(p.patches[0].offset, firstBlock - 22);
    EXPECT_EQ(p.patches[0].bytes.back(), static_cast<std::uint8_t>(tc & 0xFF));
}

TEST(MkvRegionRepair, OggRegionsGoToThePageCrcRepair) {
    const Bytes ogg = brimlo::testing::readFile(brimlo::testing::fixturePath("theora_vorbis.ogg"));
    // A payload bit of the page in the middle of the file.
    std::int64_t page = 0;
    for (std::int64_t p = 0; p < size(ogg) / 2;) {
        page = p;
        p += qxresil::oggStatedPageLength(ogg.data() + p, ogg.size() - static_cast<std::size_t>(p));
    }
    const std::int64_t bit = page + 27 + ogg[static_cast<std::size_t>(page) + 26] + 5;
    Bytes damaged = ogg;
    damaged[static_cast<std::size_t>(bit)] ^= 0x10;
    qx::RegionQuery query;
    query.isOgg = true;
    std::string note;
    const qxresil::RecoveryPlan p =
        qxresil::planRegion(readerOver(damaged), size(damaged), page, page + 1, query, &note, nullptr);
    EXPECT_EQ(p.kind, "ogg-crc");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, bit);
    EXPECT_EQ(applied(damaged, p.patches), ogg);
}


class RegionRepairWhilePlaying : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

// One bit of the first SimpleBlock of the Matroska file's last cluster (Cues
// follow it): the demultiplexer loses its place and ends early; the block's
// size is proven by the cluster's CRC-32 and playback goes on. One payload
// bit of an Ogg page mid-file: the demultiplexer drops the page and jumps;
// the page CRC repair restores the bit.
TEST_F(RegionRepairWhilePlaying, DamagedFilesPlayOn) {
    struct Case {
        const char* fixture;
        const char* kind;
    } cases[] = {{"h264_flac.mkv", "mkv-crc-size"}, {"theora_vorbis.ogg", "ogg-crc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        brimlo::testing::ScratchDir dir;
        const auto path = dir.copyOf(c.fixture);
        Bytes bytes = brimlo::testing::readFile(path);
        const auto at = [](std::int64_t v) { return static_cast<std::size_t>(v); };
        if (std::string(c.kind) == "ogg-crc") {
            // The last payload bytes of the page that ends past the middle.
            std::int64_t next = 0;
            while (next < size(bytes) / 2)
                next += qxresil::oggStatedPageLength(bytes.data() + next, bytes.size() - at(next));
            bytes[at(next - 10)] ^= 0x08;
        } else {
            const std::vector<std::int64_t> clusters = clustersOf(bytes);
            ASSERT_GE(clusters.size(), 2u);
            const std::int64_t last = clusters.back();
            const std::int64_t timestamp = last + 4 + vintLength(bytes[at(last + 4)]) + 6;
            ASSERT_EQ(bytes[at(timestamp)], 0xE7);
            const std::int64_t block = timestamp + 2 + (bytes[at(timestamp + 1)] & 0x7F);
            const std::int64_t sizeByte = block + vintLength(bytes[at(block + 1)]);
            bytes[at(sizeByte)] ^= static_cast<std::uint8_t>(bytes[at(sizeByte)] & -bytes[at(sizeByte)]);
        }
        brimlo::testing::writeFile(path, bytes);

        qx::Demuxer intact;
        ASSERT_EQ(intact.open(brimlo::testing::fixturePath(c.fixture).string(), false), 0);
        const qxtest::PlayResult whole = qxtest::playThrough(intact);
        qx::Demuxer d;
        ASSERT_EQ(d.open(path.string(), false), 0);
        const qxtest::PlayResult r = qxtest::playThrough(d);
        EXPECT_EQ(r.result, 0);
        // The damaged packet may have been delivered once before the repair.
        EXPECT_GE(r.videoFrames, whole.videoFrames - 1);
        EXPECT_EQ(r.packets, whole.packets);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_NE(r.events[0].find(c.kind), std::string::npos) << r.events[0];
    }
}

}  // namespace

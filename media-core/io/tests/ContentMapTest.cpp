// The content map's operations and the island scanners over real files with
// a zeroed stretch in the middle.
#include "io/ContentIslandScanners.hpp"
#include "io/ContentMap.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using brimlo::testing::readerOver;

using Bytes = std::vector<std::uint8_t>;
using qxresil::MkvContentIsland;
using qxresil::MkvContentMap;

MkvContentIsland island(std::int64_t start, std::int64_t end) {
    MkvContentIsland i;
    i.startPos = start;
    i.endPos = end;
    return i;
}

TEST(ContentMap, ScannedRangesMergeAndSplit) {
    MkvContentMap m;
    m.addScanned(10, 20);
    m.addScanned(0, 10);
    m.addScanned(30, 40);
    m.addScanned(5, 5);  // empty: ignored
    ASSERT_EQ(m.scanned.size(), 2u);
    EXPECT_EQ(m.scanned[0].first, 0);
    EXPECT_EQ(m.scanned[0].second, 20);
    m.removeScanned(5, 8);
    ASSERT_EQ(m.scanned.size(), 3u);
    EXPECT_EQ(m.scanned[0].second, 5);
    EXPECT_EQ(m.scanned[1].first, 8);
    EXPECT_TRUE(m.whollyScanned(8, 20));
    EXPECT_FALSE(m.whollyScanned(4, 9));
    EXPECT_EQ(m.scannedAt(35)->first, 30);
    EXPECT_EQ(m.scannedAt(25), nullptr);
}

TEST(ContentMap, IslandsStaySortedAndDisjoint) {
    MkvContentMap m;
    m.insertIsland(island(100, 200));
    m.insertIsland(island(300, 400));
    m.insertIsland(island(0, 50));
    m.insertIsland(island(120, 180));  // inside the first: dropped
    ASSERT_EQ(m.islands.size(), 3u);
    EXPECT_EQ(m.islands[0].startPos, 0);
    m.insertIsland(island(150, 350));  // overlaps two: replaces both
    ASSERT_EQ(m.islands.size(), 2u);
    EXPECT_EQ(m.islands[1].startPos, 150);
    EXPECT_EQ(m.islandAt(200), 1);
    EXPECT_EQ(m.islandAt(60), -1);
}

TEST(ContentMap, IslandEndTimesAndKeyIslands) {
    MkvContentMap m;  // milliseconds
    MkvContentIsland a = island(0, 10);
    a.firstTs = 0;
    a.lastTs = 1000;
    a.entries.push_back({0, 10, 1000, -1});
    EXPECT_EQ(m.islandEndTs(a), 6000);  // 5 s after the last time
    a.entries.insert(a.entries.begin(), {0, 5, 600, -1});
    EXPECT_EQ(m.islandEndTs(a), 1400);
    m.insertIsland(a);
    MkvContentIsland b = island(20, 30);
    b.firstTs = 8000;
    b.lastTs = 9000;
    b.entries.push_back({20, 30, 8000, 8000});
    m.insertIsland(b);
    EXPECT_EQ(m.islandAtTime(500), 0);
    EXPECT_EQ(m.islandAtTime(5000), -1);
    EXPECT_EQ(m.nextKeyIsland(0), 1);
    EXPECT_EQ(m.nextKeyIsland(-1), -1);
}

// Copies a fixture with [from, to) of it zeroed.
Bytes zeroedCopy(const char* name, double from, double to) {
    Bytes b = brimlo::testing::readFile(brimlo::testing::fixturePath(name));
    const auto a = static_cast<std::size_t>(b.size() * from), e = static_cast<std::size_t>(b.size() * to);
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(a), b.begin() + static_cast<std::ptrdiff_t>(e), 0);
    return b;
}

// The Matroska scan at a 32 KiB stride, 16 KiB probes, every island kept;
// videoTrack's keyframes sought (0: none).
qx::MkvScanParams mkvScanParams(std::int32_t videoTrack) {
    qx::MkvScanParams params;
    params.step = 32 << 10;
    params.probeLen = 16 << 10;
    params.islandLimit = 0;
    params.videoTrack = videoTrack;
    return params;
}

TEST(ContentIslandScanners, MatroskaAroundAZeroedStretch) {
    const Bytes file = zeroedCopy("h264_aac_30s.mkv", 0.4, 0.6);
    const auto size = static_cast<std::int64_t>(file.size());
    const auto reader = readerOver(file);
    const qx::MkvTrackNumbers tracks = qx::readMkvTrackNumbers(reader, size, nullptr);
    ASSERT_FALSE(tracks.empty());
    const qx::MkvScanParams params = mkvScanParams(1);
    MkvContentMap map;
    ASSERT_TRUE(qx::scanMkvIslands(reader, size, 0, size, tracks, params, {}, false, map));
    ASSERT_GE(map.islands.size(), 2u);
    const auto zeroStart = static_cast<std::int64_t>(size * 0.4), zeroEnd = static_cast<std::int64_t>(size * 0.6);
    const auto& first = map.islands.front();
    const auto& last = map.islands.back();
    // The island ends after the last block whose head lies before the zeros
    // (a block's frame bytes are not examined).
    constexpr std::int64_t kBlockSlack = 64 << 10;
    EXPECT_LE(first.endPos, zeroStart + kBlockSlack);
    EXPECT_GE(last.startPos, zeroEnd);
    EXPECT_LT(first.lastTs, last.firstTs);
    for (const auto& i : map.islands) {
        EXPECT_FALSE(i.entries.empty());
        EXPECT_TRUE(std::any_of(i.entries.begin(), i.entries.end(), [](auto& e) { return e.keyTs >= 0; }));
        EXPECT_TRUE(i.endPos <= zeroStart + kBlockSlack || i.startPos >= zeroEnd);
    }
    EXPECT_TRUE(map.whollyScanned(0, size));
    // A second scan reads nothing more.
    const std::int64_t read = map.bytesRead;
    ASSERT_TRUE(qx::scanMkvIslands(reader, size, 0, size, tracks, params, {}, false, map));
    EXPECT_EQ(map.bytesRead, read);
}

TEST(ContentIslandScanners, MatroskaStopsAtTheFirstIslandAndOnAbort) {
    const Bytes file = zeroedCopy("h264_aac_30s.mkv", 0.4, 0.6);
    const auto size = static_cast<std::int64_t>(file.size());
    const auto reader = readerOver(file);
    const qx::MkvTrackNumbers tracks = qx::readMkvTrackNumbers(reader, size, nullptr);
    const qx::MkvScanParams params = mkvScanParams(0);
    MkvContentMap map;
    const std::int64_t from = static_cast<std::int64_t>(size * 0.45);
    ASSERT_TRUE(qx::scanMkvIslands(reader, size, from, size, tracks, params, {}, true, map));
    ASSERT_EQ(map.islands.size(), 1u);
    EXPECT_FALSE(map.whollyScanned(map.islands[0].endPos, size));  // the rest stays unscanned

    MkvContentMap aborted;
    int polls = 0;
    EXPECT_FALSE(qx::scanMkvIslands(reader, size, 0, size, tracks, params, [&] { return ++polls > 3; }, false, aborted));
}

TEST(ContentIslandScanners, TransportStreamAroundAZeroedStretch) {
    const Bytes file = zeroedCopy("h264_aac_30s.ts", 0.3, 0.7);
    const auto size = static_cast<std::int64_t>(file.size());
    const auto reader = readerOver(file);
    qx::TsScanParams params;
    params.step = 32 << 10;
    MkvContentMap map;
    map.timecodeScale = 1000;
    ASSERT_TRUE(qx::scanTsIslands(reader, size, 0, size, params, {}, false, map));
    ASSERT_EQ(map.islands.size(), 2u);
    const auto zeroStart = static_cast<std::int64_t>(size * 0.3), zeroEnd = static_cast<std::int64_t>(size * 0.7);
    EXPECT_EQ(map.islands[0].startPos, 0);
    EXPECT_LE(map.islands[0].endPos, zeroStart + 188);
    EXPECT_GE(map.islands[0].endPos, zeroStart - 4096);
    EXPECT_GE(map.islands[1].startPos, zeroEnd - 4096);
    EXPECT_LE(map.islands[1].startPos, zeroEnd);
    EXPECT_EQ(map.islands[1].endPos, size);  // reaches the end exactly
    EXPECT_GT(map.islands[1].firstTs, map.islands[0].lastTs + 5000000);  // about 12 s missing
    EXPECT_EQ(map.islands[0].entries.size(), 1u);
}

// The last stretch of content is shorter than the scan's stride: the scan
// probes the end of its range before it gives up, and finds it.
TEST(ContentIslandScanners, TransportStreamTailShorterThanTheStride) {
    const Bytes file = zeroedCopy("h264_aac_30s.ts", 0.3, 0.9);
    const auto size = static_cast<std::int64_t>(file.size());
    const auto reader = readerOver(file);
    qx::TsScanParams params;
    params.step = size / 2;
    MkvContentMap map;
    map.timecodeScale = 1000;
    const auto from = static_cast<std::int64_t>(size * 0.35);
    ASSERT_TRUE(qx::scanTsIslands(reader, size, from, size, params, {}, true, map));
    ASSERT_EQ(map.islands.size(), 1u);
    EXPECT_GE(map.islands[0].startPos, static_cast<std::int64_t>(size * 0.9) - 4096);
    EXPECT_EQ(map.islands[0].endPos, size);
}

// A scan that walks through a zeroed stretch up to the part of it an earlier
// scan covered records its own stretch first and goes on past the covered one: the covered stretch's end
// is taken before the ranges are rewritten (an address-sanitizer build
// catches a read of the old ranges).
TEST(ContentIslandScanners, AScanReachingACoveredStretchGoesOnPastIt) {
    {
        SCOPED_TRACE("MPEG-TS");
        const Bytes file = zeroedCopy("h264_aac_30s.ts", 0.3, 0.7);
        const auto size = static_cast<std::int64_t>(file.size());
        const auto reader = readerOver(file);
        qx::TsScanParams params;
        params.step = 32 << 10;
        MkvContentMap map;
        map.timecodeScale = 1000;
        ASSERT_TRUE(qx::scanTsIslands(reader, size, size * 4 / 10, size * 6 / 10, params, {}, false, map));
        ASSERT_TRUE(qx::scanTsIslands(reader, size, 0, size, params, {}, false, map));
        EXPECT_TRUE(map.whollyScanned(0, size));
        ASSERT_FALSE(map.islands.empty());
        EXPECT_EQ(map.islands.front().startPos, 0);
        EXPECT_EQ(map.islands.back().endPos, size);
    }
    {
        SCOPED_TRACE("Matroska");
        const Bytes file = zeroedCopy("h264_aac_30s.mkv", 0.3, 0.7);
        const auto size = static_cast<std::int64_t>(file.size());
        const auto reader = readerOver(file);
        const qx::MkvTrackNumbers tracks = qx::readMkvTrackNumbers(reader, size, nullptr);
        const qx::MkvScanParams params = mkvScanParams(1);
        MkvContentMap map;
        ASSERT_TRUE(qx::scanMkvIslands(reader, size, size * 4 / 10, size * 6 / 10, tracks, params, {}, false, map));
        ASSERT_TRUE(qx::scanMkvIslands(reader, size, 0, size, tracks, params, {}, false, map));
        EXPECT_TRUE(map.whollyScanned(0, size));
        EXPECT_GE(map.islands.size(), 2u);
    }
}

TEST(ContentIslandScanners, Mp4KeyframeSamples) {
    Bytes file(100000, 0);
    std::vector<qxresil::Mp4KeyEntry> keys;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t pos = 1000 + i * 9000;
        keys.push_back({pos, 500, i * 1000000LL});
        if (i < 3 || i >= 6) {
            file[pos + 3] = 100;  // a 4-byte length of 100
            file[pos + 4] = 0x65;
        }
    }
    // Samples 3 to 5 are noise: a first length far beyond the sample.
    file[keys[4].pos] = 0xFF;
    file[keys[3].pos] = 0xFF;
    file[keys[5].pos] = 0xFF;
    const auto reader = readerOver(file);
    qx::Mp4ScanParams params;
    MkvContentMap map;
    map.timecodeScale = 1000;
    ASSERT_TRUE(qx::scanMp4Islands(reader, static_cast<std::int64_t>(file.size()), 0,
                                   static_cast<std::int64_t>(file.size()), keys, params, {}, false, map));
    ASSERT_EQ(map.islands.size(), 2u);
    EXPECT_EQ(map.islands[0].startPos, keys[0].pos);
    EXPECT_EQ(map.islands[0].endPos, keys[3].pos);
    EXPECT_EQ(map.islands[0].endTs, 3000000);
    EXPECT_EQ(map.islands[1].startPos, keys[6].pos);
    EXPECT_EQ(map.islands[1].endPos, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(map.islands[1].endTs, 10000000);  // 2 x 9 s - 8 s
    EXPECT_EQ(map.islands[1].entries.size(), 4u);
}

}  // namespace

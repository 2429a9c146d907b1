// The legality of skipped bytes over Matroska gaps built byte by byte and
// over the pages of a two-stream Ogg fixture; and the demuxer playing
// fixtures whose skipped stretches are legal: no region repair is tried.
#include "repair/SkippedGapLegality.hpp"

#include "MkvBytes.hpp"
#include "PlayThrough.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/OggCrcRepair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using mkvbytes::Bytes;
using mkvbytes::blockGroup;
using mkvbytes::cat;
using mkvbytes::element;
using mkvbytes::simpleBlock;
using brimlo::testing::readerOver;

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Video 1, audio 2 (played), audio 3 (not played), subtitle 4 (played) and
// a track 5 the demultiplexer exposes no stream for.
Bytes gapTracks() {
    return mkvbytes::tracks(
        {{1, 1, "V_VP9"}, {2, 2, "A_OPUS"}, {3, 2, "A_FLAC"}, {4, 17, "S_TEXT/UTF8"}, {5, 3, "X_DATA"}});
}

struct Judged {
    bool legal = false;
    int trackReads = 0;
};

Judged judge(const Bytes& file, std::int64_t start, std::int64_t end, const std::string& kinds = "vaas",
             std::vector<bool> notPlayed = {false, false, true, false}) {
    qx::MkvTrackCache cache;
    qx::GapQuery query;
    query.streamKinds = kinds;
    query.notPlayed = std::move(notPlayed);
    query.tracks = &cache;
    Judged j;
    j.legal = qxresil::isLegalSkippedGap(readerOver(file), size(file), start, end, query, nullptr);
    j.trackReads = cache.reads;
    return j;
}

TEST(SkippedGapLegality, MatroskaGaps) {
    const Bytes head = mkvbytes::file(gapTracks());
    const Bytes clusterHead = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE7, 0x81, 0x00};
    const Bytes cues = element(0x1C53BB6B, Bytes(20, 0));
    const Bytes voidElement = element(0xEC, Bytes(10, 0));
    struct Case {
        const char* name;
        Bytes gap;
        Bytes next;              // the next delivered block
        std::int64_t nextHead;   // the bytes of `next` inside the gap
        bool legal;
        std::string kinds = "vaas";
    } cases[] = {
        {"blocks of the audio track not played", cat({simpleBlock(3, 0), simpleBlock(3, 20)}), simpleBlock(1, 0), 2, true},
        {"a block of the played audio track", cat({simpleBlock(3, 0), simpleBlock(2, 20)}), simpleBlock(1, 0), 2, false},
        {"a block of the played subtitle track", simpleBlock(4, 0), simpleBlock(1, 0), 2, false},
        {"blocks of a track without a stream", simpleBlock(5, 0), simpleBlock(1, 0), 2, true},
        {"whole Cues and a Cluster head", cat({cues, clusterHead}), simpleBlock(1, 0), 2, true},
        {"ends on an element boundary after a Void", cat({simpleBlock(3, 0), voidElement}), simpleBlock(1, 0), 0, false},
        {"a BlockGroup whose Block's data is the next packet", cat({blockGroup(3, 0), voidElement}), blockGroup(1, 0), 4, true},
        {"a BlockGroup of the played track", blockGroup(2, 0), simpleBlock(1, 0), 2, false},
        {"the next element's head is not a SimpleBlock", voidElement, element(0xEC, Bytes(30, 0)), 2, false},
        {"a Void running past the gap", {0xEC, 0x90, 0, 0, 0, 0}, simpleBlock(1, 0), 2, false},
        {"an element that may not be skipped", element(0x4DBB, Bytes(8, 0)), simpleBlock(1, 0), 2, false},
        {"a track whose stream is of another kind", simpleBlock(3, 0), simpleBlock(1, 0), 2, false, "avas"},
        {"more tracks than streams", simpleBlock(3, 0), simpleBlock(1, 0), 2, false, "vaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = cat({head, c.gap, c.next, Bytes(8, 0)});
        const std::int64_t start = size(head);
        const std::int64_t end = start + size(c.gap) + c.nextHead;
        EXPECT_EQ(judge(file, start, end, c.kinds).legal, c.legal);
    }
    // Every gap needs its whole span in the file.
    const Bytes file = cat({head, simpleBlock(3, 0), simpleBlock(1, 0)});
    EXPECT_FALSE(judge(file, size(head), size(file) + 1).legal);
    EXPECT_TRUE(judge(file, size(head), size(file) - 24).legal);
    // Without Tracks the gap is never legal, and the cache is read at most twice.
    Bytes noTracks = file;
    std::fill(noTracks.begin(), noTracks.begin() + size(head), 0);
    qx::MkvTrackCache cache;
    qx::GapQuery query{false, "vaas", {false, false, true, false}, &cache};
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(qxresil::isLegalSkippedGap(readerOver(noTracks), size(noTracks), size(head), size(file) - 24,
                                                query, nullptr));
    EXPECT_EQ(cache.reads, qx::kMkvTrackCacheReads);
}

TEST(SkippedGapLegality, BlockTrackNumbers) {
    const std::vector<std::uint64_t> skippable = {3, 200};
    struct Case {
        Bytes payload;
        bool skippable;
    } cases[] = {
        {{0x83, 0, 0}, true},
        {{0x82, 0, 0}, false},
        {{0x40, 0x03}, true},        // 3 written in two bytes
        {{0x40, 0xC8}, true},        // 200
        {{0x40}, false},             // cut short
        {{0xFF}, false},             // all ones
        {{0x08, 0, 0, 0, 3}, false},  // a five-byte field
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qxresil::blockTrackIsSkippable(skippable, c.payload.data(), c.payload.size()), c.skippable);
}

struct Page {
    std::int64_t offset = 0, length = 0;
    std::uint32_t serial = 0;
    std::int64_t end() const { return offset + length; }
};

std::vector<Page> pagesOf(const Bytes& b) {
    std::vector<Page> pages;
    for (std::int64_t p = 0; p < size(b);) {
        const auto at = static_cast<std::size_t>(p);
        const std::int64_t length = qxresil::oggStatedPageLength(b.data() + at, b.size() - at);
        if (length <= 0) break;
        pages.push_back({p, length,
                         std::uint32_t{b[at + 14]} | (std::uint32_t{b[at + 15]} << 8) |
                             (std::uint32_t{b[at + 16]} << 16) | (std::uint32_t{b[at + 17]} << 24)});
        p += length;
    }
    return pages;
}

bool oggLegal(const Bytes& file, std::int64_t start, std::int64_t end) {
    qx::GapQuery query;
    query.isOgg = true;
    return qxresil::isLegalSkippedGap(readerOver(file), size(file), start, end, query, nullptr);
}

// A page of `length` bytes (at least 28) with a valid CRC.
Bytes oggPage(std::int64_t length) {
    int segments = 1;
    while (length - 27 - segments > 255 * segments) ++segments;
    const std::int64_t payload = length - 27 - segments;
    Bytes page = {'O', 'g', 'g', 'S', 0, 0};
    page.resize(27, 0);
    page[26] = static_cast<std::uint8_t>(segments);
    for (int i = 0; i < segments; ++i) {
        const std::int64_t lace = std::min<std::int64_t>(255, payload - 255 * i);
        page.push_back(static_cast<std::uint8_t>(std::max<std::int64_t>(lace, 0)));
    }
    page.resize(static_cast<std::size_t>(length), 0x11);
    const std::uint32_t crc = qxresil::oggPageChecksum(page.data(), page.size());
    for (int i = 0; i < 4; ++i) page[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    return page;
}

TEST(SkippedGapLegality, OggGaps) {
    const Bytes ogg = brimlo::testing::readFile(brimlo::testing::fixturePath("vorbis_two_streams.ogg"));
    const std::vector<Page> pages = pagesOf(ogg);
    ASSERT_GE(pages.size(), 8u);
    // A page of the second stream between two of the first, well into the file.
    std::size_t k = 4;
    while (k + 3 < pages.size() && pages[k].serial == pages[k - 1].serial) ++k;
    ASSERT_NE(pages[k].serial, pages[k - 1].serial);
    Bytes badCrc = ogg;
    badCrc[static_cast<std::size_t>(pages[k].offset) + 23] ^= 0x04;
    struct Case {
        const char* name;
        const Bytes* file;
        std::int64_t start, end;
        bool legal;
    } cases[] = {
        {"one page of the other stream", &ogg, pages[k].offset, pages[k].end(), true},
        {"three pages", &ogg, pages[k].offset, pages[k + 2].end(), true},
        {"a byte more than whole pages", &ogg, pages[k].offset, pages[k].end() + 1, false},
        {"a byte less", &ogg, pages[k].offset, pages[k].end() - 1, false},
        {"starting inside a page", &ogg, pages[k].offset + 1, pages[k + 1].end(), false},
        {"a page whose CRC does not match", &badCrc, pages[k].offset, pages[k].end(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(oggLegal(*c.file, c.start, c.end), c.legal);
    }
    // 1 MiB of valid pages is the longest legal gap.
    Bytes mib, longer;
    for (int i = 0; i < 32; ++i) {
        const Bytes page = oggPage(32768);
        mib.insert(mib.end(), page.begin(), page.end());
        const Bytes other = oggPage(i == 0 ? 32769 : 32768);
        longer.insert(longer.end(), other.begin(), other.end());
    }
    ASSERT_EQ(mib.size(), 1048576u);
    ASSERT_EQ(longer.size(), 1048577u);
    EXPECT_TRUE(oggLegal(mib, 0, size(mib)));
    EXPECT_FALSE(oggLegal(longer, 0, size(longer)));
}

class GapsWhilePlaying : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

// Skipped stretches that are legal: the Matroska file's second audio track
// is not played, and each of its one-second blocks puts more than 256 KiB
// between two delivered packets; the Ogg file's pages of two streams
// alternate. Neither is taken for damage.
TEST_F(GapsWhilePlaying, LegalSkipsAreNotDamage) {
    for (const char* fixture : {"h264_flac_pcm.mkv", "vorbis_two_streams.ogg"}) {
        SCOPED_TRACE(fixture);
        qx::Demuxer d;
        ASSERT_EQ(d.open(brimlo::testing::fixturePath(fixture).string(), false), 0);
        // As the player core does: the video and the chosen audio stream are read.
        d.applyStreamDiscard(d.audioIndex(), -1);
        const qxtest::PlayResult r = qxtest::playThrough(d);
        EXPECT_EQ(r.result, 0);
        EXPECT_GT(r.packets, 40);
        EXPECT_EQ(d.readRecoveryCounters().regionAttempts, 0);
        EXPECT_TRUE(r.events.empty());
    }
}

}  // namespace

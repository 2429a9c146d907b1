// The Ogg page CRC repair on damaged copies of the Ogg fixtures: one bit of a
// payload, a header, a segment table or a CRC field; two bits in one page;
// windows that start inside a page or end before the damage; the last page of
// the file; the abort test; the early end-of-file turn. One damaged file is
// also decoded by plain FFmpeg with and without the patches.
#include "repair/OggCrcRepair.hpp"

#include "PlainDecode.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "io/PatchedReader.hpp"
#include "repair/EarlyEofRepair.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::readerOver;

constexpr std::int64_t kOpenWindow = 4 << 20;

struct Page {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t headerLength = 0;
    std::int64_t end() const { return offset + length; }
};

Bytes load(const char* name) { return brimlo::testing::readFile(brimlo::testing::fixturePath(name)); }

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

std::vector<Page> pagesOf(const Bytes& b) {
    std::vector<Page> pages;
    for (std::int64_t p = 0; p < size(b);) {
        const std::int64_t length = qxresil::oggStatedPageLength(b.data() + p, b.size() - static_cast<std::size_t>(p));
        if (length <= 0) break;
        pages.push_back({p, length, qxresil::kOggPageHeaderBytes + b[static_cast<std::size_t>(p) + 26]});
        p += length;
    }
    return pages;
}

Bytes applied(Bytes b, const qxresil::PatchList& patches) {
    for (const qxresil::Patch& patch : patches)
        std::copy(patch.bytes.begin(), patch.bytes.end(), b.begin() + patch.offset);
    return b;
}

std::string evidence(int header, int payload, int crcField, int recomputed) {
    return std::to_string(header) + " 页页头单比特纠正、" + std::to_string(payload) + " 页载荷单比特纠正、" +
           std::to_string(crcField) + " 页仅 CRC 字段一位坏、" + std::to_string(recomputed) +
           " 页 CRC 字段与结构完好的页内容不符（无唯一单比特候选，重算后试解）";
}

// theora_vorbis.ogg with one payload bit flipped in each of the pages given.
struct DamagedClip {
    Bytes original;
    std::vector<Page> pages;
    Bytes damaged;
    // The offset of the bit flipped in a page.
    std::int64_t flipped(int page) const {
        const Page& p = pages.at(static_cast<std::size_t>(page));
        return p.offset + p.headerLength + 3;
    }
};

DamagedClip withPayloadBits(std::initializer_list<int> damagedPages) {
    DamagedClip clip{load("theora_vorbis.ogg"), {}, {}};
    clip.pages = pagesOf(clip.original);
    clip.damaged = clip.original;
    for (const int page : damagedPages) clip.damaged.at(static_cast<std::size_t>(clip.flipped(page))) ^= 0x01;
    return clip;
}

qxresil::RecoveryPlan plan(const Bytes& b, std::int64_t start = 0, std::int64_t window = kOpenWindow,
                           const qxresil::AbortTest* abort = nullptr) {
    return qxresil::planOggCrc(readerOver(b), size(b), start, window, abort);
}

TEST(OggCrcRepair, IntactFilesNeedNothing) {
    for (const char* name : {"vorbis.ogg", "opus.opus", "theora_vorbis.ogg"}) {
        SCOPED_TRACE(name);
        const Bytes b = load(name);
        ASSERT_GE(pagesOf(b).size(), 4u);
        ASSERT_EQ(pagesOf(b).back().end(), size(b));
        const qxresil::RecoveryPlan p = plan(b);
        EXPECT_TRUE(p.empty());
        EXPECT_EQ(p.kind, "");
        EXPECT_EQ(p.firstOffset, -1);
    }
}

// The checksum is the Ogg one: every stored page CRC of the fixtures agrees.
TEST(OggCrcRepair, ChecksumMatchesTheStoredPageCrcs) {
    const Bytes b = load("theora_vorbis.ogg");
    for (const Page& page : pagesOf(b)) {
        const std::uint8_t* p = b.data() + page.offset;
        const std::uint32_t stored = p[22] | p[23] << 8 | p[24] << 16 | static_cast<std::uint32_t>(p[25]) << 24;
        EXPECT_EQ(qxresil::oggPageChecksum(p, static_cast<std::size_t>(page.length)), stored);
    }
}

// One bit anywhere in a page: the one patch restores the original bytes.
TEST(OggCrcRepair, OneFlippedBitIsFlippedBack) {
    struct Case {
        const char* what;
        const char* fixture;
        int page;            // index; -1 the last page
        std::int64_t byte;   // from the page start; negative from the payload end
        bool fromPayload;    // byte counts from the end of the header
        int bit;
        std::int64_t patchAt;  // from the page start
        std::size_t patchBytes;
        std::string evidence;
    };
    const std::vector<Case> cases = {
        {"payload bit", "vorbis.ogg", 1, 100, true, 3, -1, 1, evidence(0, 1, 0, 0)},
        {"first payload byte", "theora_vorbis.ogg", 5, 0, true, 0, -1, 1, evidence(0, 1, 0, 0)},
        {"CRC field bit", "vorbis.ogg", 2, 23, false, 5, 22, 4, evidence(0, 0, 1, 0)},
        {"granule position bit", "opus.opus", 2, 8, false, 0, 8, 1, evidence(1, 0, 0, 0)},
        // The page no longer chains: measured by the next sound page, the
        // corrected header must state exactly that length.
        {"capture pattern bit", "theora_vorbis.ogg", 3, 2, false, 1, 2, 1, evidence(1, 0, 0, 0)},
        {"lacing value bit", "theora_vorbis.ogg", 4, 27 + 3, false, 7, 27 + 3, 1, evidence(1, 0, 0, 0)},
        {"last lacing value bit", "vorbis.ogg", 1, -1, false, 6, -1, 1, evidence(1, 0, 0, 0)},
        // The file's last page is judged without a following "OggS".
        {"last page payload bit", "theora_vorbis.ogg", -1, 5, true, 6, -1, 1, evidence(0, 1, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes original = load(c.fixture);
        const std::vector<Page> pages = pagesOf(original);
        const Page page = pages.at(c.page < 0 ? pages.size() - 1 : static_cast<std::size_t>(c.page));
        std::int64_t byte = c.byte;
        if (c.fromPayload) byte += page.headerLength;
        else if (byte < 0) byte += page.headerLength;  // from the end of the segment table
        Bytes damaged = original;
        damaged.at(static_cast<std::size_t>(page.offset + byte)) ^= static_cast<std::uint8_t>(1u << c.bit);

        const qxresil::RecoveryPlan p = plan(damaged);
        ASSERT_EQ(p.patches.size(), 1u);
        const std::int64_t at = page.offset + (c.patchAt < 0 ? byte : c.patchAt);
        EXPECT_EQ(p.patches[0].offset, at);
        EXPECT_EQ(p.patches[0].bytes.size(), c.patchBytes);
        EXPECT_EQ(applied(damaged, p.patches), original);
        EXPECT_EQ(p.kind, "ogg-crc");
        EXPECT_EQ(p.evidence, c.evidence);
        EXPECT_EQ(p.firstOffset, page.offset);
        EXPECT_EQ(p.lastOffset, page.end());
    }
}

// Two bits in a page whose structure holds: no unique candidate, so the CRC
// field is recomputed over the page as it stands.
TEST(OggCrcRepair, TwoFlippedBitsInASoundPageGetTheirCrcRecomputed) {
    const Bytes original = load("theora_vorbis.ogg");
    const Page page = pagesOf(original).at(2);
    Bytes damaged = original;
    damaged[static_cast<std::size_t>(page.offset + page.headerLength + 10)] ^= 0x01;
    damaged[static_cast<std::size_t>(page.offset + page.headerLength + 500)] ^= 0x80;

    const qxresil::RecoveryPlan p = plan(damaged);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, page.offset + 22);
    ASSERT_EQ(p.patches[0].bytes.size(), 4u);
    const Bytes shown = applied(damaged, p.patches);
    const std::uint8_t* head = shown.data() + page.offset;
    EXPECT_EQ(head[22] | head[23] << 8 | head[24] << 16 | static_cast<std::uint32_t>(head[25]) << 24,
              qxresil::oggPageChecksum(head, static_cast<std::size_t>(page.length)));
    EXPECT_EQ(p.evidence, evidence(0, 0, 0, 1));
    EXPECT_EQ(p.firstOffset, page.offset);
    EXPECT_EQ(p.lastOffset, page.end());
}

// Several damaged pages: patches in page order, the offsets span them all.
TEST(OggCrcRepair, PatchesFollowPageOrder) {
    const Bytes original = load("theora_vorbis.ogg");
    const std::vector<Page> pages = pagesOf(original);
    Bytes damaged = original;
    damaged[static_cast<std::size_t>(pages[2].offset + pages[2].headerLength + 7)] ^= 0x10;
    damaged[static_cast<std::size_t>(pages[6].offset + 24)] ^= 0x02;
    damaged[static_cast<std::size_t>(pages[8].offset + 27)] ^= 0x20;  // a lacing value

    const qxresil::RecoveryPlan p = plan(damaged);
    ASSERT_EQ(p.patches.size(), 3u);
    EXPECT_LT(p.patches[0].offset, p.patches[1].offset);
    EXPECT_LT(p.patches[1].offset, p.patches[2].offset);
    EXPECT_EQ(applied(damaged, p.patches), original);
    EXPECT_EQ(p.evidence, evidence(1, 1, 1, 0));
    EXPECT_EQ(p.firstOffset, pages[2].offset);
    EXPECT_EQ(p.lastOffset, pages[8].end());
}

// The window: one that starts inside a page moves on to the next sound page;
// pages from the window's end on are not walked.
TEST(OggCrcRepair, WindowsStartInsidePagesAndEndBeforeDamage) {
    const Bytes original = load("theora_vorbis.ogg");
    const std::vector<Page> pages = pagesOf(original);
    Bytes damaged = original;
    const std::int64_t flipped = pages[5].offset + pages[5].headerLength + 1234;
    damaged[static_cast<std::size_t>(flipped)] ^= 0x04;

    const qxresil::RecoveryPlan inside = plan(damaged, pages[2].offset + 1000);
    ASSERT_EQ(inside.patches.size(), 1u);
    EXPECT_EQ(inside.patches[0].offset, flipped);
    EXPECT_EQ(inside.firstOffset, pages[5].offset);

    EXPECT_TRUE(plan(original, pages[2].offset + 1000).empty());
    // The walk stops at the window's end: the damaged page starts there.
    EXPECT_TRUE(plan(damaged, 0, pages[5].offset).empty());
    // A page that begins inside the window is judged whole.
    EXPECT_EQ(plan(damaged, 0, pages[5].offset + 1).patches.size(), 1u);
    // Arguments outside the file plan nothing.
    EXPECT_TRUE(plan(damaged, size(damaged)).empty());
    EXPECT_TRUE(plan(damaged, -1).empty());
    EXPECT_TRUE(plan(damaged, 0, 0).empty());
}

// A stretch nothing explains ends the run; what was planned before stays.
TEST(OggCrcRepair, AnUnexplainedStretchEndsTheRun) {
    DamagedClip clip = withPayloadBits({2, 7});
    // Two bits of one lacing value: the page no longer chains and no single
    // bit makes its header state the real length.
    clip.damaged[static_cast<std::size_t>(clip.pages[4].offset + 28)] ^= 0x81;

    const qxresil::RecoveryPlan p = plan(clip.damaged);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, clip.flipped(2));
    EXPECT_EQ(p.lastOffset, clip.pages[2].end());
}

TEST(OggCrcRepair, AbortReturnsWhatWasFound) {
    const DamagedClip clip = withPayloadBits({2, 7});
    const qxresil::AbortTest always = [] { return true; };
    EXPECT_TRUE(plan(clip.damaged, 0, kOpenWindow, &always).empty());
    int asked = 0;
    const qxresil::AbortTest afterFivePages = [&] { return ++asked > 5; };
    const qxresil::RecoveryPlan p = plan(clip.damaged, 0, kOpenWindow, &afterFivePages);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.lastOffset, clip.pages[2].end());
    EXPECT_EQ(plan(clip.damaged).patches.size(), 2u);
}

// The early end-of-file turn of an Ogg file: the pages from the delivery
// front over 16 MiB.
TEST(OggCrcRepair, EarlyEndOfFileRunsThePagesFromTheFront) {
    const DamagedClip clip = withPayloadBits({2, 7});
    const Bytes& damaged = clip.damaged;
    qx::EarlyEofQuery ogg;
    ogg.isOgg = true;
    std::int64_t front = clip.pages[4].offset;
    const qxresil::RecoveryPlan p =
        qxresil::planEarlyEofRepair(readerOver(damaged), size(damaged), ogg, &front, nullptr, [] { return false; });
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.kind, "ogg-crc");
    EXPECT_EQ(p.firstOffset, clip.pages[7].offset);
    EXPECT_TRUE(qxresil::planEarlyEofRepair(readerOver(damaged), size(damaged), ogg, nullptr, nullptr, {}).empty());
    EXPECT_TRUE(qxresil::planEarlyEofRepair(readerOver(damaged), size(damaged), ogg, &front, nullptr,
                                            [] { return true; })
                    .empty());
}

// Plain FFmpeg drops the damaged pages; over the patches it reads and decodes
// everything the intact file gives.
TEST(OggCrcRepair, PatchedFileDecodesLikeTheIntactOne) {
    const Bytes original = load("theora_vorbis.ogg");
    const std::vector<Page> pages = pagesOf(original);
    Bytes damaged = original;
    damaged[static_cast<std::size_t>(pages[3].offset + pages[3].headerLength + 40)] ^= 0x08;  // vorbis
    damaged[static_cast<std::size_t>(pages[5].offset + 27 + 2)] ^= 0x10;                      // theora lacing
    damaged[static_cast<std::size_t>(pages[8].offset + 25)] ^= 0x40;                           // CRC field

    const qxresil::RecoveryPlan p = plan(damaged);
    ASSERT_EQ(p.patches.size(), 3u);
    const qxtest::PlainDecodeResult intact = qxtest::decodePlain(readerOver(original), size(original));
    const qxtest::PlainDecodeResult broken = qxtest::decodePlain(readerOver(damaged), size(damaged));
    const qxtest::PlainDecodeResult repaired =
        qxtest::decodePlain(qxresil::patchedReader(readerOver(damaged), p.patches), size(damaged));
    ASSERT_TRUE(intact.opened && broken.opened && repaired.opened);
    EXPECT_GT(intact.packets, 50);
    EXPECT_LT(broken.packets, intact.packets);
    EXPECT_EQ(repaired.packets, intact.packets);
    EXPECT_EQ(repaired.frames, intact.frames);
    EXPECT_EQ(repaired.decodeErrors, intact.decodeErrors);
}

}  // namespace

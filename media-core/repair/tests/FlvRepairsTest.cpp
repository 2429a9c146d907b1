// The FLV planners over small FLV files written by the test and over damaged
// copies of the H.264/AAC FLV fixture: the DataSize chain followed back from
// the end (also from a tail cut inside its last tag), the PreviousTagSize
// chain followed forwards, and AVCPacketType bytes that contradict their
// bodies. Also the early end-of-file turn of FLV.
#include "repair/FlvRepairs.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "repair/EarlyEofRepair.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::readerOver;

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

std::uint32_t be(const Bytes& b, std::int64_t pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[static_cast<std::size_t>(pos + i)];
    return v;
}

void putBe(Bytes& b, std::int64_t pos, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(pos + i)] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

struct Tag {
    std::int64_t start = 0;
    std::uint32_t dataSize = 0;
    std::int64_t end() const { return start + 11 + dataSize; }  // its PreviousTagSize
};

// The tags of an intact file, by their DataSize fields.
std::vector<Tag> tagsOf(const Bytes& b) {
    std::vector<Tag> tags;
    for (std::int64_t p = 13; p + 15 <= size(b);) {
        tags.push_back({p, be(b, p + 1, 3)});
        p = tags.back().end() + 4;
    }
    return tags;
}

// An FLV file of `count` audio tags, 40 ms apart, with bodies of `body` bytes.
Bytes smallFlv(int count, std::uint32_t body) {
    Bytes b = {'F', 'L', 'V', 1, 4, 0, 0, 0, 9, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
        const std::int64_t at = size(b);
        b.resize(b.size() + 11 + body + 4, 0xAF);
        b[static_cast<std::size_t>(at)] = 8;
        putBe(b, at + 1, body, 3);
        putBe(b, at + 4, static_cast<std::uint32_t>(40 * i), 3);
        b[static_cast<std::size_t>(at + 7)] = 0;  // the timestamp's extension byte
        putBe(b, at + 8, 0, 3);
        putBe(b, at + 11 + body, 11 + body, 4);
    }
    return b;
}

Bytes fixture() { return brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv")); }

// The fixture's tag 3: its first video picture, a key frame of a few KiB
// (its exact size depends on the encoder that made the fixture).
constexpr int kTag = 3;

TEST(FlvRepairs, DataSizeIsRewrittenFromThePreviousTagSizeChain) {
    const std::string truncatedNote = "（尾部截断，锚点取最后自洽标签）";
    struct Case {
        const char* name;
        Bytes bytes;
        std::int64_t tag;      // the damaged tag, -1 for no plan
        std::uint32_t wanted;  // its DataSize restored
        bool truncated;
    };
    std::vector<Case> cases;

    Bytes small = smallFlv(8, 1000);
    const std::vector<Tag> smallTags = tagsOf(small);
    putBe(small, smallTags[3].start + 1, 100, 3);
    cases.push_back({"a DataSize of 100 where the chain says 1,011", small, smallTags[3].start, 1000, false});

    const Bytes intact = fixture();
    const std::vector<Tag> tags = tagsOf(intact);
    const std::uint32_t keySize = tags[kTag].dataSize;
    ASSERT_EQ(intact[static_cast<std::size_t>(tags[kTag].start)] & 0x1F, 9);  // a video tag
    ASSERT_GT(keySize, 1000u);
    ASSERT_LT(keySize, 1u << 20);
    Bytes flipped = intact;
    flipped[static_cast<std::size_t>(tags[kTag].start + 1)] ^= 0x10;  // past the end of the file
    cases.push_back({"a DataSize one bit off", flipped, tags[kTag].start, keySize, false});
    // Cut 100 bytes into the last audio tag: the anchor is the tag before.
    const Tag& lastAudio = tags[tags.size() - 2];
    cases.push_back({"a tail cut inside the last tag", Bytes(flipped.begin(), flipped.begin() + lastAudio.start + 100),
                     tags[kTag].start, keySize, true});
    cases.push_back({"the intact fixture", intact, -1, 0, false});
    Bytes jump = small;
    putBe(jump, smallTags[5].start + 4, 40 * 5 + 20000, 3);  // 20 s after the tag that follows it
    cases.push_back({"a timestamp 20 s ahead of the next tag's", jump, -1, 0, false});
    Bytes header = small;
    header[8] = 10;  // the data offset
    cases.push_back({"a damaged file header", header, -1, 0, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qxresil::RecoveryPlan plan = qxresil::planFlvDataSize(readerOver(c.bytes), size(c.bytes));
        if (c.tag < 0) {
            EXPECT_TRUE(plan.empty());
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.kind, "flv-datasize");
        EXPECT_EQ(plan.patches[0].offset, c.tag + 1);
        EXPECT_EQ(be(plan.patches[0].bytes, 0, 3), c.wanted);
        EXPECT_EQ(plan.firstOffset, c.tag);
        EXPECT_EQ(plan.lastOffset, c.tag + 11 + c.wanted);
        const bool noted = plan.evidence.size() >= truncatedNote.size() &&
                           plan.evidence.compare(plan.evidence.size() - truncatedNote.size(), truncatedNote.size(),
                                                 truncatedNote) == 0;
        EXPECT_EQ(noted, c.truncated) << plan.evidence;
        EXPECT_EQ(plan.evidence.rfind("PreviousTagSize 反向链闭合到文件头（", 0), 0u);
    }
}

TEST(FlvRepairs, PreviousTagSizesThatDisagreeAskForAReopenIgnoringThem) {
    const Bytes intact = fixture();
    const std::vector<Tag> tags = tagsOf(intact);
    // Every PreviousTagSize 4 bytes short, from the last `damaged` tags on; the
    // walk starts at the PreviousTagSize before the first of them.
    for (const int damaged : {10, 7}) {
        SCOPED_TRACE(damaged);
        Bytes b = intact;
        const std::size_t first = tags.size() - static_cast<std::size_t>(damaged);
        for (std::size_t i = first; i < tags.size(); ++i) putBe(b, tags[i].end(), 11 + tags[i].dataSize - 4, 4);
        const std::int64_t start = tags[first].start - 4;
        const qxresil::RecoveryPlan plan = qxresil::planFlvPrevTag(readerOver(b), size(b), start);
        EXPECT_TRUE(qxresil::planFlvPrevTag(readerOver(intact), size(intact), start).empty());
        if (damaged < qxresil::kFlvPrevTagMinTags) {
            EXPECT_TRUE(plan.empty());
            continue;
        }
        EXPECT_TRUE(plan.patches.empty());
        EXPECT_TRUE(plan.stop && plan.ignoreFlvPrevTag);
        EXPECT_EQ(plan.kind, "flv-prevtag");
        EXPECT_EQ(plan.evidence, "标签链闭合 10 个、PreviousTagSize 失配 9 处：以 flv_ignore_prevtag 重开");
        EXPECT_EQ(plan.firstOffset, start);
        EXPECT_EQ(plan.lastOffset, tags.back().end());
    }
}

TEST(FlvRepairs, AvcPacketTypesThatContradictTheirBodiesAreRewritten) {
    const Bytes intact = fixture();
    const std::vector<Tag> tags = tagsOf(intact);
    const std::int64_t config = tags[1].start, picture = tags[kTag].start;
    ASSERT_EQ(intact[static_cast<std::size_t>(config + 11)], 0x17);
    ASSERT_EQ(intact[static_cast<std::size_t>(config + 12)], 0);

    // A configuration record marked as NAL units: set back, and its NAL
    // length size learnt.
    Bytes marked = intact;
    marked[static_cast<std::size_t>(config + 12)] = 1;
    qxresil::FlvAvcState state;
    qxresil::RecoveryPlan plan = qxresil::planFlvAvcSubtype(readerOver(marked), size(marked), 13, 1 << 20, state);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "flv-avc-subtype");
    EXPECT_EQ(plan.patches[0].offset, config + 12);
    EXPECT_EQ(plan.patches[0].bytes, Bytes{0});
    EXPECT_EQ(plan.firstOffset, config);
    EXPECT_EQ(plan.lastOffset, tags[1].end() + 4);
    EXPECT_EQ(plan.evidence, "AVC 标签的 AVCPacketType 与体语法矛盾（配置记录 ↔ NAL 链互斥）：1 处改回（合法配置 0 个不动）");
    EXPECT_TRUE(state.nalLengthKnown);
    EXPECT_EQ(state.nalLengthSize, 4);
    EXPECT_EQ(state.scannedTo, size(marked));
    EXPECT_EQ(state.tagsWalked, static_cast<std::int32_t>(tags.size()));

    // A picture marked as a configuration record is left alone until a
    // record has told the NAL length size.
    Bytes picturesMarked = intact;
    picturesMarked[static_cast<std::size_t>(picture + 12)] = 0;
    qxresil::FlvAvcState fresh;
    EXPECT_TRUE(qxresil::planFlvAvcSubtype(readerOver(picturesMarked), size(picturesMarked), picture, 1 << 20, fresh).empty());
    EXPECT_FALSE(fresh.nalLengthKnown);
    qxresil::FlvAvcState fromStart;
    plan = qxresil::planFlvAvcSubtype(readerOver(picturesMarked), size(picturesMarked), 13, 1 << 20, fromStart);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].offset, picture + 12);
    EXPECT_EQ(plan.patches[0].bytes, Bytes{1});
    EXPECT_NE(plan.evidence.find("（合法配置 1 个不动）"), std::string::npos);

    // The intact file, and a scan that the abort test ends at once.
    qxresil::FlvAvcState clean;
    EXPECT_TRUE(qxresil::planFlvAvcSubtype(readerOver(intact), size(intact), 13, 1 << 20, clean).empty());
    EXPECT_TRUE(clean.nalLengthKnown);
    qxresil::FlvAvcState aborted;
    EXPECT_TRUE(qxresil::planFlvAvcSubtype(readerOver(marked), size(marked), 13, 1 << 20, aborted, [] { return true; })
                    .empty());
}

TEST(FlvRepairs, EarlyEndOfFileTriesThePreviousTagSizesThenTheDataSizes) {
    const Bytes intact = fixture();
    const std::vector<Tag> tags = tagsOf(intact);
    qx::EarlyEofQuery query;
    query.isFlv = true;

    // The delivery front is the start of the last tag delivered.
    Bytes prevTag = intact;
    for (std::size_t i = kTag; i < tags.size(); ++i) putBe(prevTag, tags[i].end(), 11 + tags[i].dataSize - 4, 4);
    std::int64_t front = tags[kTag].start;
    qxresil::RecoveryPlan plan = qxresil::planEarlyEofRepair(readerOver(prevTag), size(prevTag), query, &front, nullptr, {});
    EXPECT_EQ(plan.kind, "flv-prevtag");
    EXPECT_TRUE(plan.ignoreFlvPrevTag);
    EXPECT_EQ(plan.firstOffset, tags[kTag].start - 4);

    Bytes dataSize = intact;
    dataSize[static_cast<std::size_t>(tags[kTag].start + 1)] ^= 0x10;
    plan = qxresil::planEarlyEofRepair(readerOver(dataSize), size(dataSize), query, &front, nullptr, {});
    EXPECT_EQ(plan.kind, "flv-datasize");
    EXPECT_EQ(plan.patches.size(), 1u);

    EXPECT_TRUE(qxresil::planEarlyEofRepair(readerOver(intact), size(intact), query, &front, nullptr, {}).empty());

    // A front at the tag that the file's last PreviousTagSize closes is the
    // chain's own end (a last tag larger than the distance rule): nothing is
    // planned and only the end of the file is read, not the whole chain.
    std::uint64_t bytesRead = 0;
    const qx::PositionalReader plain = readerOver(intact);
    const qx::PositionalReader counted = [&](std::int64_t at, std::uint8_t* to, std::uint64_t n) {
        bytesRead += n;
        return plain(at, to, n);
    };
    front = tags.back().start;
    EXPECT_TRUE(qxresil::planEarlyEofRepair(counted, size(intact), query, &front, nullptr, {}).empty());
    EXPECT_LE(bytesRead, 64u);
}

}  // namespace

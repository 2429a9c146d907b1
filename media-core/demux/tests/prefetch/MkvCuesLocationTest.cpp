// Locating a Matroska file's Cues from its head, and how scrub ranges split
// into the pieces the worker and its assist thread share.
#include "demux/MkvCuesLocation.hpp"
#include "demux/PrefetchTypes.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes an ID big-endian without leading zero bytes; once one byte is out, later zeros are kept.
// 0x1549A966 gives 15 49 A9 66, and an ID below 0x100 gives a single byte.
Bytes idBytes(std::uint32_t id) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || !out.empty()) out.push_back(static_cast<std::uint8_t>(id >> shift));
    return out;
}

// An element with an 8-byte size field (or the open size).
Bytes element(std::uint32_t id, const Bytes& payload, bool open = false) {
    Bytes out = idBytes(id);
    // In EBML the position of the first set bit tells the width of the size field: 0x01 means
    // eight bytes, this one and the seven value bytes below, hence the shift starting at 48. All
    // 56 value bits set stand for an unknown size.
    out.push_back(0x01);
    const std::uint64_t size = open ? 0x00FFFFFFFFFFFFFFULL : payload.size();
    for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One SeekHead entry: the ID of the element it points to and its position, counted from the start
// of the Segment's payload. The position always takes four bytes, so 5000 is stored as 00 00 13 88
// and values of 2^32 or more would be cut.
Bytes seekEntry(std::uint32_t target, std::uint64_t position) {
    Bytes pos;
    for (int shift = 24; shift >= 0; shift -= 8) pos.push_back(static_cast<std::uint8_t>(position >> shift));
    Bytes body = element(qx::kMkvSeekIdId, idBytes(target));
    const Bytes p = element(qx::kMkvSeekPositionId, pos);
    body.insert(body.end(), p.begin(), p.end());
    return element(qx::kMkvSeekId, body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kEbml = element(qx::kMkvEbmlId, Bytes(8, 0x42));
// Passed as the file's length while the heads built here are far shorter, so that positions such
// as 5000 or 9000 lie inside the file though no bytes back them.
constexpr std::int64_t kFileSize = 100 * 1024 * 1024;

// Offset of the Segment's payload in a head made of kEbml and a Segment.
std::int64_t segmentStart() { return static_cast<std::int64_t>(kEbml.size() + 4 + 8); }

TEST(MkvCuesLocation, FindsTheCuesOfARealFileThroughItsSeekHead) {
    const Bytes file = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_flac.mkv"));
    const std::size_t headLength = std::min<std::size_t>(file.size(), 1024 * 1024);
    const qx::MkvCuesLocation loc = qx::locateMkvCues(file.data(), headLength, static_cast<std::int64_t>(file.size()));
    ASSERT_EQ(loc.status, 1);
    ASSERT_GT(loc.cuesOffset, 0);
    ASSERT_LT(loc.cuesOffset + 4, static_cast<std::int64_t>(file.size()));
    qx::MkvElementHeader h;
    // The offset counts from the start of the file and must point at the element's ID, not at its
    // payload, or no Cues header would parse here.
    ASSERT_TRUE(qx::readMkvElementHeader(file.data() + loc.cuesOffset, 32, h));
    EXPECT_EQ(h.id, qx::kMkvCuesId);
}

// The statuses expected here: 0 when the bytes are not a usable Matroska head, 1 when the Cues are
// located, 2 when only a further SeekHead is named, 3 when the head leads to neither. With kEbml
// 20 bytes long, the payload starts at 20 + 4 + 8 = 32. The Info element is 32 bytes too, so Cues
// right after it are at 64, while a SeekHead position of 5000 means offset 5032.
TEST(MkvCuesLocation, HeadsAndTheirVerdicts) {
    const Bytes cues = element(qx::kMkvCuesId, Bytes(4, 0));
    const Bytes cluster = element(qx::kMkvClusterId, Bytes(4, 0));
    const Bytes info = element(0x1549A966, Bytes(20, 0));
    const std::int64_t seg = segmentStart();
    struct Case {
        const char* name;
        Bytes head;
        int status;
        std::int64_t cuesOffset, nextSeekHead;
    };
    const Bytes segmentWithCues = cat({info, cues});
    const Bytes seekToCues = element(qx::kMkvSeekHeadId, seekEntry(qx::kMkvCuesId, 5000));
    const Bytes seekToSeekHead = element(qx::kMkvSeekHeadId, seekEntry(qx::kMkvSeekHeadId, 9000));
    const Case cases[] = {
        {"not Matroska", Bytes(64, 0x47), 0, -1, -1},
        {"too short", Bytes(kEbml.begin(), kEbml.begin() + 12), 0, -1, -1},
        {"open segment", cat({kEbml, element(qx::kMkvSegmentId, {}, true), info}), 3, -1, -1},
        {"Cues in the head", cat({kEbml, element(qx::kMkvSegmentId, segmentWithCues)}), 1,
         seg + static_cast<std::int64_t>(info.size()), -1},
        {"SeekHead names the Cues", cat({kEbml, element(qx::kMkvSegmentId, cat({seekToCues, info, cluster}))}), 1,
         seg + 5000, -1},
        {"SeekHead names another SeekHead", cat({kEbml, element(qx::kMkvSegmentId, cat({seekToSeekHead, cluster}))}), 2,
         -1, seg + 9000},
        {"a Cluster first", cat({kEbml, element(qx::kMkvSegmentId, cat({cluster, cues}))}), 3, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qx::MkvCuesLocation loc = qx::locateMkvCues(c.head.data(), c.head.size(), kFileSize);
        EXPECT_EQ(loc.status, c.status);
        // An expected offset of -1 means the row makes no claim about that field, so only its
        // status is compared.
        if (c.cuesOffset >= 0) {
            EXPECT_EQ(loc.cuesOffset, c.cuesOffset);
        }
        if (c.nextSeekHead >= 0) {
            EXPECT_EQ(loc.nextSeekHead, c.nextSeekHead);
        }
    }
}

TEST(MkvCuesLocation, FurtherSeekHeadAndPositionsOutsideTheFile) {
    const std::int64_t seg = 100;
    // The entry for another element comes first, so the scan has to go past it to reach the Cues
    // entry.
    const Bytes further = element(qx::kMkvSeekHeadId, cat({seekEntry(0x1654AE6B, 10), seekEntry(qx::kMkvCuesId, 7000)}));
    qx::MkvCuesLocation loc = qx::parseMkvSeekHeadElement(further.data(), further.size(), seg, kFileSize);
    EXPECT_EQ(loc.status, 1);
    EXPECT_EQ(loc.cuesOffset, seg + 7000);
    // Cut short: what is present is still scanned.
    loc = qx::parseMkvSeekHeadElement(further.data(), further.size() - 3, seg, kFileSize);
    // The three missing bytes belong to the position in the last entry, the one for the Cues; the
    // complete entry before it names neither Cues nor a SeekHead.
    EXPECT_EQ(loc.status, 3);
    // A position past the end of the file is no Cues.
    const Bytes outside = element(qx::kMkvSeekHeadId, seekEntry(qx::kMkvCuesId, 7000));
    // The position is resolved before it is compared with the file size: 100 + 7000 = 7100 lies
    // beyond 5000.
    EXPECT_EQ(qx::parseMkvSeekHeadElement(outside.data(), outside.size(), seg, 5000).status, 3);
    // Not a SeekHead, or one of open size.
    const Bytes cues = element(qx::kMkvCuesId, Bytes(4, 0));
    EXPECT_EQ(qx::parseMkvSeekHeadElement(cues.data(), cues.size(), seg, kFileSize).status, 3);
    const Bytes open = element(qx::kMkvSeekHeadId, seekEntry(qx::kMkvCuesId, 7000), true);
    EXPECT_EQ(qx::parseMkvSeekHeadElement(open.data(), open.size(), seg, kFileSize).status, 3);
}

TEST(ScrubPieces, LongRangesAreHalvedAndPiecesCapped) {
    using R = qx::ScrubPrefetchRange;
    // 3 MiB splits into two pieces of 1.5 MiB that join without a gap, the second starting where
    // the first ends.
    const R oneLarge[] = {{1000, 3 * 1024 * 1024}};
    auto pieces = qx::splitScrubPieces(oneLarge, 1);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].offset, 1000);
    EXPECT_EQ(pieces[0].length, 1536 * 1024);
    EXPECT_EQ(pieces[1].offset, 1000 + 1536 * 1024);

    const R odd[] = {{0, 600001}};
    pieces = qx::splitScrubPieces(odd, 1);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].length, 300000);
    EXPECT_EQ(pieces[1].length, 300001);  // the second half takes the odd byte

    // 400 KiB stays whole while the 600001 bytes above are split, so the limit for halving lies
    // between the two.
    const R small[] = {{0, 400 * 1024}};
    EXPECT_EQ(qx::splitScrubPieces(small, 1).size(), 1u);

    const R many[] = {{0, 1 << 20}, {1 << 24, 1 << 20}, {1 << 25, 1 << 20}};
    pieces = qx::splitScrubPieces(many, 3);  // a third range is ignored
    ASSERT_EQ(pieces.size(), 4u);
    // Two ranges of 1 MiB give four pieces of 512 KiB in range order; the last is the second half
    // of the second range, 2^19 bytes past its start.
    EXPECT_EQ(pieces[3].offset, (1 << 24) + (1 << 19));
    EXPECT_TRUE(qx::splitScrubPieces(many, -1).empty());
}

}  // namespace

// The FLV AVC packet-type watch over deliveries of the H.264/AAC FLV fixture
// in pieces of several sizes: over an intact file it judges every tag the
// read-time walk would (so that walk reads nothing), and it never moves past
// a tag the walk would read further or patch.
#include "repair/FlvAvcWatch.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "repair/FlvRepairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::readerOver;

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// The tag starts of an intact file, by their DataSize fields.
std::vector<std::int64_t> tagStarts(const Bytes& b) {
    std::vector<std::int64_t> starts;
    for (std::int64_t p = 13; p + 15 <= size(b);) {
        starts.push_back(p);
        const auto i = static_cast<std::size_t>(p);
        p += 11 + ((std::int64_t{b[i + 1]} << 16) | (std::int64_t{b[i + 2]} << 8) | b[i + 3]) + 4;
    }
    return starts;
}

// The file delivered from its start in pieces of `piece` bytes.
void deliver(qxresil::FlvRepairState& state, const Bytes& b, std::int64_t piece) {
    for (std::int64_t at = 0; at < size(b); at += piece)
        qxresil::watchFlvAvcDelivery(state, at, b.data() + at, std::min(piece, size(b) - at));
}

// The state the open-time check leaves after walking the tags before `to`.
qxresil::FlvRepairState walkedTo(const Bytes& b, std::int64_t to) {
    qxresil::FlvRepairState state;
    EXPECT_TRUE(qxresil::planFlvAvcSubtype(readerOver(b), size(b), 13, to - 13, state.avc).empty());
    return state;
}

constexpr std::int64_t kPieces[] = {1, 7, 4096, 1 << 20};

TEST(FlvAvcWatch, JudgesEveryTagOfAnIntactFileAsDelivered) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv"));
    const std::vector<std::int64_t> tags = tagStarts(intact);
    ASSERT_GT(tags.size(), 20u);
    ASSERT_EQ(intact[static_cast<std::size_t>(tags[1] + 12)], 0);  // the configuration record
    // The walk over the whole file from past the record, for comparison.
    qxresil::FlvRepairState walked = walkedTo(intact, tags[2]);
    ASSERT_TRUE(walked.avc.nalLengthKnown);
    EXPECT_TRUE(qxresil::planFlvAvcSubtype(readerOver(intact), size(intact), tags[2], size(intact), walked.avc).empty());
    for (const std::int64_t piece : kPieces) {
        SCOPED_TRACE(piece);
        qxresil::FlvRepairState state = walkedTo(intact, tags[2]);
        deliver(state, intact, piece);
        // Judged up to the last tag: the read-time walk starts no earlier
        // than the last packet's position.
        EXPECT_EQ(state.avc.scannedTo, tags.back());
        // Every tag the walk from there examines, and no walk.
        EXPECT_EQ(state.avcWatch.judged, walked.avc.tagsWalked - 2);
        EXPECT_EQ(state.avc.tagsWalked, 2);
    }
}

TEST(FlvAvcWatch, StopsAtTagsTheWalkReadsFurtherOrPatches) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv"));
    const std::vector<std::int64_t> tags = tagStarts(intact);
    ASSERT_GT(tags.size(), 20u);
    const std::int64_t config = tags[1], picture = tags[3];
    ASSERT_EQ(intact[static_cast<std::size_t>(picture)] & 0x1F, 9);
    ASSERT_EQ(intact[static_cast<std::size_t>(picture + 12)], 1);
    struct Case {
        const char* what;
        std::int64_t tag;      // the byte at tag + 12 (AVCPacketType) is set to value
        std::uint8_t value;
        std::int64_t walkedTo;  // the open-time walk's end
        std::int64_t stopsAt;
    };
    const Case cases[] = {
        {"a configuration record, intact", config, 0, 13, config},
        {"a configuration record marked as NAL units", config, 1, 13, config},
        {"a picture marked as a configuration record", picture, 0, tags[2], picture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = intact;
        b[static_cast<std::size_t>(c.tag + 12)] = c.value;
        for (const std::int64_t piece : kPieces) {
            SCOPED_TRACE(piece);
            qxresil::FlvRepairState state = walkedTo(b, c.walkedTo);
            deliver(state, b, piece);
            EXPECT_EQ(state.avc.scannedTo, c.stopsAt);
            // The read-time walk from there reads the tag: a patch where the
            // byte contradicts the body.
            const qxresil::RecoveryPlan plan =
                qxresil::planFlvAvcSubtype(readerOver(b), size(b), state.avc.scannedTo, size(b), state.avc);
            EXPECT_EQ(plan.empty(), c.value == intact[static_cast<std::size_t>(c.tag + 12)]);
        }
    }
}

TEST(FlvAvcWatch, ADeliveryBehindTheJudgedOffsetLeavesItToTheWalk) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.flv"));
    const std::vector<std::int64_t> tags = tagStarts(intact);
    qxresil::FlvRepairState state = walkedTo(intact, tags[2]);
    // A delivery from past the judged offset (a seek ahead): nothing judged.
    const std::int64_t from = tags[6] + 3;
    qxresil::watchFlvAvcDelivery(state, from, intact.data() + from, size(intact) - from);
    EXPECT_EQ(state.avc.scannedTo, tags[2]);
    // The walk catches up past the bytes delivered; the next delivery, which
    // continues the last one from there, is judged again.
    const std::int64_t mid = tags[10] + 5;
    EXPECT_TRUE(qxresil::planFlvAvcSubtype(readerOver(intact), size(intact), tags[2], mid - tags[2], state.avc).empty());
    EXPECT_EQ(state.avc.scannedTo, tags[11]);
    qxresil::watchFlvAvcDelivery(state, 0, intact.data(), mid);
    qxresil::watchFlvAvcDelivery(state, mid, intact.data() + mid, size(intact) - mid);
    EXPECT_EQ(state.avc.scannedTo, tags.back());
}

}  // namespace

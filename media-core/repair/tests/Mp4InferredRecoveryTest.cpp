// The inferred-order planner over copies of recordings whose movie box was
// cut off: which files are its case, the statuses of its budgets and of a
// vanished source, and the patches of the plan it makes.
#include "repair/Mp4InferredRecovery.hpp"

#include "io/Mp4BoxParser.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qxtrial::Mp4InferredLimits;
using qxtrial::Mp4InferredResult;

// In order: bytes to read, frames, mdat boxes and time. The frame and mdat values are also the
// largest the planner accepts: 1025 frames or 65 boxes are refused as out of range further down.
constexpr Mp4InferredLimits kLimits{64 << 20, 1024, 64, 20000000};

// Returns the offset of the first matching box header, not of its payload. It hops from header to
// header by the 32-bit size, and the type is compared before the size is judged, so a box of size
// 0 can still be found itself but ends the walk for anything behind it.
std::size_t topLevelBox(const Bytes& file, const char* type) {
    for (std::size_t at = 0; at + 8 <= file.size();) {
        if (std::memcmp(file.data() + at + 4, type, 4) == 0) return at;
        // Sizes 0 (runs to the end) and 1 (64-bit size follows) also count as below 8. Without the
        // break a zero size would loop forever.
        const std::uint32_t size = qxresil::readBe32(file.data() + at);
        if (size < 8) break;
        at += size;
    }
    return std::string::npos;
}

// The fixture up to its movie box.
Bytes withoutMoov(const char* fixture) {
    Bytes bytes = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
    const std::size_t moov = topLevelBox(bytes, "moov");
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. The guard on the
    // next line then keeps resize() from being called with npos.
    EXPECT_NE(moov, std::string::npos) << fixture;
    if (moov != std::string::npos) bytes.resize(moov);
    return bytes;
}

// By default the source stays alive; a test passes its own callback to make it vanish after a
// number of checks.
qx::ReadSourceView viewOver(const Bytes& bytes, std::function<bool()> alive = [] { return true; }) {
    qx::ReadSourceView view;
    view.read = brimlo::testing::readerOver(bytes);
    view.alive = std::move(alive);
    view.size = static_cast<std::int64_t>(bytes.size());
    view.logicalSize = view.size;
    return view;
}

Mp4InferredResult plan(const Bytes& bytes, Mp4InferredLimits limits = kLimits,
                       const std::function<bool()>* abort = nullptr) {
    return qxtrial::planMp4InferredRecovery(viewOver(bytes), abort, limits);
}

// A result without a plan must leave both offsets at -1, since 0 would be a valid position in the
// file.
void expectEmpty(const Mp4InferredResult& r) {
    EXPECT_TRUE(r.plan.patches.empty());
    EXPECT_TRUE(r.plan.kind.empty());
    EXPECT_TRUE(r.plan.evidence.empty());
    EXPECT_EQ(r.plan.firstOffset, -1);
    EXPECT_EQ(r.plan.lastOffset, -1);
}

TEST(Mp4InferredRecovery, BFrameRecordingGetsAMovieBoxAfterTheEnd) {
    for (const char* fixture : {"carve_h264_bframes.mp4", "carve_hevc_bframes.mp4"}) {
        SCOPED_TRACE(fixture);
        const Bytes bytes = withoutMoov(fixture);
        const Mp4InferredResult r = plan(bytes);
        // ASSERT, because the checks below read patches[0], which exists only when a plan was
        // made.
        ASSERT_EQ(r.status, qxtrial::kInferredPlanMade);
        EXPECT_EQ(r.plan.kind, "mp4-carve-b-order-inferred");
        EXPECT_NE(r.plan.evidence.find("音轨未恢复"), std::string::npos);
        EXPECT_EQ(r.frameCount, 50);
        EXPECT_EQ(r.mdatCount, 1);
        EXPECT_GT(r.bytesRead, 0);
        EXPECT_LE(r.bytesRead, kLimits.maxReadBytes);
        const auto size = static_cast<std::int64_t>(bytes.size());
        ASSERT_EQ(r.plan.patches.size(), 1u);
        // The movie box starts exactly at the old end, so no media byte moves and the chunk
        // offsets inside it can refer to the file as it stands.
        EXPECT_EQ(r.plan.patches[0].offset, size);
        EXPECT_EQ(std::memcmp(r.plan.patches[0].bytes.data() + 4, "moov", 4), 0);
        EXPECT_TRUE(r.plan.appends);
        EXPECT_EQ(r.plan.firstOffset, size);
        // The range is empty and sits at the old end: it marks where the box is appended and does
        // not cover the appended bytes.
        EXPECT_EQ(r.plan.lastOffset, size);
        EXPECT_FALSE(r.plan.stop);
    }
}

TEST(Mp4InferredRecovery, FilesThatAreNotItsCase) {
    // Without B-frames in one mdat the plain carve is the repair.
    expectEmpty(plan(withoutMoov("carve_h264_inband.mp4")));
    EXPECT_EQ(plan(withoutMoov("carve_h264_inband.mp4")).status, qxtrial::kInferredNoPlan);
    // A movie box, a fragment or a foreign box at top level.
    const Bytes complete = brimlo::testing::readFile(brimlo::testing::fixturePath("carve_h264_bframes.mp4"));
    EXPECT_EQ(plan(complete).status, qxtrial::kInferredNoPlan);
    for (const char* type : {"moof", "uuid", "moov"}) {
        Bytes bytes = withoutMoov("carve_h264_bframes.mp4");
        // A bare 8-byte header with no payload. Its size field of 8 makes the box end exactly at
        // the end of the file, so only its type can be the reason for the refusal.
        const Bytes box = {0, 0, 0, 8, static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
                           static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(type[3])};
        bytes.insert(bytes.end(), box.begin(), box.end());
        const Mp4InferredResult r = plan(bytes);
        EXPECT_EQ(r.status, qxtrial::kInferredNoPlan) << type;
        expectEmpty(r);
    }
    // A last box that claims more than the file holds.
    Bytes cut = withoutMoov("carve_h264_bframes.mp4");
    cut.resize(cut.size() - 100);
    EXPECT_EQ(plan(cut).status, qxtrial::kInferredNoPlan);
    // Limits out of range.
    const Bytes bytes = withoutMoov("carve_h264_bframes.mp4");
    // Zero frames is out of range and gives no plan, while zero mdat boxes or zero time are
    // accepted as budgets that run out at once, as the next test shows.
    EXPECT_EQ(plan(bytes, {64 << 20, 0, 64, 20000000}).status, qxtrial::kInferredNoPlan);
    EXPECT_EQ(plan(bytes, {64 << 20, 1025, 64, 20000000}).status, qxtrial::kInferredNoPlan);
    EXPECT_EQ(plan(bytes, {64 << 20, 1024, 65, 20000000}).status, qxtrial::kInferredNoPlan);
}

TEST(Mp4InferredRecovery, BudgetsCancellationAndAVanishedSource) {
    const Bytes bytes = withoutMoov("carve_h264_bframes.mp4");
    struct Case {
        const char* name;
        Mp4InferredLimits limits;
        std::int32_t status;
    };
    // Each case lowers one limit and keeps the others at their kLimits values, so the status can
    // be traced to that budget. Ten frames, for example, is too few for the 50 in this recording.
    const Case cases[] = {
        {"no time", {64 << 20, 1024, 64, 0}, qxtrial::kInferredExhausted},
        {"too few bytes", {4096, 1024, 64, 20000000}, qxtrial::kInferredExhausted},
        {"too few frames", {64 << 20, 10, 64, 20000000}, qxtrial::kInferredExhausted},
        {"no mdat allowed", {64 << 20, 1024, 0, 20000000}, qxtrial::kInferredExhausted},
    };
    for (const Case& c : cases) {
        const Mp4InferredResult r = plan(bytes, c.limits);
        EXPECT_EQ(r.status, c.status) << c.name;
        // The byte budget is a hard ceiling: even the run that fails for lack of bytes may not
        // read beyond its 4096.
        EXPECT_LE(r.bytesRead, c.limits.maxReadBytes) << c.name;
        expectEmpty(r);
    }
    const std::function<bool()> cancel = [] { return true; };
    const Mp4InferredResult cancelled = plan(bytes, kLimits, &cancel);
    EXPECT_EQ(cancelled.status, qxtrial::kInferredCancelled);
    // The abort test has to be asked before the first read, not only between reads.
    EXPECT_EQ(cancelled.bytesRead, 0);
    expectEmpty(cancelled);

    // The cancel arrives during the decode.
    std::atomic<int> polls{0};
    // Answers false 200 times and true from the 201st poll on. The test therefore relies on the
    // planner polling more often than that; with rarer polling the plan would be finished before
    // the cancel is seen.
    const std::function<bool()> late = [&] { return ++polls > 200; };
    EXPECT_EQ(plan(bytes, kLimits, &late).status, qxtrial::kInferredCancelled);

    // The source goes away part way through.
    std::atomic<int> checks{0};
    // The first 99 checks report the source alive, the 100th and all later ones report it gone.
    const Mp4InferredResult gone =
        qxtrial::planMp4InferredRecovery(viewOver(bytes, [&] { return ++checks < 100; }), nullptr, kLimits);
    EXPECT_EQ(gone.status, qxtrial::kInferredSourceGone);
    expectEmpty(gone);
    qx::ReadSourceView noTest = viewOver(bytes);
    // An empty callback counts as a vanished source, not as one that is always there.
    noTest.alive = nullptr;
    EXPECT_EQ(qxtrial::planMp4InferredRecovery(noTest, nullptr, kLimits).status, qxtrial::kInferredSourceGone);
}

// An mdat whose 32-bit size is 0 runs to the end: its real size is patched
// in along with the movie box.
TEST(Mp4InferredRecovery, OpenEndedMdatGetsItsSize) {
    Bytes bytes = withoutMoov("carve_h264_bframes.mp4");
    const std::size_t mdat = topLevelBox(bytes, "mdat");
    ASSERT_NE(mdat, std::string::npos);
    // Clears only the size field; the type behind it stays, so the box is still recognised as
    // mdat.
    std::memset(bytes.data() + mdat, 0, 4);
    const Mp4InferredResult r = plan(bytes);
    ASSERT_EQ(r.status, qxtrial::kInferredPlanMade);
    ASSERT_EQ(r.plan.patches.size(), 2u);
    EXPECT_EQ(r.plan.patches[0].offset, static_cast<std::int64_t>(mdat));
    Bytes size;
    // The size counts from the box header to the end of the file, header included: an mdat at 40
    // in a file of 1000 bytes would get 960.
    qxresil::appendBe32(size, static_cast<std::uint32_t>(bytes.size() - mdat));
    EXPECT_EQ(r.plan.patches[0].bytes, size);
    // The size patch overwrites bytes in place and comes first; the movie box is still appended at
    // the unchanged end.
    EXPECT_EQ(r.plan.patches[1].offset, static_cast<std::int64_t>(bytes.size()));
}

// Media split over two mdat boxes anywhere but at a group of pictures: the
// halves no longer carve as whole streams starting with an IDR picture.
TEST(Mp4InferredRecovery, MdatSplitInsideAGroupGivesNoPlan) {
    Bytes bytes = withoutMoov("carve_h264_bframes.mp4");
    const Mp4InferredResult good = plan(bytes);
    // Proves that the unsplit bytes do get a plan, so the refusal below comes from the split
    // alone.
    ASSERT_EQ(good.status, qxtrial::kInferredPlanMade);
    const std::size_t mdat = topLevelBox(bytes, "mdat");
    const std::size_t half = mdat + (bytes.size() - mdat) / 2;
    Bytes split = bytes;
    // Writes the shortened size big-endian, with shifts of 24, 16, 8 and 0, so that the first mdat
    // ends exactly where the second header is inserted.
    for (int i = 0; i < 4; ++i)
        split[mdat + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((half - mdat) >> (24 - 8 * i));
    // Size 0 lets the second mdat run to the end of the file, which spares computing its length.
    const Bytes header = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    split.insert(split.begin() + static_cast<std::ptrdiff_t>(half), header.begin(), header.end());
    EXPECT_EQ(plan(split).status, qxtrial::kInferredNoPlan);
}

// The presentation order of groups of pictures from their order counts.
TEST(Mp4InferredRecovery, PresentationOrderFromOrderCounts) {
    using Pictures = std::vector<qxtrial::Mp4InferredPicture>;
    // The display list holds decode indices in display order, while the offsets are indexed by
    // decode position. The sync list holds the decode indices of the IDR pictures.
    struct Case {
        const char* name;
        bool hevc;
        Pictures pictures;  // decode order
        bool ok;
        std::vector<std::uint32_t> display;
        std::vector<std::int32_t> offsets;  // frame durations of 2
        std::vector<std::uint32_t> sync;
    };
    // An offset is (display position - decode position) x duration. In the first case the counts
    // 0, 6, 2, 4 give the positions 0, 3, 1, 2, hence 0, (3-1)x2 = 4, (1-2)x2 = -2 and (2-3)x2 =
    // -2. Positions run on across groups although the counts restart at each IDR picture. Within a
    // group the counts must be gapless, in steps of 2, or of 1 for HEVC.
    const Case cases[] = {
        {"I0 P3 B1 B2", false, {{0, true}, {6, false}, {2, false}, {4, false}}, true, {0, 2, 3, 1}, {0, 4, -2, -2}, {0}},
        {"two groups", false, {{0, true}, {2, false}, {0, true}, {4, false}, {2, false}}, true, {0, 1, 2, 4, 3},
         {0, 0, 0, 2, -2}, {0, 2}},
        {"HEVC counts by one", true, {{0, true}, {2, false}, {1, false}}, true, {0, 2, 1}, {0, 2, -2}, {0}},
        {"a gap: 0, 2, 4, 8", false, {{0, true}, {8, false}, {2, false}, {4, false}}, false, {}, {}, {}},
        {"HEVC counting by two", true, {{0, true}, {4, false}, {2, false}}, false, {}, {}, {}},
        {"first picture not IDR", false, {{0, false}, {2, false}}, false, {}, {}, {}},
        {"IDR with a count", false, {{0, true}, {2, true}}, false, {}, {}, {}},
        {"a count repeated", false, {{0, true}, {2, false}, {2, false}}, false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        qxresil::CarvedVideoTrack track;
        std::vector<std::uint32_t> display;
        EXPECT_EQ(qxtrial::inferPresentationOrder(track, c.pictures, c.hevc, 2, display), c.ok) << c.name;
        // For a refused group only the return value is checked; what is left in the track and the
        // display list is not.
        if (!c.ok) continue;
        EXPECT_EQ(display, c.display) << c.name;
        EXPECT_EQ(track.compositionOffsets, c.offsets) << c.name;
        EXPECT_EQ(track.syncFrames, c.sync) << c.name;
    }
    // An offset beyond 32 bits.
    qxresil::CarvedVideoTrack track;
    std::vector<std::uint32_t> display;
    // The positions 0, 2, 1 shift a picture by one frame at most, so the largest offset is
    // 0x7FFFFFFF, which just fits a signed 32-bit value.
    EXPECT_TRUE(qxtrial::inferPresentationOrder(track, {{0, true}, {4, false}, {2, false}}, false, 0x7FFFFFFF,
                                                display));
    // Here the second picture moves two frames, from decode position 1 to display position 3, and
    // 2 x 0x7FFFFFFF no longer fits.
    EXPECT_FALSE(qxtrial::inferPresentationOrder(track, {{0, true}, {6, false}, {2, false}, {4, false}}, false,
                                                 0x7FFFFFFF, display));
}

}  // namespace

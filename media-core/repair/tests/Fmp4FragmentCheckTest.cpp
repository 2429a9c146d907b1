// The fragment anchor checks over a fragmented clip with a segment index and a
// random access box (six fragments, one video and one sound traf each):
// damaged copies as a table of what the planner makes of them, the walk's
// progress and bounds, the attempt's gates, and damaged copies played through
// the demuxer.
#include "repair/ContainerRepairs.hpp"
#include "repair/Fmp4FragmentCheck.hpp"
#include "repair/Fmp4FragmentIndex.hpp"
#include "repair/Mp4ReadTimeRepairs.hpp"

#include "PlayThrough.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/Mp4BoxParser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::ScratchDir;

// Where the fields the damage goes to lie in the file.
struct Layout {
    // Offsets of one fragment, from the file's start. The two track_ID offsets are set from
    // whatever ID the traf carries, so a layout must be taken from the intact clip before any
    // damage is applied.
    struct Fragment {
        std::size_t moof = 0, mdatEnd = 0;
        std::size_t videoTfdtTime = 0;  // the 64-bit decode time of the video traf
        std::size_t videoTrackId = 0, soundTrackId = 0;  // tfhd track_ID fields
    };
    std::vector<Fragment> fragments;
    // videoSidx and mfro are box starts, with the box type 4 bytes further on, while soundHandler
    // points straight at the four-character handler code. An offset left at 0 means the box was
    // not met.
    std::size_t videoSidx = 0, soundHandler = 0, mfro = 0;
    std::vector<std::size_t> videoTfraTimes;  // per fragment
};

std::uint32_t be32At(const Bytes& f, std::size_t at) { return qxresil::readBe32(f.data() + at); }
std::uint64_t be64At(const Bytes& f, std::size_t at) { return qxresil::readBe64(f.data() + at); }
// Writes big-endian, the byte order of MP4 fields, and overwrites in place: the file keeps its
// length, so offsets in a Layout stay valid after the damage.
void put32(Bytes& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(Bytes& f, std::size_t at, std::uint64_t v) {
    put32(f, at, static_cast<std::uint32_t>(v >> 32));
    put32(f, at + 4, static_cast<std::uint32_t>(v));
}
// Scans bytes for the four-character type rather than walking boxes, and returns the box start, 4
// bytes before the type, where its size field lies. 0 stands for not found, which lets a loop use
// the result as its condition. To go on to the next box of the same type, start at the last result
// + 8, past its type.
std::size_t find(const Bytes& f, const char* type, std::size_t from, std::size_t to) {
    for (std::size_t p = from; p + 4 <= to; ++p)
        if (std::memcmp(f.data() + p, type, 4) == 0) return p - 4;
    return 0;
}

// Walks the top-level boxes by their 32-bit sizes and searches inside the ones that matter. It
// relies on the clip's own make-up: the video is track 1, each mdat directly follows its moof,
// tfdt and tfra carry 64-bit times, and the first tfra is the video's.
Layout layoutOf(const Bytes& f) {
    Layout l;
    for (std::size_t p = 0; p + 8 <= f.size();) {
        const std::uint32_t size = be32At(f, p);
        // A size below 8 cannot cover the box's own header; stopping here also keeps a size of 0
        // from looping for ever.
        if (size < 8) break;
        // In a sidx the reference_ID follows size, type and version/flags, hence offset 12; only
        // the index of track 1 is wanted.
        if (std::memcmp(f.data() + p + 4, "sidx", 4) == 0 && be32At(f, p + 12) == 1) l.videoSidx = p;
        if (std::memcmp(f.data() + p + 4, "moof", 4) == 0) {
            Layout::Fragment frag;
            frag.moof = p;
            // The size field read at p + size is that of the box after the moof, so this is the
            // end of the fragment's media data.
            frag.mdatEnd = p + size + be32At(f, p + size);
            for (std::size_t traf = find(f, "traf", p, p + size); traf; traf = find(f, "traf", traf + 8, p + size)) {
                const std::size_t tfhd = find(f, "tfhd", traf, traf + be32At(f, traf));
                // The track_ID sits 12 bytes into the tfhd, after size, type and version/flags.
                // The tfdt's decode time lies at the same distance from its own box start.
                if (be32At(f, tfhd + 12) == 1) {
                    frag.videoTrackId = tfhd + 12;
                    frag.videoTfdtTime = find(f, "tfdt", traf, traf + be32At(f, traf)) + 12;
                } else {
                    frag.soundTrackId = tfhd + 12;
                }
            }
            l.fragments.push_back(frag);
        }
        if (std::memcmp(f.data() + p + 4, "mfra", 4) == 0) {
            const std::size_t tfra = find(f, "tfra", p, p + size);
            // The low byte of the tfra's length field packs three 2-bit values, each one less than
            // the byte width of a number in the entry.
            const std::uint8_t sizes = f[tfra + 19];
            // An entry is a 64-bit time, a 64-bit moof offset and three numbers of 1 to 4 bytes.
            // With all three widths at 1 it takes 19 bytes, and the time of entry 3 is at tfra +
            // 24 + 57.
            const std::size_t entry = 16 + 3 + (sizes & 3u) + ((sizes >> 2) & 3u) + ((sizes >> 4) & 3u);  // version 1
            for (std::size_t e = 0; e < be32At(f, tfra + 20); ++e) l.videoTfraTimes.push_back(tfra + 24 + entry * e);
            // The mfro is a fixed 16 bytes and closes the mfra, which is the last box of the file.
            l.mfro = f.size() - 16;
        }
        p += size;
    }
    // The sound track's handler: the second trak's hdlr.
    const std::size_t secondTrak = find(f, "trak", find(f, "trak", 0, f.size()) + 8, f.size());
    // The handler type follows the hdlr's 12 bytes of size, type and version/flags and a 4-byte
    // predefined field.
    l.soundHandler = find(f, "hdlr", secondTrak, f.size()) + 16;
    return l;
}

// Reads each fixture once and keeps it for the whole run. The reference holds until a clip of
// another name is loaded, since the vector may then move its pairs; no test here asks for two
// names. Damage goes to copies, never to the cached bytes.
const Bytes& clip(const char* name = "h264_aac_6s_sidx.mp4") {
    static std::vector<std::pair<std::string, Bytes>> cache;
    for (const auto& [n, b] : cache)
        if (n == name) return b;
    cache.emplace_back(name, brimlo::testing::readFile(brimlo::testing::fixturePath(name)));
    return cache.back().second;
}

// Gives the last byte of the file as the packet position, so the walk may go through every
// fragment in one call. The caller owns the state and can inspect how far the checks came; a fresh
// one is needed for each file.
qxresil::RecoveryPlan planWhole(const Bytes& f, qxresil::Fmp4FragmentCheckState& state) {
    qxresil::RecoveryPlan plan;
    qxresil::planFmp4FragmentCheck(brimlo::testing::readerOver(f, nullptr), static_cast<std::int64_t>(f.size()),
                                   static_cast<std::int64_t>(f.size()) - 1, state, nullptr, &plan);
    return plan;
}

// XORs the mask into the time, so a bit is set or cleared depending on its present value: 38674
// with bit 15 flipped becomes 5906, and 25874 with bit 16 flipped becomes 91410.
void flipTfdt(Bytes& f, const Layout& l, std::size_t fragment, std::uint64_t mask) {
    const std::size_t at = l.fragments[fragment].videoTfdtTime;
    put64(f, at, be64At(f, at) ^ mask);
}

TEST(Fmp4FragmentCheck, DamagedCopiesOfTheAnchoredClip) {
    const Bytes& intact = clip();
    const Layout l = layoutOf(intact);
    ASSERT_EQ(l.fragments.size(), 6u);
    ASSERT_EQ(l.videoTfraTimes.size(), 6u);
    ASSERT_GT(l.videoSidx, 0u);
    // Fragment 3 starts at 38674 (bit 15 set), fragment 2 at 25874, fragment 3 is its next anchor.
    ASSERT_EQ(be64At(intact, l.fragments[3].videoTfdtTime), 38674u);
    ASSERT_EQ(be64At(intact, l.fragments[2].videoTfdtTime), 25874u);
    // A row with an empty kind expects no plan at all, and its evidence and field are unused.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* kind;      // "" for no plan
        const char* evidence;  // a part of it
        std::size_t field;     // where the patch goes, restoring the intact bytes
    };
    // The rows without a plan matter as much as the repairs. Most of them add one more change to
    // the bit 15 damage of fragment 3, which alone is repaired, so the added change is what holds
    // the plan back.
    const std::vector<Case> cases = {
        {"intact", [](Bytes&) {}, "", "", 0},
        {"decode time bit 15 cleared", [&](Bytes& f) { flipTfdt(f, l, 3, 1u << 15); }, "fmp4-tfdt",
         "倒退到本片之前", l.fragments[3].videoTfdtTime},
        {"decode time bit 16 set, past the next anchor", [&](Bytes& f) { flipTfdt(f, l, 2, 1u << 16); }, "fmp4-tfdt",
         "越过后片起点", l.fragments[2].videoTfdtTime},
        {"decode time bit 0 set, before the next anchor", [&](Bytes& f) { flipTfdt(f, l, 2, 1); }, "", "", 0},
        {"decode time off by two bits", [&](Bytes& f) { flipTfdt(f, l, 3, (1u << 15) | 2u); }, "", "", 0},
        {"no segment index",
         [&](Bytes& f) {
             flipTfdt(f, l, 3, 1u << 15);
             // Renaming the box to free hides it without moving a byte, so the remaining offsets
             // stay true.
             std::memcpy(f.data() + l.videoSidx + 4, "free", 4);
         },
         "", "", 0},
        {"no random access box",
         [&](Bytes& f) {
             flipTfdt(f, l, 3, 1u << 15);
             // Only the closing mfro is renamed. The tfra times are still in the file, but the
             // mfro is what leads a reader from the end of the file back to them.
             std::memcpy(f.data() + l.mfro + 4, "free", 4);
         },
         "", "", 0},
        {"anchors disagree",
         [&](Bytes& f) {
             flipTfdt(f, l, 3, 1u << 15);
             // One tick is enough: the random access box and the segment index must name the same
             // start for fragment 3.
             put64(f, l.videoTfraTimes[3], be64At(f, l.videoTfraTimes[3]) + 1);
         },
         "", "", 0},
        {"two video tracks",
         [&](Bytes& f) {
             flipTfdt(f, l, 3, 1u << 15);
             std::memcpy(f.data() + l.soundHandler, "vide", 4);
         },
         "", "", 0},
        {"video traf says the sound track", [&](Bytes& f) { put32(f, l.fragments[4].videoTrackId, 2); },
         "fmp4-traf-track", "track_ID → 1", l.fragments[4].videoTrackId},
        {"sound traf renumbered beside the video traf", [&](Bytes& f) { put32(f, l.fragments[4].soundTrackId, 3); },
         "", "", 0},
        {"segment index offset past 64 bits",
         [&](Bytes& f) {
             flipTfdt(f, l, 3, 1u << 15);
             // Offset 28 is the first_offset of a version 1 sidx. The value is 8 below the largest
             // signed 64-bit number, so it fits by itself but overflows once the position after
             // the sidx is added.
             put64(f, l.videoSidx + 8 + 20, std::numeric_limits<std::uint64_t>::max() / 2 - 8);
         },
         "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = intact;
        c.damage(damaged);
        qxresil::Fmp4FragmentCheckState state;
        const qxresil::RecoveryPlan plan = planWhole(damaged, state);
        EXPECT_EQ(plan.kind, c.kind) << plan.evidence;
        if (!*c.kind) continue;
        EXPECT_NE(plan.evidence.find(c.evidence), std::string::npos) << plan.evidence;
        ASSERT_EQ(plan.patches.size(), 1u);
        const qxresil::Patch& patch = plan.patches[0];
        const auto field = static_cast<std::ptrdiff_t>(c.field);
        EXPECT_EQ(patch.offset, field);
        // The patch must bring back the intact bytes exactly, not just a time that fits between
        // the anchors.
        EXPECT_EQ(patch.bytes, Bytes(intact.begin() + field, intact.begin() + field + patch.length()));
    }
}

// The anchors give presentation times while the tfdt holds a decode time. With B-frames the two
// differ by composition offsets, so an anchor cannot simply be written into the tfdt and no plan
// is expected.
TEST(Fmp4FragmentCheck, CompositionOffsetsKeepTheDecodeTime) {
    const Bytes& intact = clip("h264_aac_6s_sidx_bframes.mp4");
    const Layout l = layoutOf(intact);
    ASSERT_EQ(l.fragments.size(), 6u);
    const std::uint64_t t = be64At(intact, l.fragments[3].videoTfdtTime);
    // Finds the lowest set bit, so that flipping it clears it and moves the time backwards, as in
    // the repaired bit 15 case. The time must not be 0, or the loop would not end.
    std::uint64_t bit = 1;
    while (!(t & bit)) bit <<= 1;
    Bytes damaged = intact;
    flipTfdt(damaged, l, 3, bit);
    qxresil::Fmp4FragmentCheckState state;
    EXPECT_TRUE(planWhole(damaged, state).empty());
    EXPECT_EQ(state.sidxAnchors.size(), 6u);  // the anchors were there: the B-frames held it back
}

TEST(Fmp4FragmentCheck, TheWalkResumesAndStopsWhereItMust) {
    const Bytes& intact = clip();
    const Layout l = layoutOf(intact);
    const auto size = static_cast<std::int64_t>(intact.size());
    const auto reader = brimlo::testing::readerOver(intact, nullptr);
    qxresil::Fmp4FragmentCheckState state;
    qxresil::RecoveryPlan plan;
    // A packet in fragment 1: fragments 0 and 1 are checked, the walk waits at the end of 1.
    qxresil::planFmp4FragmentCheck(reader, size, static_cast<std::int64_t>(l.fragments[1].moof) + 2000, state,
                                   nullptr, &plan);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(state.tracks.size(), 2u);
    // The anchors of all six fragments are loaded on the first call, though only two fragments
    // have been checked.
    EXPECT_EQ(state.tfraAnchors.size(), 6u);
    EXPECT_EQ(state.checkedMoofs.size(), 2u);
    EXPECT_EQ(state.scanPosition, static_cast<std::int64_t>(l.fragments[1].mdatEnd));
    EXPECT_EQ(state.checkedUpTo, state.scanPosition);
    // A packet far ahead with fragment 3 damaged: the plan comes from fragment 3 and the walk waits there.
    Bytes damaged = intact;
    // The same state carries on over the damaged copy. This works because the copy has the same
    // size and differs only in fragment 3, beyond the point where the walk waits.
    flipTfdt(damaged, l, 3, 1u << 15);
    qxresil::planFmp4FragmentCheck(brimlo::testing::readerOver(damaged, nullptr), size, size - 1, state, nullptr,
                                   &plan);
    EXPECT_EQ(plan.kind, "fmp4-tfdt");
    // The end of the file was allowed, yet the walk halts behind the fragment that gave the plan;
    // fragments 4 and 5 are left for a later call.
    EXPECT_EQ(state.scanPosition, static_cast<std::int64_t>(l.fragments[3].mdatEnd));

    // At most 256 top-level boxes a call: 300 empty boxes before the first fragment take two calls.
    Bytes padded(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(l.fragments[0].moof));
    // Each box is a bare 8-byte header. A call's 256 boxes cover at most 2048 of these 2400 bytes,
    // so the first call cannot reach a fragment.
    for (int i = 0; i < 300; ++i) padded.insert(padded.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    padded.insert(padded.end(), intact.begin() + static_cast<std::ptrdiff_t>(l.fragments[0].moof), intact.end());
    qxresil::Fmp4FragmentCheckState paddedState;
    const auto paddedReader = brimlo::testing::readerOver(padded, nullptr);
    const auto paddedSize = static_cast<std::int64_t>(padded.size());
    qxresil::planFmp4FragmentCheck(paddedReader, paddedSize, paddedSize - 1, paddedState, nullptr, &plan);
    EXPECT_TRUE(paddedState.checkedMoofs.empty());
    EXPECT_LT(paddedState.scanPosition, static_cast<std::int64_t>(l.fragments[0].moof) + 300 * 8);
    qxresil::planFmp4FragmentCheck(paddedReader, paddedSize, paddedSize - 1, paddedState, nullptr, &plan);
    EXPECT_FALSE(paddedState.checkedMoofs.empty());

    // A box reaching past the end of the file ends checking for the open.
    Bytes broken = intact;
    // Overwrites the moof's size field, as the box start is where the size lies.
    put32(broken, l.fragments[2].moof, 0x7FFFFFF0u);
    qxresil::Fmp4FragmentCheckState brokenState;
    planWhole(broken, brokenState);
    // The largest offset works as a closed gate: attempts for positions below checkedUpTo return
    // before any read, as the gate test shows with 6000 and 5000.
    EXPECT_EQ(brokenState.checkedUpTo, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(brokenState.checkedMoofs.size(), 2u);
}

class Fmp4FragmentAttempt : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

// indexBuilt serves as the witness: it stays false as long as a gate turns the attempt away before
// the file is looked at.
TEST_F(Fmp4FragmentAttempt, GatesComeBeforeAnyRead) {
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(brimlo::testing::fixturePath("h264_aac_6s_sidx.mp4").string()).result, 0);
    qx::Demuxer& d = driver.demuxer();
    qxresil::Fmp4FragmentCheckState& state = d.readRecoveryForTesting().mp4.repairs.fragments;
    // Clears whatever the open left behind, so that each gate is met with only the field set for
    // it.
    state = {};
    state.repairs = qxresil::kFmp4FragmentMaxRepairs;
    EXPECT_FALSE(qxresil::attemptFmp4FragmentCheck(d, 5000));
    EXPECT_FALSE(state.indexBuilt);
    state.repairs = 0;
    state.checkedUpTo = 6000;
    EXPECT_FALSE(qxresil::attemptFmp4FragmentCheck(d, 5000));
    EXPECT_FALSE(qxresil::attemptFmp4FragmentCheck(d, -1));
    EXPECT_FALSE(state.indexBuilt);
    // A position equal to checkedUpTo passes the gate, unlike 5000 before. The result is still
    // false because nothing needs repair, so only indexBuilt tells the two apart.
    EXPECT_FALSE(qxresil::attemptFmp4FragmentCheck(d, 6000));  // intact: checked, nothing to do
    EXPECT_TRUE(state.indexBuilt);
}

// Plays the intact clip first as the reference, then demands the same frame count and presentation
// times from each repaired copy, so a repair that merely lets playback go on would not pass.
TEST_F(Fmp4FragmentAttempt, DamagedCopiesPlayRepaired) {
    const Bytes& intact = clip();
    const Layout l = layoutOf(intact);
    qxtest::DemuxDriver intactDriver;
    ASSERT_EQ(intactDriver.open(brimlo::testing::fixturePath("h264_aac_6s_sidx.mp4").string()).result, 0);
    const qxtest::PlayResult reference = qxtest::playThrough(intactDriver.demuxer());
    ASSERT_EQ(reference.videoFrames, 150);
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
        {"fmp4-tfdt", [&](Bytes& f) { flipTfdt(f, l, 3, 1u << 15); }},
        {"fmp4-tfdt", [&](Bytes& f) { flipTfdt(f, l, 2, 1u << 16); }},
        {"fmp4-traf-track", [&](Bytes& f) { put32(f, l.fragments[4].videoTrackId, 2); }},
    };
    for (const auto& [kind, damage] : cases) {
        SCOPED_TRACE(kind);
        // Declared before the driver and so destroyed after it: the file stays in place for as
        // long as the demuxer has it open.
        ScratchDir dir;
        Bytes damaged = intact;
        damage(damaged);
        const auto path = dir.path() / "damaged.mp4";
        brimlo::testing::writeFile(path, damaged);
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path.string()).result, 0);
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        // The event shows that the expected repair took place; matching frames alone would not
        // tell which one did.
        EXPECT_TRUE(std::any_of(played.events.begin(), played.events.end(),
                                [&](const std::string& e) { return e.find(kind) != std::string::npos; }));
        EXPECT_EQ(played.result, 0);
        EXPECT_EQ(played.videoFrames, reference.videoFrames);
        EXPECT_EQ(played.framePts, reference.framePts);
        EXPECT_EQ(brimlo::testing::readFile(path), damaged);  // never written
    }
}

}  // namespace

// The fragment chain repair: the planner on damaged copies of a six-fragment
// MP4 and on small chains built here, and the demuxer playing the damaged
// copies past their damage (an open that failed, or an end of file long
// before the end of the file), the file itself never written.
#include "repair/ContainerRepairs.hpp"
#include "repair/FragmentChainRepair.hpp"
#include "repair/OpenFailureChain.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/Demuxer.hpp"
#include "platform/ByteOrder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using brimlo::testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kFixture = "h264_aac_6s_frag.mp4";

// When reads is given, the reader reports its read calls through it, which is how the bounded
// search test measures the planner's work.
qx::PositionalReader memoryReader(const Bytes& data, std::int64_t* reads = nullptr) {
    return brimlo::testing::readerOver(data, reads);
}

// There is no bounds check here: four bytes must exist at the offset, which topLevel makes sure of
// before it calls.
std::uint32_t be32At(const Bytes& data, std::size_t at) { return qxresil::readBe32(data.data() + at); }
void putBe32(Bytes& data, std::size_t at, std::uint32_t value) { platform::writeBe32(data.data() + at, value); }
Bytes be32(std::uint32_t value) {
    Bytes out;
    qxresil::appendBe32(out, value);
    return out;
}
// A box length counts its own header, so freeHeader(next - moof) written at moof makes a box that
// ends exactly at next. Only these eight bytes change; whatever follows them becomes the free
// box's content.
Bytes freeHeader(std::uint32_t length) {
    Bytes out = be32(length);
    out.insert(out.end(), {'f', 'r', 'e', 'e'});
    return out;
}

// Offsets of the top-level boxes of that type, walking from the start.
std::vector<std::size_t> topLevel(const Bytes& data, const char* type) {
    std::vector<std::size_t> at;
    // The bound keeps a whole 8-byte header, length and type, inside the data before either is
    // read.
    for (std::size_t p = 0; p + 8 <= data.size();) {
        const std::uint32_t size = be32At(data, p);
        if (std::memcmp(data.data() + p + 4, type, 4) == 0) at.push_back(p);
        // Lengths 0 (to the end) and 1 (64-bit length follows) stop the walk here, since adding 0
        // would loop forever. The box itself has already been recorded, so only what lies behind
        // it is left out.
        if (size < 8) break;
        p += size;
    }
    return at;
}

// Compares raw bytes instead of walking boxes, so it reaches nested boxes such as a trun inside
// moof and traf, and returns the first match at or after from. The start should be a box boundary:
// a type found in the first four bytes of the data would have no room for its length.
std::size_t findAfter(const Bytes& data, const char* type, std::size_t from) {
    for (std::size_t i = from; i + 4 <= data.size(); ++i)
        if (std::memcmp(data.data() + i, type, 4) == 0) return i - 4;  // the box, not its type
    return std::string::npos;
}

qxresil::RecoveryPlan plan(const Bytes& data, const qxresil::AbortTest* abort = nullptr) {
    return qxresil::planFmp4Chain(memoryReader(data), static_cast<std::int64_t>(data.size()), abort);
}

// The bytes as the plan shows them.
Bytes patched(Bytes data, const qxresil::RecoveryPlan& p) {
    // The copy is taken by value, so the caller's damaged bytes stay as they were. Patches
    // overwrite in place and never insert, so offsets and the total size hold before and after.
    for (const auto& patch : p.patches) std::memcpy(data.data() + patch.offset, patch.bytes.data(), patch.bytes.size());
    return data;
}

class FragmentChain : public ::testing::Test {
protected:
    void SetUp() override {
        intact_ = brimlo::testing::readFile(brimlo::testing::fixturePath(kFixture));
        moofs_ = topLevel(intact_, "moof");
        mdats_ = topLevel(intact_, "mdat");
        // The tests index these lists up to [5] without checking, so a fixture with another number
        // of fragments has to stop here.
        ASSERT_EQ(moofs_.size(), 6u);
        ASSERT_EQ(mdats_.size(), 6u);
    }
    Bytes intact_;
    std::vector<std::size_t> moofs_, mdats_;
};

TEST_F(FragmentChain, AnIntactChainIsLeftAlone) {
    const auto p = plan(intact_);
    EXPECT_TRUE(p.patches.empty());
    EXPECT_TRUE(p.kind.empty());
    EXPECT_TRUE(p.evidence.empty());
    // -1 marks a plan without any repair, as 0 would be a valid file offset.
    EXPECT_EQ(p.firstOffset, -1);
    EXPECT_EQ(qxresil::fmp4KnownTrackIds(memoryReader(intact_), static_cast<std::int64_t>(intact_.size()), nullptr),
              (std::vector<std::uint32_t>{1, 2, 1, 2}));  // tkhd of each trak, then trex of each
}

// Each damage of one fragment, the one patch it gets, and its evidence.
TEST_F(FragmentChain, EachDamageGetsItsOnePatch) {
    // The second fragment is damaged because it has a sound fragment on both sides: the first
    // anchors the walk, and the third shows where a mask has to end.
    const std::size_t moof = moofs_[1], mdat = mdats_[1], next = moofs_[2];
    const std::uint32_t moofSize = be32At(intact_, moof);
    // Offsets are found once in the intact bytes and stay valid in each damaged copy, because
    // every damage overwrites without moving anything. In a trun, 4 bytes of length, 4 of type and
    // 4 of version and flags come first, so the sample count is at +12; in a tfhd the track ID is
    // at +12.
    const std::size_t trun = findAfter(intact_, "trun", moof);
    const std::size_t tfhd = findAfter(intact_, "tfhd", moof);
    // An mfhd is 16 bytes: 8 of header, 4 of version and flags, 4 of sequence number. Storing 20
    // makes it run 4 bytes into the next child, so the children no longer line up and the fragment
    // is masked as a broken chain, with other evidence than a bad traf.
    const std::size_t mfhd = findAfter(intact_, "mfhd", moof);
    // A corrected length reports only the 8-byte box header as its range, first to first + 8. A
    // mask reports the whole stretch up to the next fragment, although it too writes just 8 bytes.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        qxresil::Patch want;
        std::string evidence;
        std::int64_t first, last;
    };
    const std::string at = std::to_string(moof), to = std::to_string(next);
    const std::vector<Case> cases = {
        {"moof length too large", [&](Bytes& b) { putBe32(b, moof, moofSize + 36); }, {(std::int64_t)moof, be32(moofSize)},
         "moof@" + at + " 长度校正; ", (std::int64_t)moof, (std::int64_t)moof + 8},
        {"moof length past the file", [&](Bytes& b) { putBe32(b, moof, 0x7FFF0000); }, {(std::int64_t)moof, be32(moofSize)},
         "moof@" + at + " 长度校正; ", (std::int64_t)moof, (std::int64_t)moof + 8},
        {"moof length too small", [&](Bytes& b) { putBe32(b, moof, 40); }, {(std::int64_t)moof, be32(moofSize)},
         "moof@" + at + " 长度校正; ", (std::int64_t)moof, (std::int64_t)moof + 8},
        {"moof running to the end", [&](Bytes& b) { putBe32(b, moof, 0); }, {(std::int64_t)moof, be32(moofSize)},
         "moof@" + at + " 长度校正; ", (std::int64_t)moof, (std::int64_t)moof + 8},
        {"mdat running to the end", [&](Bytes& b) { putBe32(b, mdat, 0); },
         {(std::int64_t)mdat, be32(static_cast<std::uint32_t>(next - mdat))}, "mdat@" + std::to_string(mdat) + " 长度校正; ",
         (std::int64_t)mdat, (std::int64_t)mdat + 8},
        {"trun sample count against its length", [&](Bytes& b) { putBe32(b, trun + 12, 0x20000000); },
         {(std::int64_t)moof, freeHeader(static_cast<std::uint32_t>(next - moof))},
         "片段@" + at + " 屏蔽到 " + to + "（traf 内层语义坏）; ", (std::int64_t)moof, (std::int64_t)next},
        {"tfhd naming an undeclared track", [&](Bytes& b) { putBe32(b, tfhd + 12, 9); },
         {(std::int64_t)moof, freeHeader(static_cast<std::uint32_t>(next - moof))},
         "片段@" + at + " 屏蔽到 " + to + "（traf 内层语义坏）; ", (std::int64_t)moof, (std::int64_t)next},
        {"mfhd length broken", [&](Bytes& b) { putBe32(b, mfhd, 20); },
         {(std::int64_t)moof, freeHeader(static_cast<std::uint32_t>(next - moof))},
         "断链片段@" + at + " 屏蔽到 " + to + "; ", (std::int64_t)moof, (std::int64_t)next},
        {"moof type destroyed", [&](Bytes& b) { std::memcpy(b.data() + moof + 4, "\x01\x02\x03\x04", 4); },
         {(std::int64_t)moof, freeHeader(static_cast<std::uint32_t>(next - moof))},
         "垃圾区@" + at + " 屏蔽到 " + to + "; ", (std::int64_t)moof, (std::int64_t)next},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = intact_;
        c.damage(damaged);
        const auto p = plan(damaged);
        // Fatal on a wrong count, because the next check reads patches[0]; the evidence is printed
        // to show what was planned instead.
        ASSERT_EQ(p.patches.size(), 1u) << p.evidence;
        EXPECT_EQ(p.patches[0], c.want);
        EXPECT_EQ(p.kind, "fmp4-chain");
        EXPECT_EQ(p.evidence, c.evidence);
        EXPECT_EQ(p.firstOffset, c.first);
        EXPECT_EQ(p.lastOffset, c.last);
        EXPECT_FALSE(p.stop);
        // Over the patches the chain walks clean.
        EXPECT_TRUE(plan(patched(damaged, p)).patches.empty());
    }
}

TEST_F(FragmentChain, GarbageBetweenFragmentsBecomesAFreeBox) {
    const std::size_t start = moofs_[3];
    Bytes damaged(intact_.begin(), intact_.begin() + static_cast<std::ptrdiff_t>(start));
    // 37 is odd, so the values run through all 256 bytes before they repeat, and the garbage is
    // the same on each run.
    for (int i = 0; i < 1000; ++i) damaged.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    damaged.insert(damaged.end(), intact_.begin() + static_cast<std::ptrdiff_t>(start), intact_.end());
    const auto p = plan(damaged);
    ASSERT_EQ(p.patches.size(), 1u) << p.evidence;
    // The free box starts at the first garbage byte and its length is the 1,000 inserted bytes, so
    // the walk lands exactly on the real fourth moof.
    EXPECT_EQ(p.patches[0], (qxresil::Patch{(std::int64_t)start, freeHeader(1000)}));
    EXPECT_EQ(p.evidence, "垃圾区@" + std::to_string(start) + " 屏蔽到 " + std::to_string(start + 1000) + "; ");
    EXPECT_EQ(p.kind, "fmp4-chain");

    // Too short a stretch for a free box header before the next moof: no mask.
    Bytes tight(intact_.begin(), intact_.begin() + static_cast<std::ptrdiff_t>(start));
    // Five bytes cannot hold the 8-byte header: writing it would overwrite the first three bytes
    // of the real moof.
    tight.insert(tight.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    tight.insert(tight.end(), intact_.begin() + static_cast<std::ptrdiff_t>(start), intact_.end());
    EXPECT_TRUE(plan(tight).patches.empty());
}

TEST_F(FragmentChain, NothingIsMaskedBeforeTheFirstFragment) {
    // Garbage right after the file type box: the walk has nothing to anchor on.
    const std::size_t moov = topLevel(intact_, "moov").at(0);
    Bytes damaged(intact_.begin(), intact_.begin() + static_cast<std::ptrdiff_t>(moov));
    // 600 bytes would leave ample room for a free header, unlike the five-byte gap in the test
    // above, so it is the position before any fragment that rules out the mask.
    for (int i = 0; i < 600; ++i) damaged.push_back(0xA5);
    damaged.insert(damaged.end(), intact_.begin() + static_cast<std::ptrdiff_t>(moov), intact_.end());
    const auto p = plan(damaged);
    EXPECT_TRUE(p.patches.empty());
    EXPECT_TRUE(p.kind.empty());

    // A non-fragmented movie walks to its end without a patch.
    const Bytes flat = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_6s.mp4"));
    EXPECT_TRUE(plan(flat).patches.empty());
}

TEST_F(FragmentChain, ALastMdatRunningToTheEndStopsTheWalk) {
    Bytes damaged = intact_;
    // Zero is a legal length for the last box of a file. In the second fragment the same value is
    // repaired, because there the next moof gives the length; here nothing follows to measure
    // against.
    putBe32(damaged, mdats_[5], 0);  // no sound moof follows it
    EXPECT_TRUE(plan(damaged).patches.empty());

    // With an earlier repair planned, that repair is kept and the stop noted.
    putBe32(damaged, moofs_[1], be32At(intact_, moofs_[1]) + 12);
    // The walk still gets from the second fragment to the last mdat, because it goes on from the
    // corrected length and not from the stored one.
    const auto p = plan(damaged);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, (std::int64_t)moofs_[1]);
    EXPECT_EQ(p.kind, "fmp4-chain");
    EXPECT_EQ(p.evidence, "moof@" + std::to_string(moofs_[1]) + " 长度校正; 链在@" + std::to_string(mdats_[5]) +
                              " 之后无法确认; ");
}

TEST_F(FragmentChain, SeveralDamagesAreRepairedInOneWalk) {
    Bytes damaged = intact_;
    // Three kinds of damage in three fragments: a length too small, an mdat running to the end and
    // a bad sample count. Each has to be resolved before the walk can reach the next, so the
    // patches come out in file order.
    putBe32(damaged, moofs_[1], 12);
    putBe32(damaged, mdats_[2], 0);
    putBe32(damaged, findAfter(intact_, "trun", moofs_[4]) + 12, 0x01000000);
    const auto p = plan(damaged);
    ASSERT_EQ(p.patches.size(), 3u) << p.evidence;
    EXPECT_EQ(p.patches[0].offset, (std::int64_t)moofs_[1]);
    EXPECT_EQ(p.patches[1].offset, (std::int64_t)mdats_[2]);
    EXPECT_EQ(p.patches[2].offset, (std::int64_t)moofs_[4]);
    EXPECT_EQ(p.firstOffset, (std::int64_t)moofs_[1]);
    EXPECT_EQ(patched(damaged, p).size(), intact_.size());
    // Planning again over the patched bytes shows that the three patches together are enough, and
    // that none of them causes a new repair.
    EXPECT_TRUE(plan(patched(damaged, p)).patches.empty());
}

TEST_F(FragmentChain, AnAbortedWalkPlansNothing) {
    Bytes damaged = intact_;
    putBe32(damaged, moofs_[1], 12);
    const qxresil::AbortTest always = [] { return true; };
    EXPECT_TRUE(plan(damaged, &always).patches.empty());
    int asked = 0;
    // Lets 20 questions pass and aborts on the 21st, so the walk is cut off after it has begun.
    // The result must be an empty plan, not a partial one.
    const qxresil::AbortTest midway = [&asked] { return ++asked > 20; };
    EXPECT_TRUE(plan(damaged, &midway).patches.empty());
    // The control: the same damage with a test that never aborts gives its one patch, so the empty
    // plans above come from the abort.
    const qxresil::AbortTest never = [] { return false; };
    EXPECT_EQ(plan(damaged, &never).patches.size(), 1u);
}

// Hostile bytes after a sound fragment: a megabyte of false "moof" boxes
// before the real next fragment. The search gives up after 4,096 candidates
// (each refused on its header alone) and the walk stops with nothing planned.
TEST_F(FragmentChain, AStretchOfFalseCandidatesIsSearchedBoundedly) {
    Bytes hostile(intact_.begin(), intact_.begin() + static_cast<std::ptrdiff_t>(moofs_[1]));
    // The claimed length, 4,294,967,295, reaches far past the end of the data, so the header alone
    // is enough to refuse it.
    const Bytes decoy = {0xFF, 0xFF, 0xFF, 0xFF, 'm', 'o', 'o', 'f'};
    // 131,072 decoys of 8 bytes make 1,048,576 bytes.
    for (int i = 0; i < (1 << 17); ++i) hostile.insert(hostile.end(), decoy.begin(), decoy.end());
    hostile.insert(hostile.end(), intact_.begin() + static_cast<std::ptrdiff_t>(moofs_[1]), intact_.end());
    std::int64_t reads = 0;
    const auto p =
        qxresil::planFmp4Chain(memoryReader(hostile, &reads), static_cast<std::int64_t>(hostile.size()), nullptr);
    EXPECT_TRUE(p.patches.empty()) << p.evidence;
    // One read for each of the 4,096 candidates, plus 200 for everything else. Looking at every
    // decoy would take over 131,000.
    EXPECT_LT(reads, 4096 + 200);
}

// Chains built here: a movie box declaring no track, then fragments of one
// traf (tfhd, trun with a size per sample) and their media data.
Bytes box(const char* type, const Bytes& payload) {
    Bytes out = be32(static_cast<std::uint32_t>(8 + payload.size()));
    // type + 4 stops before the string's terminator, so exactly four characters are written.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The sizes fit together by hand. mfhd and tfhd are 16 bytes each, trun is 28, so traf is 52 and
// moof 8 + 16 + 52 = 76. The trun flags 0x000201 announce a data offset and a size per sample; its
// two samples of 4 bytes fill the 8-byte mdat payload. Without the traf the moof is 24 bytes.
Bytes fragment(std::uint32_t sequence, bool withTraf = true) {
    const Bytes mfhd = box("mfhd", cat({be32(0), be32(sequence)}));
    const Bytes tfhd = box("tfhd", cat({be32(0x020000), be32(1)}));
    const Bytes trun = box("trun", cat({be32(0x000201), be32(2), be32(0), be32(4), be32(4)}));
    const Bytes moof = withTraf ? box("moof", cat({mfhd, box("traf", cat({tfhd, trun}))})) : box("moof", mfhd);
    return cat({moof, box("mdat", Bytes(8, 0x55))});
}
Bytes builtChain(int fragments, bool firstWithoutTraf = false) {
    // The moov holds just an mvhd, so there are no declared track IDs to hold the tfhd's track 1
    // against.
    Bytes out = cat({box("ftyp", Bytes{'i', 's', 'o', '6', 0, 0, 0, 0}), box("moov", box("mvhd", Bytes(100, 0)))});
    for (int i = 0; i < fragments; ++i) {
        const Bytes f = fragment(static_cast<std::uint32_t>(i + 1), !(firstWithoutTraf && i == 0));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(FragmentChainBuilt, AMoofWithOnlyItsHeaderChildIsMeasured) {
    const Bytes chain = builtChain(3, true);
    const std::size_t moof = topLevel(chain, "moof").at(0);
    const auto p = qxresil::planFmp4Chain(memoryReader(chain), static_cast<std::int64_t>(chain.size()), nullptr);
    // 24 is the 8-byte moof header plus the 16-byte mfhd. The patch leaves the bytes as they are,
    // yet it counts as a repair and sets the kind.
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0], (qxresil::Patch{(std::int64_t)moof, be32(24)}));  // its stored size, rewritten
    EXPECT_EQ(p.kind, "fmp4-chain");
}

TEST(FragmentChainBuilt, NoSeventeenthPatchIsPlanned) {
    Bytes chain = builtChain(20);
    const auto moofs = topLevel(chain, "moof");
    ASSERT_EQ(moofs.size(), 20u);
    // Each moof claims 80 bytes instead of 76 and so ends inside its own mdat. All twenty need a
    // patch, four more than a plan holds.
    for (std::size_t at : moofs) putBe32(chain, at, be32At(chain, at) + 4);
    const auto p = qxresil::planFmp4Chain(memoryReader(chain), static_cast<std::int64_t>(chain.size()), nullptr);
    ASSERT_EQ(p.patches.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(p.patches[i].offset, (std::int64_t)moofs[i]);
    EXPECT_EQ(p.kind, "fmp4-chain");
    // Reaching the patch limit is not reported as a chain that could not be followed, unlike the
    // last mdat running to the end.
    EXPECT_EQ(p.evidence.find("无法确认"), std::string::npos);
}

// Boxes with a 64-bit length keep that form: the length is written into the
// largesize field, never into the 32-bit field that announces it.
TEST(FragmentChainBuilt, SixtyFourBitLengthsAreRepairedInPlace) {
    const Bytes head = cat({box("ftyp", Bytes{'i', 's', 'o', '6', 0, 0, 0, 0}), box("moov", box("mvhd", Bytes(100, 0)))});
    const Bytes first = fragment(1), second = fragment(2), third = fragment(3), last = fragment(4);
    // 76, the size with the short header. The 64-bit form adds 8 bytes, so the true length is 84
    // and the stored one 88.
    const std::size_t moofSize = be32At(second, 0);
    // The second fragment's moof with a 16-byte header and a largesize 4 too large.
    Bytes large = cat({be32(1), Bytes{'m', 'o', 'o', 'f'}, Bytes(8, 0)});
    // Skips the old 8-byte header and keeps the rest of the moof together with its mdat.
    large.insert(large.end(), second.begin() + 8, second.end());
    // Writes the length big-endian: i = 0 shifts by 56 for the highest byte, i = 7 by 0 for the
    // lowest.
    for (int i = 0; i < 8; ++i) large[8 + i] = static_cast<std::uint8_t>((moofSize + 8 + 4) >> (56 - 8 * i));
    // The third fragment's mdat with a 16-byte header whose largesize is 0 (runs to the end).
    Bytes toEnd(third.begin(), third.begin() + static_cast<std::ptrdiff_t>(be32At(third, 0)));
    const Bytes mdat = cat({be32(1), Bytes{'m', 'd', 'a', 't'}, Bytes(8, 0), Bytes(8, 0x55)});
    toEnd.insert(toEnd.end(), mdat.begin(), mdat.end());
    const Bytes chain = cat({head, first, large, toEnd, last});
    const std::int64_t moofAt = static_cast<std::int64_t>(head.size() + first.size());
    // The large fragment is 100 bytes, a moof of 84 and an mdat of 16, and the third fragment's
    // own moof of 76 comes before its mdat.
    const std::int64_t mdatAt = moofAt + static_cast<std::int64_t>(large.size() + be32At(third, 0));
    const auto p = qxresil::planFmp4Chain(memoryReader(chain), static_cast<std::int64_t>(chain.size()), nullptr);
    ASSERT_EQ(p.patches.size(), 2u) << p.evidence;
    Bytes moofLength, mdatLength;
    qxresil::appendBe64(moofLength, moofSize + 8);
    // 16 bytes of header plus 8 of payload. The fourth fragment is there so that this mdat has a
    // moof behind it to be measured against.
    qxresil::appendBe64(mdatLength, 24);
    EXPECT_EQ(p.patches[0], (qxresil::Patch{moofAt + 8, moofLength}));
    EXPECT_EQ(p.patches[1], (qxresil::Patch{mdatAt + 8, mdatLength}));
    EXPECT_EQ(p.firstOffset, moofAt);
    // The range is that of the first repair, although a second patch lies further on. It covers 16
    // bytes here because that is the length of this header form.
    EXPECT_EQ(p.lastOffset, moofAt + 16);
    EXPECT_TRUE(qxresil::planFmp4Chain(memoryReader(patched(chain, p)), static_cast<std::int64_t>(chain.size()), nullptr)
                    .patches.empty());
}

// The demuxer's two turns: in the open-failure chain over the patches
// accepted so far, at an early end of file for MP4 only.
TEST(FragmentChainBuilt, TheDemuxerTurns) {
    Bytes chain = builtChain(3);
    const auto moofs = topLevel(chain, "moof");
    const std::uint32_t size = be32At(chain, moofs[1]);
    putBe32(chain, moofs[1], size + 8);
    const auto reader = memoryReader(chain);
    const auto n = static_cast<std::int64_t>(chain.size());
    const qx::OpenFailureQuery fragmented{true, true, {}};
    qxresil::RecoveryPlan atOpen;
    qxresil::planOpenFailure(reader, n, {}, nullptr, fragmented, &atOpen);
    EXPECT_EQ(atOpen.kind, "fmp4-chain");
    EXPECT_EQ(atOpen.patches.size(), 1u);
    // With the right length already among the accepted patches, the chain reads as intact. The
    // same plan object is passed again, so this also checks that the earlier result is replaced by
    // an empty one.
    qxresil::planOpenFailure(reader, n, {{(std::int64_t)moofs[1], be32(size)}}, nullptr, fragmented, &atOpen);
    EXPECT_TRUE(atOpen.patches.empty());
    qx::EarlyEofQuery query;
    const std::function<bool()> stop = [] { return false; };
    std::int64_t front = 0;
    EXPECT_TRUE(qxresil::planFmp4ChainAtEarlyEof(reader, n, query, &front, nullptr, stop).patches.empty());
    query.isMp4Family = true;
    EXPECT_EQ(qxresil::planFmp4ChainAtEarlyEof(reader, n, query, &front, nullptr, stop).kind, "fmp4-chain");
}

TEST(FragmentChainBuilt, TrafChecks) {
    const Bytes chain = builtChain(1);
    const auto reader = memoryReader(chain);
    const std::size_t traf = findAfter(chain, "traf", 0);
    qxresil::Mp4Box trafBox;
    ASSERT_TRUE(qxresil::readBoxHeader(reader, (std::int64_t)traf, (std::int64_t)chain.size(), trafBox));
    // An empty list of declared tracks switches the track check off; otherwise the tfhd's track 1
    // has to be in it.
    EXPECT_TRUE(qxresil::trafIsSound(reader, trafBox, {}, nullptr));
    EXPECT_TRUE(qxresil::trafIsSound(reader, trafBox, {1, 2}, nullptr));
    EXPECT_FALSE(qxresil::trafIsSound(reader, trafBox, {2}, nullptr));  // track 1 is not declared
    // A trun with no per-sample field (data offset only) may claim at most
    // 16,777,216 samples; a length that disagrees with its flags fails.
    for (const auto& [samples, flags, sound] : std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>>{
             {16777216, 0x000001, true}, {16777217, 0x000001, false}, {2, 0x000201, false}}) {
        // This trun is always 20 bytes: header, flags, count and data offset. In the last case the
        // flags also announce a size per sample, which for two samples would take 28.
        const Bytes bare = box("traf", cat({box("tfhd", cat({be32(0x020000), be32(1)})),
                                            box("trun", cat({be32(flags), be32(samples), be32(0)}))}));
        qxresil::Mp4Box bareBox;
        ASSERT_TRUE(qxresil::readBoxHeader(memoryReader(bare), 0, (std::int64_t)bare.size(), bareBox));
        EXPECT_EQ(qxresil::trafIsSound(memoryReader(bare), bareBox, {}, nullptr), sound) << samples;
    }
    EXPECT_TRUE(qxresil::moofHasTraf({"mfhd", "traf"}));
    EXPECT_FALSE(qxresil::moofHasTraf({"mfhd", "trak"}));
    // Both start at values that the checks below would reject, so a pass proves that the call
    // filled them in.
    std::int64_t end = -1;
    bool every = false;
    EXPECT_TRUE(qxresil::checkMoofAt(reader, (std::int64_t)topLevel(chain, "moof").at(0), (std::int64_t)chain.size(),
                                     nullptr, &end, {}, &every));
    EXPECT_TRUE(every);
    EXPECT_EQ(end, (std::int64_t)topLevel(chain, "mdat").at(0));
}

// The demuxer with the container repairs: a damaged copy opens (the damage
// either failed the open or ended delivery early) and plays every frame of
// every sound fragment; the file is never written.
class FragmentChainPlayback : public FragmentChain {
protected:
    // The base class loads the intact bytes and fragment offsets that these tests damage. The
    // repairs are installed before any demuxer is opened.
    void SetUp() override {
        FragmentChain::SetUp();
        qxresil::installContainerRepairs();
    }

    struct Played {
        int result = 0;
        // A set of stream and pts compares what was delivered, regardless of order; a frame
        // delivered twice counts once.
        std::set<std::pair<int, std::int64_t>> frames;  // stream, pts
        std::set<std::pair<int, std::int64_t>> framesOutside;  // those whose bytes lie outside [from, to)
        std::vector<std::string> events;
        std::size_t patches = 0;
    };

    // With the default range, or any with from equal to to, no position lies inside, so every
    // frame also counts as outside.
    static Played play(const std::string& path, std::int64_t from = -1, std::int64_t to = -1) {
        Played out;
        qx::Demuxer d;
        out.result = d.open(path, false);
        if (out.result < 0) return out;
        AVPacket* pkt = av_packet_alloc();
        // readPacket gives 1 for a packet and 0 for the end; anything else is an error to read on
        // from. The 65th error or 100,000 calls end the loop, so a damaged file cannot hang the
        // test.
        for (int errors = 0, n = 0; n < 100000; ++n) {
            const int r = d.readPacket(pkt);
            if (r == 1) {
                out.frames.emplace(pkt->stream_index, pkt->pts);
                if (pkt->pos < from || pkt->pos >= to) out.framesOutside.emplace(pkt->stream_index, pkt->pts);
                av_packet_unref(pkt);
                continue;
            }
            if (r == 0 || ++errors > 64) break;
        }
        av_packet_free(&pkt);
        // Collected after the last read, so that repairs made at an early end of file are included
        // along with those made during open.
        for (const auto& e : d.takeRecoveryEvents()) out.events.push_back(e.text);
        out.patches = d.openPatches().size();
        return out;
    }
};

TEST_F(FragmentChainPlayback, AnIntactChainPlaysWithoutPatches) {
    const auto played = play(brimlo::testing::fixturePath(kFixture).string());
    ASSERT_EQ(played.result, 0);
    // 6 s at 25 fps is 150 video frames, and 48,000 × 6 / 1,024 is about 281 AAC frames, so 250
    // leaves some slack.
    EXPECT_GT(played.frames.size(), 150u + 250u);  // 6 s of 25 fps video and 48 kHz AAC
    EXPECT_TRUE(played.events.empty());
    EXPECT_EQ(played.patches, 0u);
}

TEST_F(FragmentChainPlayback, DamagedChainsPlayPastTheDamage) {
    const auto whole = play(brimlo::testing::fixturePath(kFixture).string());
    ASSERT_GT(whole.frames.size(), 400u);
    const std::size_t moof = moofs_[1], mdat = mdats_[1], next = moofs_[2];
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        // 0, 0 stands for a repair that only corrects a length and loses nothing.
        std::size_t lostFrom, lostTo;  // the masked fragment, whose frames are gone
        const char* event;             // how the repair was reported
    };
    const std::vector<Case> cases = {
        {"moof length", [&](Bytes& b) { putBe32(b, moof, be32At(intact_, moof) + 36); }, 0, 0, "异常 EOF 候选恢复 fmp4-chain：moof@"},
        {"run-to-end mdat", [&](Bytes& b) { putBe32(b, mdat, 0); }, 0, 0, "异常 EOF 候选恢复 fmp4-chain：mdat@"},
        {"moof inner structure", [&](Bytes& b) { putBe32(b, findAfter(intact_, "trun", moof) + 12, 0x20000000); },
         moof, next, "打开阶段候选恢复 fmp4-chain：片段@"},
        {"undeclared track", [&](Bytes& b) { putBe32(b, findAfter(intact_, "tfhd", moof) + 12, 9); }, moof, next,
         "打开阶段候选恢复 fmp4-chain：片段@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir.path() / "damaged.mp4";
        Bytes damaged = intact_;
        c.damage(damaged);
        brimlo::testing::writeFile(path, damaged);
        const auto played = play(path.string());
        ASSERT_EQ(played.result, 0);
        std::set<std::pair<int, std::int64_t>> want;
        // Every frame whose bytes lie outside a masked fragment.
        const auto inWhole = play(brimlo::testing::fixturePath(kFixture).string(), (std::int64_t)c.lostFrom,
                                  (std::int64_t)c.lostTo);
        // The expected frames come from the intact file by byte position. That fits the damaged
        // copy because the damage shifts no bytes.
        for (const auto& f : inWhole.framesOutside) want.insert(f);
        for (const auto& f : want) EXPECT_TRUE(played.frames.count(f)) << "stream " << f.first << " pts " << f.second;
        // Without a mask the two sets must match exactly. With one, only the frames outside it are
        // required, and extra ones are not refused.
        if (c.lostTo == 0) {
            EXPECT_EQ(played.frames, whole.frames);
        }
        bool reported = false;
        // rfind with position 0 tests for a prefix. The expected text names the stage, open or
        // early end of file, and stops at the @ before the offset.
        for (const auto& e : played.events) reported = reported || e.rfind(c.event, 0) == 0;
        EXPECT_TRUE(reported) << (played.events.empty() ? "no event" : played.events.front());
        EXPECT_EQ(brimlo::testing::readFile(path), damaged);
    }
}

TEST_F(FragmentChainPlayback, GarbageBetweenFragmentsIsPlayedPast) {
    ScratchDir dir;
    const auto path = dir.path() / "garbage.mp4";
    const std::size_t start = moofs_[2];
    Bytes damaged(intact_.begin(), intact_.begin() + static_cast<std::ptrdiff_t>(start));
    for (int i = 0; i < 3000; ++i) damaged.push_back(static_cast<std::uint8_t>(i * 131 + 7));
    damaged.insert(damaged.end(), intact_.begin() + static_cast<std::ptrdiff_t>(start), intact_.end());
    brimlo::testing::writeFile(path, damaged);
    const auto whole = play(brimlo::testing::fixturePath(kFixture).string());
    const auto played = play(path.string());
    ASSERT_EQ(played.result, 0);
    // Compared by stream and pts, not by byte position, since everything after the garbage lies
    // 3,000 bytes further on.
    for (const auto& f : whole.frames) EXPECT_TRUE(played.frames.count(f)) << "stream " << f.first << " pts " << f.second;
    ASSERT_FALSE(played.events.empty());
    EXPECT_EQ(played.events.back().rfind("异常 EOF 候选恢复 fmp4-chain：垃圾区@" + std::to_string(start), 0), 0u)
        << played.events.back();
}

}  // namespace

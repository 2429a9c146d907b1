// The overlay's interval index shows exactly what laying the whole list in
// install order shows, for any read window; and the bound on patches that
// reach past the end of the file.
#include "io/PatchOverlay.hpp"
#include "io/PatchedReader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

namespace {

using qxresil::Patch;
using qxresil::PatchList;

// The buffer starts as 0x5A, so a byte that no patch covers stays recognisable, and a build that
// yields no overlay leaves the fill as the answer. The list is copied for build, because the
// caller lays the same list again through viewThroughList.
std::vector<std::uint8_t> viewThroughIndex(const PatchList& patches, std::int64_t offset, std::int64_t length) {
    std::vector<std::uint8_t> buf(static_cast<size_t>(length), 0x5A);
    if (auto overlay = qxresil::PatchOverlay::build(PatchList(patches))) overlay->lay(offset, buf.data(), length);
    return buf;
}

// Uses the same 0x5A fill as viewThroughIndex; with different fills the two views would differ
// wherever no patch lies.
std::vector<std::uint8_t> viewThroughList(const PatchList& patches, std::int64_t offset, std::int64_t length) {
    std::vector<std::uint8_t> buf(static_cast<size_t>(length), 0x5A);
    qx::layPatches(patches, offset, buf.data(), length);
    return buf;
}

TEST(PatchOverlay, IndexShowsWhatTheListShows) {
    struct Case {
        const char* name;
        PatchList patches;
    };
    auto bytes = [](std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); };
    // List order is install order, and the later patch wins. In the second case a read at 9+6
    // gives one byte 1 and then five bytes 2. In the last case offset + size would pass the 64-bit
    // maximum, so that patch must drop out while the one at 1 still shows.
    const Case cases[] = {
        {"one", {Patch{10, bytes(5, 1)}}},
        {"later covers the middle of earlier", {Patch{0, bytes(30, 1)}, Patch{10, bytes(5, 2)}}},
        {"later covers all of earlier", {Patch{10, bytes(5, 1)}, Patch{5, bytes(20, 2)}}},
        {"earlier splits into head and tail, then a third on the tail",
         {Patch{0, bytes(40, 1)}, Patch{10, bytes(10, 2)}, Patch{25, bytes(3, 3)}}},
        {"touching edges", {Patch{0, bytes(10, 1)}, Patch{10, bytes(10, 2)}, Patch{20, bytes(1, 3)}}},
        {"the same patch twice", {Patch{7, bytes(4, 1)}, Patch{7, bytes(4, 1)}}},
        {"negative offset and empty bytes show nothing", {Patch{-4, bytes(8, 9)}, Patch{3, {}}, Patch{2, bytes(1, 4)}}},
        {"end past every offset shows nothing",
         {Patch{std::numeric_limits<std::int64_t>::max() - 1, bytes(4, 9)}, Patch{1, bytes(2, 5)}}},
    };
    for (const auto& c : cases)
        for (std::int64_t offset : {0, 3, 9, 10, 24})
            for (std::int64_t length : {1, 6, 50})
                EXPECT_EQ(viewThroughIndex(c.patches, offset, length), viewThroughList(c.patches, offset, length))
                    << c.name << " at " << offset << "+" << length;
}

// The fixed seed repeats the same 200 rounds on each run, so a reported round can be reproduced.
// Patches start at 0 to 299 with 0 to 39 bytes, which makes overlaps and empty patches common;
// windows start as late as 319, where few patches reach.
TEST(PatchOverlay, RandomOverlapsMatchTheList) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        PatchList patches;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            Patch p;
            p.offset = static_cast<std::int64_t>(rng() % 300);
            p.bytes.resize(rng() % 40);
            for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
            patches.push_back(std::move(p));
        }
        const auto offset = static_cast<std::int64_t>(rng() % 320);
        const auto length = static_cast<std::int64_t>(1 + rng() % 120);
        ASSERT_EQ(viewThroughIndex(patches, offset, length), viewThroughList(patches, offset, length))
            << "round " << round;
    }
}

TEST(PatchOverlay, ReaderShowsNothingWhereTheInnerReaderHasNothing) {
    const std::vector<std::uint8_t> stored(100, 0x11);
    qx::PositionalReader inner = [&](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (offset >= 100) return 0;
        // Cuts the read at the 100 stored bytes: 32 bytes asked at 90 give 10. The patch covers 95
        // to 114, so it changes buf[5] to buf[9] and must not lengthen the count.
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(length), 100 - offset);
        std::memcpy(buffer, stored.data() + offset, static_cast<size_t>(n));
        return n;
    };
    const auto reader = qxresil::patchedReader(inner, PatchList{Patch{95, std::vector<std::uint8_t>(20, 0xEE)}});
    std::uint8_t buf[32];
    ASSERT_EQ(reader(90, buf, 32), 10);  // the inner reader's count, never the patch's end
    EXPECT_EQ(buf[4], 0x11);
    EXPECT_EQ(buf[5], 0xEE);
    EXPECT_EQ(buf[9], 0xEE);
    EXPECT_EQ(reader(100, buf, 32), 0);
}

TEST(PatchOverlay, PatchesFarPastTheEndNeedAPlanThatAppends) {
    constexpr std::int64_t kSize = 1000000;
    struct Case {
        const char* name;
        std::int64_t offset;
        std::size_t length;
        bool appends;
        bool fits;
    };
    // The limits are tested from both sides: one byte at kSize + kMaxPatchOverhangBytes - 1 ends
    // exactly on the allowance, and one byte further on it is refused unless the plan appends.
    // Appending has its own limit, kMaxAppendedBytes. A negative offset passes because such a
    // patch shows nothing.
    const Case cases[] = {
        {"inside the file", 100, 10, false, true},
        {"a short tail past the end", kSize - 4, 100, false, true},
        {"just within the allowance", kSize + qxresil::kMaxPatchOverhangBytes - 1, 1, false, true},
        {"far past the end", kSize + qxresil::kMaxPatchOverhangBytes, 1, false, false},
        {"far past the end, appending", kSize + (1 << 20), 4096, true, true},
        {"beyond what an append may add", kSize + qxresil::kMaxAppendedBytes, 1, true, false},
        {"negative offset is never shown", -10, 5, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qxresil::patchesFitSource({Patch{c.offset, std::vector<std::uint8_t>(c.length, 1)}}, kSize, c.appends),
                  c.fits)
            << c.name;
}

}  // namespace

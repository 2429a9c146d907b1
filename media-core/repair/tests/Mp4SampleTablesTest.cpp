// The whole-table sample-table planner over files rewritten from a real
// video-only clip: each damaged table is planned back from the access units
// of the media, plain FFmpeg decodes the patched view like the intact file,
// and ambiguous or out-of-range damage is left alone.
#include "repair/Mp4SampleTables.hpp"

#include "Mp4TableWriter.hpp"
#include "PlainDecode.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "io/PatchedReader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using qxtest::Bytes;
using qxtest::Mp4File;

const qxtest::Mp4Samples& clip() {
    static const qxtest::Mp4Samples samples =
        qxtest::samplesOf(brimlo::testing::readFile(brimlo::testing::fixturePath("carve_h264.mp4")));
    return samples;
}

// Chunks of 12, 12 and 8 samples: the grouping every case damages.
Mp4File threeChunks(std::vector<std::array<std::uint32_t, 3>> stsc = {}, std::uint32_t stscRoom = 0) {
    qxtest::Mp4Layout layout;
    layout.chunks = {12, 12, 8};
    layout.stsc = std::move(stsc);
    layout.stscRoom = stscRoom;
    return qxtest::writeMp4(clip(), layout);
}

Bytes be32(std::uint32_t v) {
    Bytes b;
    qxresil::appendBe32(b, v);
    return b;
}

qxresil::RecoveryPlan plan(const Mp4File& f) { return qxresil::planMp4SampleTables(f.reader(), f.size, nullptr); }

TEST(Mp4SampleTables, RewrittenClipDecodesCleanAndNeedsNoPlan) {
    const Mp4File f = threeChunks();
    const auto decoded = qxtest::decodePlain(f.reader(), f.size);
    EXPECT_TRUE(decoded.opened);
    EXPECT_EQ(decoded.frames, 32);
    EXPECT_EQ(decoded.decodeErrors, 0);
    EXPECT_TRUE(plan(f).empty());
}

struct RepairCase {
    const char* name;
    std::function<void(Mp4File&)> damage;
    std::string kind;
    std::vector<std::pair<std::int64_t, Bytes>> patches;  // from the intact file (offset, bytes)
};

TEST(Mp4SampleTables, EachDamagedTableIsPlannedBackAndDecodes) {
    const Mp4File intact = threeChunks();
    const auto want = qxtest::decodePlain(intact.reader(), intact.size);
    const std::int64_t stco1 = intact.offsetEntries + 4;
    const std::int64_t stsz17 = intact.stszEntries + 4 * 17;
    const auto size17 = static_cast<std::uint32_t>(clip().samples[17].size());
    Bytes entries;
    for (std::uint32_t v : {1u, 12u, 1u, 3u, 8u, 1u}) qxresil::appendBe32(entries, v);
    const std::vector<RepairCase> cases = {
        {"chunk offset 4 bytes too large", [&](Mp4File& f) { f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 4)); },
         "mp4-stco-entries", {{stco1, be32(static_cast<std::uint32_t>(intact.chunkOffsets[1]))}}},
        {"sample 17 100 bytes too small", [&](Mp4File& f) { f.put32(stsz17, size17 - 100); }, "mp4-stsz-entries",
         {{stsz17, be32(size17)}}},
        {"chunks of 12, 12, 8 read as 10, 10, 12",
         [&](Mp4File& f) {
             f.put32(f.stscPayload + 12, 10);
             f.put32(f.stscPayload + 24, 12);
         },
         "mp4-stsc-entries", {{intact.stscPayload + 4, be32(2)}, {intact.stscPayload + 8, entries}}},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4File damaged = threeChunks();
        c.damage(damaged);
        const auto p = plan(damaged);
        EXPECT_EQ(p.kind, c.kind);
        ASSERT_EQ(p.patches.size(), c.patches.size());
        for (std::size_t i = 0; i < c.patches.size(); ++i) {
            EXPECT_EQ(p.patches[i].offset, c.patches[i].first);
            EXPECT_EQ(p.patches[i].bytes, c.patches[i].second);
        }
        EXPECT_EQ(p.firstOffset, c.patches.front().first);
        EXPECT_EQ(p.lastOffset, c.patches.back().first + static_cast<std::int64_t>(c.patches.back().second.size()));
        if (c.kind != "mp4-stsc-entries") {
            EXPECT_EQ(p.evidence.rfind("1 ", 0), 0u) << p.evidence;
        }
        const auto repaired = qxtest::decodePlain(qxresil::patchedReader(damaged.reader(), p.patches), damaged.size);
        EXPECT_EQ(repaired.frames, want.frames);
        EXPECT_EQ(repaired.decodeErrors, 0);
    }
}

TEST(Mp4SampleTables, HevcSampleSizeIsPlannedBack) {
    // HEVC pictures with their parameter sets in band, split by their own
    // unit types.
    const qxtest::Mp4Samples hevc =
        qxtest::samplesOf(brimlo::testing::readFile(brimlo::testing::fixturePath("carve_hevc.mp4")));
    qxtest::Mp4Layout layout;
    layout.chunks = {12, 12, 8};
    Mp4File f = qxtest::writeMp4(hevc, layout);
    const auto size17 = static_cast<std::uint32_t>(hevc.samples[17].size());
    f.put32(f.stszEntries + 4 * 17, size17 / 2);
    const auto p = plan(f);
    EXPECT_EQ(p.kind, "mp4-stsz-entries");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].bytes, be32(size17));
}

TEST(Mp4SampleTables, SampleToChunkRewriteNeedsRoomInTheBox) {
    // One declared entry (1, 10, 1) while the chunks hold 12, 12 and 8: the
    // rewrite takes two entries.
    for (std::uint32_t room : {1u, 2u}) {
        const Mp4File f = threeChunks({{1, 10, 1}}, room);
        const auto p = plan(f);
        EXPECT_EQ(p.kind, room == 1 ? "" : "mp4-stsc-entries") << room;
    }
}

TEST(Mp4SampleTables, DamageWithoutUniqueEvidenceIsLeftAlone) {
    const Mp4File intact = threeChunks();
    const std::int64_t stco1 = intact.offsetEntries + 4;
    const std::vector<std::pair<const char*, std::function<void(Mp4File&)>>> cases = {
        {"chunk offset 9 bytes off", [&](Mp4File& f) { f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 9)); }},
        {"offset and grouping both wrong",
         [&](Mp4File& f) {
             f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 4));
             f.put32(f.stscPayload + 12, 10);
             f.put32(f.stscPayload + 24, 12);
         }},
        {"fixed sample size", [&](Mp4File& f) {
             f.put32(f.stszEntries + 4 * 17, 100);
             f.put32(f.stszEntries - 8, 1000);
         }},
        {"no configuration record", [&](Mp4File& f) {
             f.put32(f.stszEntries + 4 * 17, 100);
             const Bytes flat = f.flat();
             const auto at = std::search(flat.begin(), flat.end(), std::begin("avcC"), std::end("avcC") - 1);
             f.put32(at - flat.begin(), 0x61766358);  // "avcX"
         }},
        {"fragment before the movie box", [&](Mp4File& f) {
             f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 4));
             f.put32(4, 0x6D6F6F66);  // the ftyp becomes a "moof"
         }},
    };
    for (const auto& [name, damage] : cases) {
        Mp4File f = threeChunks();
        damage(f);
        const auto p = plan(f);
        EXPECT_TRUE(p.empty()) << name << ": " << p.kind;
    }
}

// Small made-up pictures (one slice each, first in its picture, 13 to 35
// bytes long, so no shifted offset closes a chain): enough of them to fill
// tables past the entry cap in boxes that really hold every entry.
qxtest::Mp4Samples manySmallPictures(std::size_t count) {
    qxtest::Mp4Samples s{clip().stsd, {}};
    for (std::size_t i = 0; i < count; ++i) {
        const auto length = static_cast<std::uint8_t>(9 + (i * 7) % 23);
        Bytes sample{0, 0, 0, length, 0x65, 0x88, 0x80};
        sample.resize(4 + std::size_t{length}, 0xAA);
        s.samples.push_back(std::move(sample));
    }
    return s;
}

// The tables are read whole up to 16,384 entries: one more and the planner
// leaves the file alone, though the same damage is planned back just below.
TEST(Mp4SampleTables, TablesPastTheEntryCapAreLeftAlone) {
    constexpr std::uint32_t kCap = qxresil::kMp4TableMaxEntries;
    for (const std::uint32_t entries : {kCap, kCap + 1}) {
        SCOPED_TRACE(entries);
        // Chunk offsets: chunks of 12, 12 and 8 pictures with empty chunks
        // between the second and the last; the second's offset 4 bytes large.
        qxtest::Mp4Layout chunked;
        chunked.chunks.assign(entries, 0);
        chunked.chunks[0] = 12;
        chunked.chunks[1] = 12;
        chunked.chunks.back() = 8;
        Mp4File offsets = qxtest::writeMp4(manySmallPictures(32), chunked);
        offsets.put32(offsets.offsetEntries + 4, static_cast<std::uint32_t>(offsets.chunkOffsets[1] + 4));
        const auto offsetsPlan = plan(offsets);
        EXPECT_EQ(offsetsPlan.kind, entries > kCap ? "" : "mp4-stco-entries");

        // Sample sizes: that many pictures in three chunks; the 18th 100 bytes.
        qxtest::Mp4Layout three;
        three.chunks = {12, 12, entries - 24};
        Mp4File sizes = qxtest::writeMp4(manySmallPictures(entries), three);
        sizes.put32(sizes.stszEntries + 4 * 17, 100);
        const auto sizesPlan = plan(sizes);
        EXPECT_EQ(sizesPlan.kind, entries > kCap ? "" : "mp4-stsz-entries");
    }
}

TEST(Mp4SampleTables, TwoValidAnchorsCancelTheOffsetRepair) {
    // Identical 8-byte samples: a chunk offset 4 bytes short has a valid
    // sample chain both 4 bytes before and 4 bytes after it.
    qxtest::Mp4Samples repeated{clip().stsd, std::vector<Bytes>(16, Bytes{0, 0, 0, 4, 0x65, 0x88, 0x80, 0x00})};
    qxtest::Mp4Layout layout;
    layout.chunks = {8, 8};
    Mp4File f = qxtest::writeMp4(repeated, layout);
    f.put32(f.offsetEntries + 4, static_cast<std::uint32_t>(f.chunkOffsets[1] - 4));
    EXPECT_TRUE(plan(f).empty());
}

TEST(Mp4SampleTables, OffsetsPast4GiBAreWrittenOnlyTo64BitTables) {
    // The only chunk really starts 2 bytes past 4 GiB; its entry says 4 bytes
    // less. A 32-bit entry cannot hold the anchor: it would wrap to 2.
    for (const bool co64 : {false, true}) {
        qxtest::Mp4Layout layout;
        layout.chunks = {20};
        layout.mediaAt = (std::int64_t{1} << 32) + 2;
        layout.co64 = co64;
        Mp4File f = qxtest::writeMp4(clip(), layout);
        const std::int64_t entry = f.offsetEntries;
        if (co64) f.put32(entry, 0);
        f.put32(co64 ? entry + 4 : entry, 0xFFFFFFFEu);
        const auto p = plan(f);
        if (!co64) {
            EXPECT_TRUE(p.empty()) << p.kind;
            continue;
        }
        ASSERT_EQ(p.patches.size(), 1u);
        Bytes want;
        qxresil::appendBe64(want, static_cast<std::uint64_t>(layout.mediaAt));
        EXPECT_EQ(p.patches[0].offset, entry);
        EXPECT_EQ(p.patches[0].bytes, want);
    }
}

TEST(Mp4SampleTables, AbortBeforeAnyTrackGivesNothing) {
    Mp4File f = threeChunks();
    f.put32(f.stszEntries + 4 * 17, 100);
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(qxresil::planMp4SampleTables(f.reader(), f.size, &abort).empty());
}

TEST(Mp4SampleTables, AccessUnitSplitting) {
    // Units: SEI, IDR slice opening a picture, a slice continuing it, then an
    // AUD and a P slice opening the next picture.
    const Bytes sei{0, 0, 0, 3, 0x06, 0x05, 0x80};
    const Bytes idr{0, 0, 0, 4, 0x65, 0x88, 0x80, 0x00};
    const Bytes idrNotFirst{0, 0, 0, 4, 0x65, 0x48, 0x80, 0x00};  // first_mb_in_slice 1
    const Bytes aud{0, 0, 0, 2, 0x09, 0xF0};
    const Bytes p{0, 0, 0, 4, 0x41, 0x9A, 0x80, 0x00};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& x : parts) b.insert(b.end(), x.begin(), x.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool isHevc;
        bool ok;
        std::vector<std::int64_t> units;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false, true, {0}},
        {"two pictures", cat({sei, idr, idrNotFirst, aud, p}), false, true, {23, 14}},
        {"picture after picture", cat({idr, p}), false, true, {8, 8}},
        {"one-byte unit", cat({idr, Bytes{0, 0, 0, 1, 0x41}}), false, false, {}},
        {"trailing bytes", cat({idr, Bytes{0, 0}}), false, false, {}},
        {"HEVC temporal id 0", Bytes{0, 0, 0, 3, 0x26, 0x00, 0x80}, true, false, {}},
        {"HEVC IDR", Bytes{0, 0, 0, 3, 0x26, 0x01, 0x80}, true, true, {7}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> units;
        EXPECT_EQ(qxresil::splitAccessUnits(c.bytes.data(), c.bytes.size(), 4, c.isHevc, units), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(units, c.units) << c.name;
        }
    }
}

}  // namespace

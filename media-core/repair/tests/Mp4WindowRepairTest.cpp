// The sample-table window repair and its metered steps: the table reader's
// cached windows, the budget's states, the sample description parser, the
// media range splitter against the description's parameter sets, and the
// planner over files rewritten from a real clip, each plan decoded by plain
// FFmpeg through the patched view.
#include "repair/Mp4WindowRepair.hpp"

#include "Mp4TableWriter.hpp"
#include "PlainDecode.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "io/PatchedReader.hpp"
#include "io/SpsProgressive.hpp"
#include "platform/Clock.hpp"
#include "repair/Mp4SampleEntry.hpp"
#include "repair/Mp4WindowPrimitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using brimlo::testing::readerOver;
using qxtest::Bytes;
using qxtest::Mp4File;
namespace w = qxresil::mp4window;

Bytes fixture(const char* name) { return brimlo::testing::readFile(brimlo::testing::fixturePath(name)); }

// The clip is read and split on the first call and then shared, so the tests must not change it;
// each one damages its own Mp4File instead.
const qxtest::Mp4Samples& clip() {
    static const qxtest::Mp4Samples samples = qxtest::samplesOf(fixture("carve_h264.mp4"));
    return samples;
}

// With no stsc given, the writer derives the sample-to-chunk entries from the chunk list, so the
// returned file is consistent until a test edits it with put32.
Mp4File written(std::vector<std::uint32_t> chunks, const qxtest::Mp4Samples& samples = clip()) {
    qxtest::Mp4Layout layout;
    layout.chunks = std::move(chunks);
    return qxtest::writeMp4(samples, layout);
}

// Runs the planner over a whole file of the given size whose source stays alive throughout. The
// failure argument is a file offset, and a null cancel means that the planner gets no abort test.
w::WindowResult planOver(const qx::PositionalReader& reader, std::int64_t size, std::int64_t failure,
                         const w::Limits& limits = {}, const qxresil::AbortTest* cancel = nullptr) {
    qx::ReadSourceView view;
    view.read = reader;
    view.alive = [] { return true; };
    view.size = view.logicalSize = size;
    w::WindowResult result;
    w::planWindow(result, view, size, 1, failure, cancel, limits);
    return result;
}

// The reader looks into the segments of f rather than owning them, which holds here because f
// outlives the call.
w::WindowResult plan(const Mp4File& f, std::int64_t failure, const w::Limits& limits = {}) {
    return planOver(f.reader(), f.size, failure, limits);
}

// The first track's boxes of a file.
qxresil::Mp4TrackBoxes trackOf(const qx::PositionalReader& reader, std::int64_t size) {
    // Walks from the top-level boxes to moov and then to its children, where the first trak that
    // parses ends the search. The file must have a top-level moov, since the search result is used
    // without an end test.
    std::vector<qxresil::Mp4Box> top, children;
    qxresil::listChildBoxes(reader, 0, size, nullptr, &top, nullptr);
    const auto moov = std::find_if(top.begin(), top.end(), [](const auto& b) { return b.is("moov"); });
    qxresil::listChildBoxes(reader, moov->payloadOffset(), moov->end(), nullptr, &children, nullptr);
    qxresil::Mp4TrackBoxes t;
    for (const auto& c : children)
        if (c.is("trak") && qxresil::parseMp4Track(reader, c, t, nullptr)) break;
    return t;
}

// Table entries are big-endian, so this gives the exact bytes a patch for a 32-bit entry has to
// carry.
Bytes be32(std::uint32_t v) {
    Bytes b;
    qxresil::appendBe32(b, v);
    return b;
}

// Damages one entry in each of the three tables in turn. The plan must restore the original bytes
// of just that entry, and the patched file must decode to as many frames as the intact one.
TEST(Mp4WindowRepair, SingleEntryDamageIsPlannedAndDecodes) {
    const Mp4File intact = written({12, 12, 8});
    const auto want = qxtest::decodePlain(intact.reader(), intact.size);
    // Samples count from 0, so with 12 per chunk sample 17 lies in chunk 1 (samples 12 to 23). Its
    // 4-byte size entry starts 4 * 17 = 68 bytes into the entries.
    const std::int64_t stsz17 = intact.stszEntries + 4 * 17;
    const std::int64_t stco1 = intact.offsetEntries + 4;
    const auto size17 = static_cast<std::uint32_t>(clip().samples[17].size());
    // The patch position and bytes are those of the intact file. The chunk fields count from 0 and
    // give the chunks the plan has to cover.
    struct Case {
        const char* name;
        std::function<void(Mp4File&)> damage;
        std::string kind;
        std::int64_t patchAt;
        Bytes patch;
        std::int32_t firstChunk, chunks;
    };
    // The stsc payload starts with 4 bytes of version and flags, 4 of entry count and 4 of first
    // chunk, so offset 12 is the samples-per-chunk field of the first entry. That entry covers
    // both chunks of 12, hence first chunk 0 and a count of 2, while a size or offset entry
    // concerns chunk 1 alone.
    const std::vector<Case> cases = {
        {"sample 17 100 bytes too small", [&](Mp4File& f) { f.put32(stsz17, size17 - 100); }, "mp4-stsz-window", stsz17,
         be32(size17), 1, 1},
        {"chunk offset 4 bytes too large",
         [&](Mp4File& f) { f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 4)); }, "mp4-stco-window",
         stco1, be32(static_cast<std::uint32_t>(intact.chunkOffsets[1])), 1, 1},
        {"first run read as 11 per chunk", [&](Mp4File& f) { f.put32(f.stscPayload + 12, 11); }, "mp4-stsc-window",
         intact.stscPayload + 12, be32(12), 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same chunk list gives the same layout, so offsets taken from the intact file are
        // valid in this copy too.
        Mp4File damaged = written({12, 12, 8});
        c.damage(damaged);
        // The reported failure lies 100 bytes into chunk 1, the chunk that each of the three cases
        // disturbs.
        const auto r = plan(damaged, intact.chunkOffsets[1] + 100);
        EXPECT_EQ(r.state, w::kWindowPlanned);
        EXPECT_EQ(r.kind, c.kind);
        ASSERT_EQ(r.patches.size(), 1u);
        EXPECT_EQ(r.patches[0].offset, c.patchAt);
        EXPECT_EQ(r.patches[0].bytes, c.patch);
        // The guard sits on the patched entry itself, so a later change of that entry by someone
        // else can be noticed.
        ASSERT_EQ(r.guards.size(), 1u);
        EXPECT_EQ(r.guards[0].offset, c.patchAt);
        EXPECT_EQ(r.firstChunk, c.firstChunk);
        EXPECT_EQ(r.chunkCount, c.chunks);
        EXPECT_TRUE(r.noCompositionOrEdit);
        EXPECT_GT(r.metadataBytesRead, 0);
        EXPECT_GT(r.mediaBytesRead, 0);
        // The patches are laid over the damaged file's reader, and its bytes stay as they are.
        const auto repaired = qxtest::decodePlain(qxresil::patchedReader(damaged.reader(), r.patches), damaged.size);
        EXPECT_EQ(repaired.frames, want.frames);
        EXPECT_EQ(repaired.decodeErrors, 0);
    }
}

TEST(Mp4WindowRepair, HevcSampleSizeIsPlannedBack) {
    // In-band VPS, SPS and PPS must equal the description's copies.
    const qxtest::Mp4Samples hevc = qxtest::samplesOf(fixture("carve_hevc.mp4"));
    Mp4File f = written({12, 12, 8}, hevc);
    const auto size17 = static_cast<std::uint32_t>(hevc.samples[17].size());
    // Half the size makes sample 17 end inside its own data, and the sizes after it in the chunk
    // then start from wrong places.
    f.put32(f.stszEntries + 4 * 17, size17 / 2);
    const auto r = plan(f, f.chunkOffsets[1] + 100);
    EXPECT_EQ(r.kind, "mp4-stsz-window");
    ASSERT_EQ(r.patches.size(), 1u);
    EXPECT_EQ(r.patches[0].bytes, be32(size17));
}

TEST(Mp4WindowRepair, DamageWithoutSingleEntryProofGetsNoPlan) {
    const Mp4File intact = written({12, 12, 8});
    const std::int64_t stco1 = intact.offsetEntries + 4;
    // The first two cases damage chunk 1 in ways that must not be explained by a guess: an offset
    // 9 bytes off, and an offset and a size that are wrong together, which no single entry can put
    // right. The last case checks that an intact file is not patched just because a failure was
    // reported.
    const std::vector<std::pair<const char*, std::function<void(Mp4File&)>>> cases = {
        {"offset 9 bytes off", [&](Mp4File& f) { f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 9)); }},
        {"offset and one size wrong",
         [&](Mp4File& f) {
             f.put32(stco1, static_cast<std::uint32_t>(intact.chunkOffsets[1] + 4));
             f.put32(f.stszEntries + 4 * 17, 100);
         }},
        {"nothing wrong", [](Mp4File&) {}},
    };
    for (const auto& [name, damage] : cases) {
        Mp4File f = written({12, 12, 8});
        damage(f);
        const auto r = plan(f, intact.chunkOffsets[1] + 100);
        EXPECT_EQ(r.state, w::kWindowNothing) << name;
        EXPECT_TRUE(r.patches.empty()) << name;
    }
    const Bytes twoTracks = fixture("h264_aac.mp4");
    const auto r = planOver(readerOver(twoTracks), static_cast<std::int64_t>(twoTracks.size()), 100000);
    EXPECT_EQ(r.state, w::kWindowNothing);
}

// Tells two outcomes apart: exhausted means that the budget ran out before an answer, nothing
// means that the planner finished without a plan.
TEST(Mp4WindowRepair, LimitsEndInExhaustionOrRefusal) {
    // Hand-made one-slice pictures of 8 bytes each.
    const Bytes picture{0, 0, 0, 4, 0x65, 0x88, 0x80, 0x00};
    {
        // A sample-to-chunk run of 64 chunks cannot be checked in 62 range reads.
        qxtest::Mp4Samples s{clip().stsd, std::vector<Bytes>(64, picture)};
        Mp4File f = written(std::vector<std::uint32_t>(64, 1), s);
        // All chunks hold one sample, so a single stsc entry describes them. Changing its count to
        // 2 puts the whole run of 64 in doubt, not just the chunk that failed.
        f.put32(f.stscPayload + 12, 2);
        EXPECT_EQ(plan(f, f.chunkOffsets[3]).state, w::kWindowExhausted);
    }
    {
        // 4,097 sizes in one chunk, all stored one byte short.
        qxtest::Mp4Samples s{clip().stsd, std::vector<Bytes>(4097, picture)};
        Mp4File f = written({4097}, s);
        // Each picture takes 8 bytes, so storing 7 makes all 4,097 entries wrong, one more than
        // the 4,096 patches a plan may hold.
        for (int i = 0; i < 4097; ++i) f.put32(f.stszEntries + 4 * i, 7);
        EXPECT_EQ(plan(f, f.chunkOffsets[0]).state, w::kWindowExhausted);
        // The chunk holds 4,097 * 8 = 32,776 bytes. These limits leave room for all its samples
        // and for reading it at once, so the run gets as far as the patch count instead of
        // stopping on the budget.
        w::Limits wide;
        wide.maxSamples = 8192;
        wide.maxBytesPerRead = 1 << 20;
        const auto r = plan(f, f.chunkOffsets[0], wide);
        EXPECT_EQ(r.state, w::kWindowNothing);  // more than 4,096 patches
        EXPECT_TRUE(r.patches.empty());
    }
}

TEST(Mp4WindowRepair, GuardChangedBeforeAnsweringDropsThePlan) {
    Mp4File f = written({12, 12, 8});
    const std::int64_t stsz17 = f.stszEntries + 4 * 17;
    f.put32(stsz17, static_cast<std::uint32_t>(clip().samples[17].size() - 100));
    const qx::PositionalReader base = f.reader();
    int guardReads = 0;
    // The second small read of the entry (the guard check) sees the writer's new value.
    const qx::PositionalReader growing = [&](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        const std::int64_t got = base(offset, buffer, length);
        // Only reads of exactly these 4 bytes are counted, so a wider read of the table does not
        // advance the counter. The first such read passes unchanged; in the second, flipping the
        // low bit of the last big-endian byte changes the size by one.
        if (offset == stsz17 && length == 4 && ++guardReads == 2) buffer[3] ^= 1;
        return got;
    };
    const auto r = planOver(growing, f.size, f.chunkOffsets[1] + 100);
    // The guards must go with the patches: a caller that got either would be working from an entry
    // that has since moved on.
    EXPECT_EQ(r.state, w::kWindowGuardChanged);
    EXPECT_TRUE(r.patches.empty());
    EXPECT_TRUE(r.guards.empty());
}

TEST(Mp4WindowRepair, CancelAndDeadlineGiveEmptyPlans) {
    Mp4File f = written({12, 12, 8});
    f.put32(f.stszEntries + 4 * 17, 100);
    // The test answers true from the first time it is asked, so the planner has to stop wherever
    // it first looks.
    const qxresil::AbortTest cancel = [] { return true; };
    const auto cancelled = planOver(f.reader(), f.size, f.chunkOffsets[1] + 100, {}, &cancel);
    EXPECT_EQ(cancelled.state, w::kWindowCancelled);
    EXPECT_TRUE(cancelled.patches.empty());

    std::int64_t now = 1000000;
    // The clock counts in microseconds and moves only when a read happens, so the deadline is
    // reached by the number of reads and not by the speed of the machine.
    platform::clock::setUptimeOverrideForTesting([&now] { return now; });
    const qx::PositionalReader base = f.reader();
    const qx::PositionalReader slow = [&](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        now += 100000;  // every read takes 100 ms
        return base(offset, buffer, length);
    };
    const auto late = planOver(slow, f.size, f.chunkOffsets[1] + 100);
    // The override refers to the local variable now, so it has to be removed before the test
    // returns; it would also freeze the clock for the tests that follow.
    platform::clock::setUptimeOverrideForTesting({});
    EXPECT_EQ(late.state, w::kWindowExhausted);
    EXPECT_TRUE(late.patches.empty());
    // The plan's extent must stay unset too, not only its patches.
    EXPECT_EQ(late.firstOffset, -1);
}

TEST(Mp4WindowRepair, OffsetsPast4GiBNeedA64BitTable) {
    for (const bool co64 : {false, true}) {
        qxtest::Mp4Layout layout;
        layout.chunks = {12, 8};
        std::int64_t first = 0;
        for (int i = 0; i < 12; ++i) first += static_cast<std::int64_t>(clip().samples[i].size());
        // Subtracting the bytes of the first 12 samples puts chunk 1 at exactly 2^32 + 2, while
        // chunk 0 starts below 4 GiB.
        layout.mediaAt = (std::int64_t{1} << 32) + 2 - first;
        layout.co64 = co64;
        Mp4File f = qxtest::writeMp4(clip(), layout);
        const std::int64_t entry = f.offsetEntries + (co64 ? 8 : 4);
        if (co64) f.put32(entry, 0);
        // The damaged offset is 2^32 - 2, or 0xFFFFFFFE, which fits in 32 bits. The true one needs
        // a high word of 1 and a low word of 2: a co64 entry can take it, while an stco entry
        // cannot, so no plan may be made there. In the co64 case the high word was zeroed just
        // before.
        f.put32(co64 ? entry + 4 : entry, static_cast<std::uint32_t>(f.chunkOffsets[1] - 4));
        const auto r = plan(f, f.chunkOffsets[1] + 100);
        EXPECT_EQ(r.state, co64 ? w::kWindowPlanned : w::kWindowNothing) << co64;
        if (co64) {
            ASSERT_EQ(r.patches.size(), 1u);
            // The patch has to start at the high word, since both halves of the entry are wrong.
            EXPECT_EQ(r.patches[0].offset, entry);
        }
    }
}

TEST(Mp4WindowRepair, TableReaderLoadsOneAlignedWindowAtATime) {
    // Eight bytes stand before the entries, and entry i holds i * 3, so a wrong index shows up as
    // a wrong value.
    Bytes table(8 + 4 * 20000, 0);
    for (std::uint32_t i = 0; i < 20000; ++i) {
        const Bytes v = be32(i * 3);
        std::copy(v.begin(), v.end(), table.begin() + 8 + 4 * i);
    }
    std::int64_t reads = 0;
    const qx::PositionalReader reader = readerOver(table, &reads);
    w::Budget budget(&reader, nullptr, w::Limits{});
    w::TableReader t(&budget, 8, 20000, 4);
    std::uint64_t v = 0;
    ASSERT_TRUE(t.readEntry(16384, 0, 4, v));
    EXPECT_EQ(v, 16384u * 3);
    // Entry 16384 starts 16384 * 4 = 65,536 bytes into the entries, the first byte of the second
    // 64 KiB window. The window start is counted from the first entry, not from the start of the
    // file.
    EXPECT_EQ(t.cachedStart(), 65536u);
    ASSERT_TRUE(t.readEntry(16385, 0, 4, v));
    EXPECT_EQ(v, 16385u * 3);
    // The neighbouring entry comes out of the cached window without a second read.
    EXPECT_EQ(reads, 1);
    // The last window is cut at the end of the table: 3,616 entries, or 14,464 bytes, are charged
    // to the budget instead of the full 65,536.
    EXPECT_EQ(budget.metadataBytes, 4u * (20000 - 16384));
    // Index 20000 is one past the last entry, and 4 bytes from offset 2 would run over the end of
    // a 4-byte entry. Both are refused.
    EXPECT_FALSE(t.readEntry(20000, 0, 4, v));
    EXPECT_FALSE(t.readEntry(0, 2, 4, v));
    // A metadata limit below the next window exhausts the budget.
    w::Limits small;
    small.maxMetadataBytes = 1000;
    w::Budget tight(&reader, nullptr, small);
    w::TableReader u(&tight, 8, 20000, 4);
    EXPECT_FALSE(u.readEntry(0, 0, 4, v));
    EXPECT_EQ(tight.state, w::kWindowExhausted);
}

TEST(Mp4WindowRepair, SampleEntriesOutsideThePlainCaseAreRefused) {
    const Bytes plain = fixture("carve_h264.mp4");
    const auto reader = readerOver(plain);
    const auto track = trackOf(reader, static_cast<std::int64_t>(plain.size()));
    qxresil::Mp4SampleEntryInfo info;
    ASSERT_TRUE(qxresil::parseSampleEntry(reader, track, info, nullptr));
    EXPECT_FALSE(info.isHevc);
    EXPECT_EQ(info.nalLengthSize, 4);
    EXPECT_EQ(info.ppsId, 0);
    // The low five bits of an H.264 NAL header are its type, and 7 is a sequence parameter set.
    EXPECT_EQ(info.sps[0] & 0x1F, 7);

    const Bytes hevc = fixture("carve_hevc.mp4");
    const auto hevcReader = readerOver(hevc);
    ASSERT_TRUE(qxresil::parseSampleEntry(hevcReader, trackOf(hevcReader, static_cast<std::int64_t>(hevc.size())), info,
                                          nullptr));
    EXPECT_TRUE(info.isHevc);
    EXPECT_FALSE(info.vps.empty());

    // Works on its own copy and swaps one four-character code for another of the same length, so
    // box sizes and file offsets stay valid. The code must occur in the file.
    auto renamed = [](Bytes bytes, const char* from, const char* to) {
        // The last occurrence: the movie box follows the media, and the brands
        // of the file type box name the codec too.
        const auto at = std::find_end(bytes.begin(), bytes.end(), from, from + 4);
        std::copy(to, to + 4, at);
        return bytes;
    };
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"avc1 carrying hvcC", renamed(plain, "avcC", "hvcC")},
        {"encrypted entry", renamed(plain, "avc1", "encv")},
        {"sinf child", renamed(plain, "pasp", "sinf")},
        {"media in another file", renamed(plain, "url ", "urn ")},
        {"HEVC entry named avc1", renamed(hevc, "hvc1", "avc1")},
    };
    for (const auto& [name, bytes] : refused) {
        const auto r = readerOver(bytes);
        EXPECT_FALSE(qxresil::parseSampleEntry(r, trackOf(r, static_cast<std::int64_t>(bytes.size())), info, nullptr))
            << name;
    }
}

// An H.264 baseline SPS written bit by bit, with frame_mbs_only_flag given.
Bytes avcSps(bool frameMbsOnly) {
    // For a progressive stream the result is 67 42 00 1E F4 0A 0F C8; for an interlaced one the
    // last byte is 24. Neither has two zero bytes in a row, so no emulation-prevention bytes are
    // needed.
    std::vector<int> bits;
    auto put = [&bits](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    // Exp-Golomb code: n zero bits, then v + 1 in n + 1 bits. For v = 19, v + 1 is 20 (10100), n
    // becomes 4, and the bits are 0000 10100.
    auto ue = [&put](std::uint32_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        put(0, n);
        put(v + 1, n + 1);
    };
    // Profile 66, no constraint flags, level 30, then the SPS id 0 that the test reads back. The
    // last two values are the width and height in macroblock units minus one, 20 by 15.
    put(66, 8), put(0, 8), put(30, 8), ue(0), ue(0), ue(0), ue(0), ue(1), put(0, 1), ue(19), ue(14);
    put(frameMbsOnly ? 1 : 0, 1);
    if (!frameMbsOnly) put(0, 1);  // mb_adaptive_frame_field_flag
    put(1, 1), put(0, 1), put(0, 1), put(1, 1);  // direct_8x8, cropping, vui, stop bit
    Bytes sps{0x67};
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        // Bits missing after the stop bit are filled with zeros to complete the last byte.
        for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>(b << 1 | (i + j < bits.size() ? bits[i + j] : 0));
        sps.push_back(b);
    }
    return sps;
}

TEST(Mp4WindowRepair, InterlacedStreamsAreNeverAccepted) {
    int id = -1;
    const Bytes progressive = avcSps(true), interlaced = avcSps(false);
    EXPECT_TRUE(qx::avcSpsProgressiveValid(progressive.data(), progressive.data() + progressive.size(), &id));
    EXPECT_EQ(id, 0);
    EXPECT_FALSE(qx::avcSpsProgressiveValid(interlaced.data(), interlaced.data() + interlaced.size(), &id));

    const Bytes hevc = fixture("carve_hevc.mp4");
    const auto reader = readerOver(hevc);
    qxresil::Mp4SampleEntryInfo info;
    ASSERT_TRUE(qxresil::parseSampleEntry(reader, trackOf(reader, static_cast<std::int64_t>(hevc.size())), info, nullptr));
    Bytes sps = info.sps;
    EXPECT_TRUE(qx::hevcSpsProgressiveValid(sps.data(), sps.data() + sps.size(), &id));
    // general_interlaced_source_flag: RBSP byte 6 (after the first byte and
    // five general profile bytes), found past any emulation-prevention byte.
    std::size_t raw = 2, rbsp = 0, zeros = 0;
    for (; rbsp < 6; ++raw) {
        if (zeros >= 2 && sps[raw] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[raw] == 0 ? zeros + 1 : 0;
        ++rbsp;
    }
    // An inserted 0x03 may stand directly before the wanted byte, where the loop has already
    // stopped looking.
    if (zeros >= 2 && sps[raw] == 3) ++raw;
    sps[raw] |= 0x40;
    EXPECT_FALSE(qx::hevcSpsProgressiveValid(sps.data(), sps.data() + sps.size(), &id));
}

TEST(Mp4WindowRepair, MediaRangesMustMatchTheDescription) {
    const Bytes file = fixture("carve_h264_inband.mp4");
    const auto reader = readerOver(file);
    const auto track = trackOf(reader, static_cast<std::int64_t>(file.size()));
    qxresil::Mp4SampleEntryInfo info;
    ASSERT_TRUE(qxresil::parseSampleEntry(reader, track, info, nullptr));
    // In stsz the first entry follows version and flags, the common size and the count, 12 bytes
    // in all; in stco it follows version and flags and the count, 8 bytes.
    const Bytes first = qxresil::readBytes(reader, track.stsz.payloadOffset() + 12, 4);
    const auto size = static_cast<std::int64_t>(qxresil::readBe32(first.data()));
    const std::int64_t start = qxresil::readBe32(qxresil::readBytes(reader, track.chunkOffsets.payloadOffset() + 8, 4).data());
    const auto ppsAt = std::search(file.begin() + start, file.begin() + start + size, info.pps.begin(), info.pps.end());
    ASSERT_NE(ppsAt, file.begin() + start + size);

    // Each call gets a new budget, so one split cannot use up the limits of the next, while all of
    // them are held against the same sample description.
    auto split = [&](const Bytes& bytes, std::vector<std::int64_t>& units) {
        const auto r = readerOver(bytes);
        w::Budget budget(&r, nullptr, w::Limits{});
        w::RangeContext range{0, static_cast<std::int64_t>(bytes.size()), &budget, &info};
        return w::readRange(range, start, start + size, units);
    };
    std::vector<std::int64_t> units;
    ASSERT_TRUE(split(file, units));
    // The in-band parameter sets are counted into the picture they come with, so the whole first
    // sample comes back as one unit.
    EXPECT_EQ(units, std::vector<std::int64_t>{size});

    Bytes ppsOff = file;
    // One changed bit leaves all the NAL lengths right, so only the comparison with the
    // description's PPS can make the split fail.
    ppsOff[static_cast<std::size_t>(ppsAt - file.begin()) + info.pps.size() - 1] ^= 0x01;
    EXPECT_FALSE(split(ppsOff, units));

    // Two slices of one picture: the second does not open a picture.
    const Bytes idr{0, 0, 0, 4, 0x65, 0x88, 0x80, 0x00};
    const Bytes idrSecondSlice{0, 0, 0, 4, 0x65, 0x48, 0x80, 0x00};  // first_mb_in_slice 1
    auto handMade = [&](const Bytes& second, std::vector<std::int64_t>& out) {
        Bytes bytes = idr;
        bytes.insert(bytes.end(), second.begin(), second.end());
        const auto r = readerOver(bytes);
        w::Budget budget(&r, nullptr, w::Limits{});
        w::RangeContext range{0, static_cast<std::int64_t>(bytes.size()), &budget, &info};
        return w::readRange(range, 0, static_cast<std::int64_t>(bytes.size()), out);
    };
    ASSERT_TRUE(handMade(idr, units));
    // Two complete pictures in a row give one unit each, with the 4-byte length prefix included in
    // the 8.
    EXPECT_EQ(units, (std::vector<std::int64_t>{8, 8}));
    EXPECT_FALSE(handMade(idrSecondSlice, units));
}

}  // namespace

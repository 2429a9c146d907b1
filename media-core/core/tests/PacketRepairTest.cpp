// The decode thread's packet repair: records applied in order (patches, a
// drop ends the packet), counted and the first three of each kind logged;
// the dry run changes nothing; the structure verdict of the syntax check,
// the start-code repair and the cut of a damaged packet.
#include "core/threads/PacketRepair.hpp"

#include "repair/Av1SequenceHeader.hpp"

#include <brimlo/testing/Fixtures.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

namespace {

using qx::PacketRepair;
using qx::PacketRepairKind;
using qx::PacketRepairRecord;
using qx::PacketRepairRecords;
using qx::PacketStructureVerdict;

// The deleter lets a packet be freed together with its buffer when a test leaves scope early, as a
// failed ASSERT does. av_packet_free wants a pointer to the pointer and nulls it; here that is the
// by-value parameter, which is enough because the unique_ptr gives up its own copy.
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// The bytes are copied into a buffer the packet owns, because the repair writes in place and the
// cut changes the size. The caller's vector stays as it was and can serve as the expected value.
Packet packetOf(const std::vector<std::uint8_t>& bytes) {
    Packet p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), static_cast<int>(bytes.size())), 0);
    std::copy(bytes.begin(), bytes.end(), p->data);
    return p;
}

// Reads the packet's current size, so a cut shows up as a shorter vector.
std::vector<std::uint8_t> bytesOf(const AVPacket& p) { return {p.data, p.data + p.size}; }

// A repair with its session already started and its log lines collected. The log callback holds
// this, so a Harness must stay where it was built; copying or moving it would leave the callback
// writing to the old object.
struct Harness {
    PacketRepair repair;
    std::vector<std::string> lines;
    explicit Harness(qx::RepairCodec codec = qx::RepairCodec::other, qx::BitstreamLayout layout = {},
                     bool dryRun = false) {
        // Fields not set here keep their defaults. The AV1 tests need an accepted header and a
        // frame size as well, so they call resetForSession again with a full setup.
        PacketRepair::Setup setup;
        setup.codec = codec;
        setup.layout = layout;
        setup.dryRun = dryRun;
        repair.resetForSession(setup, [this](const std::string& l) { lines.push_back(l); });
    }
};

// Builds a record that writes one byte at one offset and does not drop the packet. The field name
// ends up in the log line.
PacketRepairRecord patch(PacketRepairKind kind, std::uint64_t offset, std::uint8_t byte, const char* field) {
    return {kind, {{offset, byte}}, false, field, 1};
}

TEST(PacketRepairTest, RecordsPatchInOrderAndTheFirstThreeOfEachKindAreLogged) {
    Harness h(qx::RepairCodec::vp8);
    auto pkt = packetOf({0, 1, 2, 3, 4, 5});
    PacketRepairRecords records;
    // Five records write to the same offset, 0x90 up to 0x94. Since they are applied in order the
    // last one wins, which is why byte 1 is expected to be 0x94.
    for (int i = 0; i < 5; ++i) records.push_back(patch(PacketRepairKind::vp8StartCode, 1, 0x90 + i, "sync"));
    records.push_back(patch(PacketRepairKind::vp9SuperframeMarker, 5, 0xC1, "end"));
    // Offset 99 lies outside the 6-byte packet, so no byte changes, yet the record is still
    // counted and logged, as the expectations below show.
    records.push_back(patch(PacketRepairKind::jpegSegmentLengths, 99, 0xEE, "length"));  // outside: skipped
    // The return value tells whether the packet was dropped; patches alone give false.
    EXPECT_FALSE(h.repair.applyRecords(*pkt, records, 2'000'000));
    EXPECT_EQ(bytesOf(*pkt), (std::vector<std::uint8_t>{0, 0x94, 2, 3, 4, 0xC1}));
    EXPECT_EQ(h.repair.counters().vpSyncFixes, 5);
    EXPECT_EQ(h.repair.counters().vp9MarkerFixes, 1);
    EXPECT_EQ(h.repair.counters().jpegLengthFixes, 1);
    ASSERT_EQ(h.lines.size(), 5u);  // three of the first kind, one of each other
    // The time is passed in microseconds, so 2'000'000 reads as 2.000 s. The line names the byte
    // of its own record, 0x90, not the 0x94 that finally stands in the packet.
    EXPECT_NE(h.lines[0].find("VP8 packet at 2.000 s: sync repaired at offset 1 to 0x90"), std::string::npos)
        << h.lines[0];
}

// The patch placed after the drop would set byte 0 from 7 to 0 and raise proresGeomFixes.
// Unchanged bytes and a count of 0 show that it was not reached.
TEST(PacketRepairTest, ADropEndsThePacketBeforeLaterRecords) {
    Harness h(qx::RepairCodec::prores);
    auto pkt = packetOf(std::vector<std::uint8_t>(8, 7));
    PacketRepairRecords records{{PacketRepairKind::proresGeometryDrop, {}, true, "geometry-out-of-range", 0},
                                patch(PacketRepairKind::proresFrameSize, 0, 0, "frame_size")};
    EXPECT_TRUE(h.repair.applyRecords(*pkt, records, 0));
    EXPECT_EQ(bytesOf(*pkt), std::vector<std::uint8_t>(8, 7));
    EXPECT_EQ(h.repair.counters().proresGeomDropped, 1);
    EXPECT_EQ(h.repair.counters().proresGeomFixes, 0);
}

// A check that drops every packet, and one that patches byte 0.
void dropAll(const std::uint8_t*, std::size_t, PacketRepairRecords& out) {
    // A check only appends records. The packet is dropped when process applies them, so the same
    // path is used as for real findings.
    out.push_back({PacketRepairKind::proresGeometryDrop, {}, true, "geometry-out-of-range", 0});
}
void patchFirst(const std::uint8_t*, std::size_t, PacketRepairRecords& out) {
    out.push_back(patch(PacketRepairKind::vp8StartCode, 0, 0xAA, "sync"));
}

// The injected checks would act on any packet they are given, so a packet that comes through
// unchanged proves that the check was not run on it.
TEST(PacketRepairTest, TheDryRunRunsNoCheckAndTheProResChecksStopAfterSixteenDrops) {
    {
        Harness dry(qx::RepairCodec::vp8, {}, true);
        dry.repair.setValidatorForTesting(patchFirst);
        auto pkt = packetOf({1, 2, 3});
        EXPECT_FALSE(dry.repair.process(*pkt, 0, true, -1).dropped);
        EXPECT_EQ(bytesOf(*pkt), (std::vector<std::uint8_t>{1, 2, 3}));
    }
    Harness h(qx::RepairCodec::prores);
    h.repair.setValidatorForTesting(dropAll);
    const std::vector<std::uint8_t> frame(64, 1);
    // dropAll would drop this packet too if it were asked. It passes because 36 bytes are too few
    // for the check to run, and it does not use up one of the sixteen drops; the 64-byte frames
    // below are long enough.
    auto small = packetOf(std::vector<std::uint8_t>(36, 1));  // not above the smallest frame header
    EXPECT_FALSE(h.repair.process(*small, 0, true, -1).dropped);
    for (int i = 0; i < 16; ++i) {
        auto pkt = packetOf(frame);
        const auto out = h.repair.process(*pkt, i * 40'000, true, -1);
        EXPECT_TRUE(out.dropped);
        // A dropped packet also carries a verdict that forbids delivery, so a caller looking only
        // at the structure still holds it back.
        EXPECT_FALSE(out.structure.deliverable);
    }
    // The same bytes that were dropped sixteen times now pass, since the limit lasts for the
    // session. Of the sixteen drops only three are logged.
    auto seventeenth = packetOf(frame);
    EXPECT_FALSE(h.repair.process(*seventeenth, 0, true, -1).dropped);
    EXPECT_EQ(h.repair.counters().proresGeomDropped, 16);
    EXPECT_EQ(h.lines.size(), 3u);
}

// The structure verdicts and what the cut keeps, over the three framings.
TEST(PacketRepairTest, StructureVerdictsAndCuts) {
    // The first value selects the framing: 1 for length-prefixed NAL units, 3 for AV1 OBUs and, in
    // the start-code test further down, 2 for MPEG-2. A default layout has no known framing and is
    // not checked.
    qx::BitstreamLayout lengthPrefixed{1, 4, false, 0};
    qx::BitstreamLayout av1{3, 4, false, 0};
    struct Case {
        const char* name;
        qx::BitstreamLayout layout;
        std::vector<std::uint8_t> packet;
        // With -1 the packet's own bytes decide; 1 is the demuxer's word that the packet is all
        // zero and overrides bytes that are not.
        std::int8_t allZero;
        // 0 means not checked, 1 intact, 2 all zero, 3 a chain that does not close. A verdict of 3
        // can still be deliverable if a frame or slice came before the break.
        std::uint8_t structure;
        bool deliverable;
        std::vector<std::uint8_t> delivered;  // after the cut
    };
    // AV1: a temporal delimiter, a frame OBU of 2 bytes, then a header with the forbidden bit.
    const std::vector<std::uint8_t> av1Broken = {0x12, 0x00, 0x32, 0x02, 0xAB, 0xCD, 0xFF, 0x01};
    // H.264, 4-byte lengths: an IDR slice of 3 bytes, then a length running past the end.
    const std::vector<std::uint8_t> nalBroken = {0, 0, 0, 3, 0x65, 0x88, 0x80, 0, 0, 0, 9, 0x41};
    // In av1Broken the delimiter takes 2 bytes and the frame OBU 2 + 2, so 6 bytes are kept before
    // 0xFF. In nalBroken the first unit takes 4 + 3 = 7 bytes; the next length claims 9 where one
    // byte is left, so 7 are kept.
    const std::vector<Case> cases = {
        {"intact AV1", av1, {0x12, 0x00, 0x32, 0x02, 0xAB, 0xCD}, -1, 1, true, {0x12, 0x00, 0x32, 0x02, 0xAB, 0xCD}},
        {"all zero", av1, {0, 0, 0, 0}, -1, 2, false, {0, 0, 0, 0}},
        {"all zero by the demuxer's hint", av1, {1, 2, 3}, 1, 2, false, {1, 2, 3}},
        {"AV1 chain broken after a frame: truncated", av1, av1Broken, -1, 3, true,
         {0x12, 0x00, 0x32, 0x02, 0xAB, 0xCD}},
        {"AV1 broken before any frame: not deliverable", av1, {0x12, 0x00, 0xFF, 0x01}, -1, 3, false,
         {0x12, 0x00, 0xFF, 0x01}},
        {"NAL chain broken after a slice: truncated", lengthPrefixed, nalBroken, -1, 3, true,
         {0, 0, 0, 3, 0x65, 0x88, 0x80}},
        {"unknown framing is not checked", {}, {0xFF, 0xFF}, -1, 0, true, {0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Harness h(qx::RepairCodec::other, c.layout);
        auto pkt = packetOf(c.packet);
        const auto out = h.repair.process(*pkt, 0, false, c.allZero);
        EXPECT_FALSE(out.dropped) << c.name;
        EXPECT_EQ(out.structure.structure, c.structure) << c.name;
        EXPECT_EQ(out.structure.deliverable, c.deliverable) << c.name;
        // The cut reports success even when there is nothing to remove. Packets that are not
        // deliverable keep their bytes; it is the flag that holds them back, not the cut.
        EXPECT_TRUE(qx::cutPacketToVerdict(*pkt, out.structure)) << c.name;
        EXPECT_EQ(bytesOf(*pkt), c.delivered) << c.name;
    }
}

// The verdict is written by hand to test the cut alone. Bytes from keepLength up to but not
// including cutEnd go, here the two 9s at 3 and 4, and the tail 4, 5 moves down, giving 7 - 2 = 5
// bytes.
TEST(PacketRepairTest, ACutEndRemovesTheDamagedStretchOnly) {
    auto pkt = packetOf({1, 2, 3, 9, 9, 4, 5});
    PacketStructureVerdict v;
    v.structure = PacketStructureVerdict::kNotClosed;
    v.keepLength = 3;
    v.cutEnd = 5;
    EXPECT_TRUE(qx::cutPacketToVerdict(*pkt, v));
    EXPECT_EQ(bytesOf(*pkt), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// An MPEG-2 sequence header whose start-code prefix lost one byte, then a
// sequence extension and a picture; the repair is counted once and logged.
TEST(PacketRepairTest, AStartCodeByteIsRepairedOutsideTheDryRunOnly) {
    // The prefix should read 00 00 01; its second byte is 0x40 instead. The byte is altered, not
    // missing, so the repair is a write at index 1 and the packet keeps its length. The later
    // start codes are whole.
    const std::vector<std::uint8_t> damaged = {0x00, 0x40, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x00,
                                               0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00,
                                               0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8,
                                               0x00, 0x00, 0x01, 0x01, 0x22, 0x33};
    const qx::BitstreamLayout mpeg2{2, 4, false, 1};
    for (const bool dryRun : {false, true}) {
        Harness h(qx::RepairCodec::other, mpeg2, dryRun);
        auto pkt = packetOf(damaged);
        const auto out = h.repair.process(*pkt, 0, true, -1);
        EXPECT_EQ(pkt->data[1], dryRun ? 0x40 : 0x00) << dryRun;
        EXPECT_EQ(h.repair.counters().startCodePrefixFixes, dryRun ? 0 : 1);
        // The verdict is taken after the repair, so a repaired packet counts as intact. The dry
        // run still judges the structure but leaves the byte alone, and so reports the chain as
        // not closed.
        EXPECT_EQ(out.structure.structure, dryRun ? PacketStructureVerdict::kNotClosed : PacketStructureVerdict::kIntact);
        EXPECT_EQ(h.lines.size(), dryRun ? 0u : 1u);
    }
}

// A codec without checks of its own, such as H.264 here, maps to other rather than failing.
TEST(PacketRepairTest, CodecsAreKnownByTheirEnumerationNames) {
    EXPECT_EQ(qx::repairCodecFor(AV_CODEC_ID_PRORES), qx::RepairCodec::prores);
    EXPECT_EQ(qx::repairCodecFor(AV_CODEC_ID_MJPEG), qx::RepairCodec::mjpeg);
    EXPECT_EQ(qx::repairCodecFor(AV_CODEC_ID_VP8), qx::RepairCodec::vp8);
    EXPECT_EQ(qx::repairCodecFor(AV_CODEC_ID_VP9), qx::RepairCodec::vp9);
    EXPECT_EQ(qx::repairCodecFor(AV_CODEC_ID_AV1), qx::RepairCodec::av1);
    EXPECT_EQ(qx::repairCodecFor(AV_CODEC_ID_H264), qx::RepairCodec::other);
}

// The key packets of a fixture's video stream.
std::vector<std::vector<std::uint8_t>> keyPackets(const char* fixture) {
    std::vector<std::vector<std::uint8_t>> out;
    AVFormatContext* ctx = nullptr;
    // On failure avformat_open_input frees the context itself, so returning here leaks nothing.
    // The empty result is what firstAv1Key tests for.
    if (avformat_open_input(&ctx, brimlo::testing::fixturePath(fixture).string().c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(ctx, pkt) >= 0) {
        // The bytes are copied because the unref below releases the packet's buffer. Stream 0 is
        // taken to be the video stream, so a fixture with another order would not work here.
        if (pkt->stream_index == 0 && (pkt->flags & AV_PKT_FLAG_KEY)) out.emplace_back(pkt->data, pkt->data + pkt->size);
        // Runs for skipped packets as well; each successful read hands over a reference that must
        // be given back before the next one.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// The header is kept as an offset and a length into packet, not as a pointer, so the struct can be
// returned and copied without the span going stale.
struct Av1Key {
    std::vector<std::uint8_t> packet;
    qxresil::Av1ObuSpan header;
    std::vector<std::uint8_t> headerBytes() const {
        return {packet.begin() + static_cast<std::ptrdiff_t>(header.offset),
                packet.begin() + static_cast<std::ptrdiff_t>(header.offset + header.length)};
    }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the fixture
// yields nothing the packet stays empty, so callers must assert that it is not before using the
// header.
Av1Key firstAv1Key() {
    Av1Key k;
    const auto keys = keyPackets("av1.ivf");
    EXPECT_EQ(keys.size(), 2u);
    if (keys.empty()) return k;
    k.packet = keys[0];
    const auto span = qxresil::findAv1SequenceHeader(k.packet.data(), k.packet.size());
    EXPECT_TRUE(span);
    if (span) k.header = *span;
    return k;
}

TEST(PacketRepairAv1Test, TheSequenceHeaderTestAndTheTrialDecode) {
    const Av1Key key = firstAv1Key();
    ASSERT_FALSE(key.packet.empty());
    const auto bytes = key.headerBytes();
    const auto info = qxresil::parseAv1SequenceHeader(bytes.data(), bytes.size());
    EXPECT_TRUE(info.intact);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    auto profile7 = bytes;
    // Bytes 0 and 1 are the OBU header and its size; byte 2 starts the payload, whose top three
    // bits are the profile. Setting them all gives 7, while AV1 defines only 0 to 2.
    profile7[2] |= 0xE0;
    EXPECT_FALSE(qxresil::parseAv1SequenceHeader(profile7.data(), profile7.size()).intact);
    // Two bytes hold the OBU header and size but no payload, so a header cut short is not intact
    // either.
    EXPECT_FALSE(qxresil::parseAv1SequenceHeader(bytes.data(), 2).intact);
    EXPECT_EQ(qxresil::av1TrialDecode(key.packet.data(), key.packet.size()), qxresil::Av1TrialResult::decoded);
    // Having no input is kept apart from a failed decode, so that a trial that could not run is
    // not taken as evidence against a header.
    EXPECT_EQ(qxresil::av1TrialDecode(nullptr, 0), qxresil::Av1TrialResult::couldNotRun);
    // The frame data cut away: the frame OBU claims more than there is.
    std::vector<std::uint8_t> cut(key.packet.begin(), key.packet.begin() + static_cast<std::ptrdiff_t>(key.packet.size() / 2));
    EXPECT_EQ(qxresil::av1TrialDecode(cut.data(), cut.size()), qxresil::Av1TrialResult::failed);
}

// A key packet whose sequence header is intact but states another frame
// size: the trial decides. Here the trial decodes only what carries the
// accepted header, so the in-band one is replaced; the same bytes again are
// replaced from the memo without a trial; a header the trial decodes as it
// is becomes the accepted one (a legal switch).
TEST(PacketRepairAv1Test, AnotherFrameSizeIsJudgedByTrialsAndRemembered) {
    const Av1Key key = firstAv1Key();
    ASSERT_FALSE(key.packet.empty());
    const auto accepted = key.headerBytes();
    // A flipped bit that leaves the header intact with another frame size.
    std::vector<std::uint8_t> other;
    // The search starts at byte 2 to leave the OBU header and size alone, and flips one bit at a
    // time from a fresh copy. Both loops stop at the first header that still parses as intact but
    // states a size other than 320x240.
    for (std::size_t i = 2; i < accepted.size() && other.empty(); ++i)
        for (int b = 0; b < 8 && other.empty(); ++b) {
            auto flipped = accepted;
            flipped[i] ^= static_cast<std::uint8_t>(1u << b);
            const auto info = qxresil::parseAv1SequenceHeader(flipped.data(), flipped.size());
            if (info.intact && (info.width != 320 || info.height != 240)) other = flipped;
        }
    ASSERT_FALSE(other.empty());
    // Overwrites the header in place, so the replacement must have the same length; a flipped bit
    // guarantees that.
    auto withHeader = [&](const std::vector<std::uint8_t>& header) {
        auto bytes = key.packet;
        std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(key.header.offset));
        return bytes;
    };

    Harness h;
    PacketRepair::Setup setup{qx::RepairCodec::av1, {3, 4, false, 0}, false, accepted, 320, 240};
    h.repair.resetForSession(setup, [&](const std::string& l) { h.lines.push_back(l); });
    int trials = 0;
    // The fake stands in for the decoder: success depends only on whether the accepted header sits
    // at its usual offset. That makes the in-band header fail and the replaced one succeed.
    h.repair.setAv1TrialForTesting([&](const std::uint8_t* d, std::size_t n) {
        ++trials;
        const bool carriesAccepted = std::equal(accepted.begin(), accepted.end(), d + key.header.offset);
        (void)n;
        return static_cast<std::uint8_t>(carriesAccepted ? qxresil::Av1TrialResult::decoded
                                                         : qxresil::Av1TrialResult::failed);
    });
    // The first round costs two trials, one with the packet's own header and one with the accepted
    // header. The second round has the same header bytes and finds the verdict in the memo, so
    // trials stays at 2 while av1SeqReplaced reaches 2.
    for (int round = 0; round < 2; ++round) {
        auto pkt = packetOf(withHeader(other));
        h.repair.process(*pkt, round * 1'000'000, true, -1);
        EXPECT_EQ(bytesOf(*pkt), key.packet) << round;
    }
    EXPECT_EQ(trials, 2) << "one packet judged by two trials, the second from the memo";
    // Counts judged packets, not decoder runs: one here, against two calls of the fake.
    EXPECT_EQ(h.repair.counters().av1SeqTrials, 1);
    EXPECT_EQ(h.repair.counters().av1SeqReplaced, 2);
    ASSERT_EQ(h.repair.av1Memo().size(), 1u);
    EXPECT_EQ(h.repair.av1Memo()[0].verdict, PacketRepair::kAv1Replace);

    // Another size that decodes as it is: a legal switch, accepted from then on.
    Harness fresh;
    fresh.repair.resetForSession(setup, nullptr);
    // Every trial succeeds here, with either header. The packet must still keep its own, since a
    // header that decodes as it stands takes precedence over a replacement.
    fresh.repair.setAv1TrialForTesting([&](const std::uint8_t*, std::size_t) {
        return static_cast<std::uint8_t>(qxresil::Av1TrialResult::decoded);
    });
    auto pkt = packetOf(withHeader(other));
    fresh.repair.process(*pkt, 0, true, -1);
    EXPECT_EQ(bytesOf(*pkt), withHeader(other));
    // The candidate moves to the new header, so later packets are compared with the new size and
    // not with the 320x240 from the setup.
    EXPECT_EQ(fresh.repair.av1Candidate(), other);
    EXPECT_EQ(fresh.repair.counters().av1SeqReplaced, 0);
}

TEST(PacketRepairAv1Test, ADamagedHeaderIsReplacedOutsideTheDryRunOnlyAndNeverWithoutACandidate) {
    const Av1Key key = firstAv1Key();
    ASSERT_FALSE(key.packet.empty());
    const auto accepted = key.headerBytes();
    auto damaged = key.packet;
    damaged[key.header.offset + 2] |= 0xE0;  // profile 7
    struct Case {
        const char* name;
        bool dryRun;
        bool withCandidate;
        bool replaced;
    };
    // The dry run has a candidate but must not write, and the last case may write but has nothing
    // to put in place of the header. Both must leave the damaged bytes as they are.
    for (const Case& c : {Case{"repaired", false, true, true}, Case{"dry run", true, true, false},
                          Case{"no candidate", false, false, false}}) {
        Harness h;
        h.repair.resetForSession({qx::RepairCodec::av1, {3, 4, false, 0}, c.dryRun,
                                  c.withCandidate ? accepted : std::vector<std::uint8_t>{}, 320, 240},
                                 [&](const std::string& l) { h.lines.push_back(l); });
        // Profile 7 already fails the parse, so the replacement needs no decoder. The fake fails
        // the test if it is called at all; its return value only satisfies the signature.
        h.repair.setAv1TrialForTesting([](const std::uint8_t*, std::size_t) -> std::uint8_t {
            ADD_FAILURE() << "a header that is not intact needs no trial";
            return 0;
        });
        auto pkt = packetOf(damaged);
        h.repair.process(*pkt, 0, true, -1);
        EXPECT_EQ(bytesOf(*pkt), c.replaced ? key.packet : damaged) << c.name;
        // Checked before the second packet goes in, because that one is replaced too and would
        // raise the count to 2.
        EXPECT_EQ(h.repair.counters().av1SeqReplaced, c.replaced ? 1 : 0) << c.name;
        // The damaged header cost the packet its key flag at the demuxer: it is looked at all the same.
        auto unflagged = packetOf(damaged);
        // The third argument is the key flag. Passing false must not skip the header check, or the
        // very packets that need the repair would miss it.
        h.repair.process(*unflagged, 0, false, -1);
        EXPECT_EQ(bytesOf(*unflagged), c.replaced ? key.packet : damaged) << c.name;
    }
}

}  // namespace

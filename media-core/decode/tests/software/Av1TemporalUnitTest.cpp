// The AV1 packet analysis behind catch-up skipping, on temporal units built
// bit by bit: which packets may be cut short or not sent at all.
#include "io/Av1TemporalUnit.hpp"

#include <gtest/gtest.h>

#include <vector>

using qx::Av1PacketAction;
using qx::Av1SequenceHeader;
using qx::analyzeAv1TemporalUnit;

namespace {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
public:
    void put(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit_ == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= std::uint8_t(0x80 >> bit_);
            bit_ = (bit_ + 1) & 7;
        }
    }
    Bytes done(int extraBytes = 2) {
        for (int i = 0; i < extraBytes; ++i) bytes_.push_back(0x5A);  // the rest of the OBU, not parsed
        return bytes_;
    }

private:
    Bytes bytes_;
    int bit_ = 0;
};

constexpr int kOrderHintBits = 7;

Bytes sequenceHeader() {
    BitWriter w;
    w.put(0, 3);     // seq_profile
    w.put(0, 1);     // still_picture
    w.put(0, 1);     // reduced_still_picture_header
    w.put(0, 1);     // timing_info_present_flag
    w.put(0, 1);     // initial_display_delay_present_flag
    w.put(0, 5);     // operating_points_cnt_minus_1
    w.put(0, 12);    // operating_point_idc[0]
    w.put(8, 5);     // seq_level_idx[0]
    w.put(0, 1);     // seq_tier[0]
    w.put(10, 4);    // frame_width_bits_minus_1
    w.put(10, 4);    // frame_height_bits_minus_1
    w.put(1919, 11); // max_frame_width_minus_1
    w.put(1079, 11); // max_frame_height_minus_1
    w.put(0, 1);     // frame_id_numbers_present_flag
    w.put(0, 7);     // superblock size .. dual filter
    w.put(1, 1);     // enable_order_hint
    w.put(0, 2);     // enable_jnt_comp, enable_ref_frame_mvs
    w.put(1, 1);     // seq_choose_screen_content_tools
    w.put(1, 1);     // seq_choose_integer_mv
    w.put(kOrderHintBits - 1, 3);
    return w.done();
}

enum FrameKind { KeyShown, Reference, NonReference };

Bytes frameHeader(FrameKind kind) {
    BitWriter w;
    w.put(0, 1);  // show_existing_frame
    const bool key = kind == KeyShown;
    w.put(key ? 0 : 1, 2);  // frame_type: key or inter
    w.put(1, 1);            // show_frame
    if (!key) w.put(0, 1);  // error_resilient_mode
    w.put(0, 1);            // disable_cdf_update
    w.put(0, 1);            // allow_screen_content_tools
    w.put(0, 1);            // frame_size_override_flag
    w.put(5, kOrderHintBits);
    if (!key) {
        w.put(0, 3);                             // primary_ref_frame
        w.put(kind == Reference ? 0x01 : 0, 8);  // refresh_frame_flags
    }
    return w.done(8);
}

Bytes obu(int type, const Bytes& payload) {
    Bytes out = {std::uint8_t((type << 3) | 0x02)};
    std::size_t n = payload.size();
    do {
        std::uint8_t b = n & 0x7F;
        n >>= 7;
        out.push_back(n ? (b | 0x80) : b);
    } while (n);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const Bytes kTd = obu(2, {});
Bytes seqObu() { return obu(1, sequenceHeader()); }
Bytes frameObu(FrameKind k) { return obu(6, frameHeader(k)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Av1SequenceHeader knownSequence() {
    Av1SequenceHeader seq;
    const Bytes s = seqObu();
    analyzeAv1TemporalUnit(s.data(), s.size(), &seq);
    return seq;
}

TEST(Av1TemporalUnit, SequenceHeaderIsRead) {
    const Av1SequenceHeader seq = knownSequence();
    EXPECT_TRUE(seq.usable);
    EXPECT_EQ(seq.orderHintBits, kOrderHintBits);
    EXPECT_EQ(seq.forceScreenContentTools, 2);
    EXPECT_EQ(seq.forceIntegerMv, 2);
    EXPECT_EQ(seq.operatingPointIdc, 0);
}

TEST(Av1TemporalUnit, DecisionsPerPacketLayout) {
    const Bytes ref = frameObu(Reference);
    const Bytes nonRef = frameObu(NonReference);
    const struct {
        const char* name;
        Bytes packet;
        Av1PacketAction action;
        std::size_t keepBytes;
        std::int64_t dropped;
    } cases[] = {
        {"key frame", cat({kTd, seqObu(), frameObu(KeyShown)}), Av1PacketAction::Keep, 0, 0},
        {"reference only", cat({kTd, ref}), Av1PacketAction::Keep, 0, 0},
        {"non-reference tail", cat({kTd, ref, nonRef}), Av1PacketAction::Cut, kTd.size() + ref.size(), 1},
        {"only non-reference", cat({kTd, nonRef, nonRef}), Av1PacketAction::Drop, 0, 2},
        {"metadata after the tail", cat({kTd, ref, nonRef, obu(5, {1, 2})}), Av1PacketAction::Keep, 0, 0},
        {"reference after non-reference", cat({kTd, nonRef, ref}), Av1PacketAction::Keep, 0, 0},
        // A sequence header is never dropped: the packet is cut after it.
        {"sequence header then non-reference", cat({kTd, seqObu(), nonRef}), Av1PacketAction::Cut,
         kTd.size() + seqObu().size(), 1},
        // A sequence header after the first non-reference frame: no cut.
        {"sequence header in the tail", cat({kTd, ref, nonRef, seqObu()}), Av1PacketAction::Keep, 0, 0},
        // Frame header plus tile group: the tile group follows its frame.
        {"frame header and tile group", cat({kTd, obu(3, frameHeader(NonReference)), obu(4, {9, 9, 9})}),
         Av1PacketAction::Drop, 0, 1},
    };
    for (const auto& c : cases) {
        Av1SequenceHeader seq = knownSequence();
        const auto a = analyzeAv1TemporalUnit(c.packet.data(), c.packet.size(), &seq);
        EXPECT_EQ(a.action, c.action) << c.name;
        EXPECT_EQ(a.keepBytes, c.keepBytes) << c.name;
        EXPECT_EQ(a.droppedFrames, c.dropped) << c.name;
    }
}

TEST(Av1TemporalUnit, AnythingNotUnderstoodKeepsThePacket) {
    const Bytes good = cat({kTd, frameObu(NonReference)});
    Bytes forbidden = good;
    forbidden[kTd.size()] |= 0x80;
    Bytes noSize = good;
    noSize[kTd.size()] &= ~0x02;
    Bytes longSize = good;
    longSize[kTd.size() + 1] = 0x7F;  // runs past the packet
    Bytes trailing = good;
    trailing.push_back(0);  // a byte that is not a whole OBU
    const Bytes tileList = cat({kTd, frameObu(NonReference), obu(8, {1})});
    Bytes manyObus;
    for (int i = 0; i <= qx::kAv1MaxObusPerPacket; ++i) manyObus = cat({manyObus, obu(15, {0})});
    manyObus = cat({manyObus, frameObu(NonReference)});
    for (const Bytes* p : std::vector<const Bytes*>{&forbidden, &noSize, &longSize, &trailing, &tileList, &manyObus}) {
        Av1SequenceHeader seq = knownSequence();
        EXPECT_EQ(analyzeAv1TemporalUnit(p->data(), p->size(), &seq).action, Av1PacketAction::Keep);
    }
    // Without a sequence header frame headers cannot be read.
    Av1SequenceHeader none;
    EXPECT_EQ(analyzeAv1TemporalUnit(good.data(), good.size(), &none).action, Av1PacketAction::Keep);
    // The shown key frame is reported for the decoder's self-check.
    Av1SequenceHeader seq;
    const Bytes key = cat({kTd, seqObu(), frameObu(KeyShown)});
    EXPECT_TRUE(analyzeAv1TemporalUnit(key.data(), key.size(), &seq).shownKeyFrame);
}

}  // namespace

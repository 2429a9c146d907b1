// The Motion JPEG, VP8 and VP9 packet checks over packets of Debian-encoded
// clips damaged by one bit or one length: each repair gives back the bytes
// the encoder wrote, and what is ambiguous or cut is left alone.
#include "repair/MotionJpegPacketRepair.hpp"
#include "repair/Vp8StartCodeRepair.hpp"
#include "repair/Vp9PacketRepair.hpp"
#include "repair/Vp9Superframe.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::PacketRepairKind;
using qx::PacketRepairRecord;
using Records = qx::PacketRepairRecords;

// The check is a template argument, so found<check> is an ordinary function that the constexpr
// names below can point to. The check appends to an empty list, so an empty result means it found
// nothing to repair.
template <auto check>
Records found(const Bytes& packet) {
    Records out;
    check(packet.data(), packet.size(), out);
    return out;
}
constexpr auto mjpeg = found<qxresil::checkMotionJpegPacket>;
constexpr auto vp8 = found<qxresil::checkVp8Packet>;
constexpr auto vp9 = found<qxresil::checkVp9Packet>;

// The video packets of a fixture, at most `limit`.
std::vector<Bytes> videoPackets(const char* fixture, int limit) {
    // Stays empty if the fixture can't be opened. Callers notice through a size assertion, an
    // emptiness check or at(0), which throws.
    std::vector<Bytes> packets;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, brimlo::testing::fixturePath(fixture).c_str(), nullptr, nullptr) < 0) return packets;
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    // The stream and limit conditions come before av_read_frame, so no packet is read once the
    // limit is reached. Without a video stream v is negative and the loop never starts.
    while (v >= 0 && static_cast<int>(packets.size()) < limit && av_read_frame(ctx, pkt) >= 0) {
        // The bytes are copied because the unref on the next line gives up the packet's own
        // buffer.
        if (pkt->stream_index == v) packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return packets;
}

// Takes the packet by value, so the caller's damaged copy stays as it was. Patches overwrite bytes
// in place and can't change the length; at() throws on an offset past the end, which fails the
// test.
Bytes applied(Bytes packet, const Records& records) {
    for (const PacketRepairRecord& r : records)
        for (const auto& patch : r.patches) packet.at(patch.offset) = patch.byte;
    return packet;
}

// The offset of the first segment with this marker in a JPEG packet.
std::size_t segmentAt(const Bytes& jpeg, std::uint8_t marker) {
    // The walk starts behind the two-byte start of image. A segment's length counts its own two
    // bytes but not the marker, so a length of 0x43 moves q on by 2 + 67 = 69. If the marker is
    // absent, the result is simply where the walk stopped.
    std::size_t q = 2;
    while (q + 4 <= jpeg.size() && jpeg[q] == 0xFF && jpeg[q + 1] != marker)
        q += 2 + (std::size_t{jpeg[q + 2]} << 8 | jpeg[q + 3]);
    return q;
}

TEST(MotionJpegPacketRepair, OneFlippedCountOrOneWrongLengthIsRepairedAndACutFrameIsLeft) {
    const std::vector<Bytes> packets = videoPackets("mjpeg_pcm.avi", 1);
    ASSERT_EQ(packets.size(), 1u);
    const Bytes& frame = packets[0];
    const std::size_t dht = segmentAt(frame, 0xC4);
    ASSERT_LT(dht, frame.size());
    // The encoder writes one quantisation table per segment: 67 bytes from the length field on.
    const std::size_t dqt = segmentAt(frame, 0xDB);
    // 67 is two length bytes, one byte for precision and table number, and 64 values. The rows
    // below rely on it: they write 0x45 as a length that is wrong by two.
    ASSERT_EQ((frame[dqt + 2] << 8) | frame[dqt + 3], 0x43);
    const struct Row {
        const char* name;
        // Both the input that gets damaged and the bytes the repair must give back.
        const Bytes& intact;
        std::function<void(Bytes&)> damage;
        bool repaired;
        PacketRepairKind kind;
    } rows[] = {
        {"the encoder's frame", frame, [](Bytes&) {}, false, {}},
        // The first table's count of 3-bit codes (5 in the standard DC table) with bit 1 set.
        {"a count with one bit flipped", frame, [&](Bytes& b) { b[dht + 4 + 3] ^= 0x02; }, true,
         PacketRepairKind::jpegHuffmanCounts},
        {"the same frame cut before its end of image", frame,
         [&](Bytes& b) {
             // Offset 4 skips the marker and length and lands on the table's class byte, so 4 + 3
             // is the count of 3-bit codes: 5 becomes 7, as in the row above. Only the cut
             // differs, so the cut alone must stop the repair.
             b[dht + 4 + 3] ^= 0x02;
             b.resize(b.size() - 40);
         },
         false, {}},
        {"a table segment whose length says 0x45 for one table", frame, [&](Bytes& b) { b[dqt + 3] = 0x45; }, true,
         PacketRepairKind::jpegSegmentLengths},
        {"the same with the scan cut before its end", frame,
         [&](Bytes& b) {
             b[dqt + 3] = 0x45;
             b.resize(b.size() - 40);
         },
         false, {}},
        {"a length that also lands on a marker", frame,
         [&](Bytes& b) {
             // With the right length, 0x43, the next marker stands at dqt + 2 + 0x43. Writing FF
             // FE two bytes later, over that segment's length field, makes the wrong length lead
             // to a marker too, so the check must leave the packet alone.
             b[dqt + 3] = 0x45;
             b[dqt + 2 + 0x45] = 0xFF;
             b[dqt + 2 + 0x45 + 1] = 0xFE;
         },
         false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes damaged = row.intact;
        row.damage(damaged);
        const auto records = mjpeg(damaged);
        if (!row.repaired) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // An assertion, not an expectation, because records[0] is read next.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, row.kind);
        EXPECT_EQ(records[0].count, 1u);
        EXPECT_EQ(applied(damaged, records), row.intact);
    }
}

TEST(MotionJpegPacketRepair, EveryCountBitOfTheTablesIsFoundOrLeftNeverMisplaced) {
    // Whatever single count bit is flipped, the check either gives back the
    // encoder's segment or finds nothing (a flip that leaves the tables valid,
    // or that another flip explains as well): never another segment.
    const Bytes frame = videoPackets("mjpeg_pcm.avi", 1).at(0);
    const std::size_t dht = segmentAt(frame, 0xC4);
    // The length field counts itself; taking off its two bytes leaves the tables alone, and t runs
    // over them from dht + 4.
    const std::size_t length = (std::size_t{frame[dht + 2]} << 8 | frame[dht + 3]) - 2;
    int repaired = 0;
    for (std::size_t t = 0; t < length;) {
        // The 16 counts add up to the number of symbol bytes behind them. They are read from the
        // undamaged frame, so the flips below can't upset the walk.
        std::size_t symbols = 0;
        for (int i = 1; i <= 16; ++i) symbols += frame[dht + 4 + t + i];
        for (int i = 1; i <= 16; ++i)
            for (int bit = 0; bit < 8; ++bit) {
                Bytes damaged = frame;
                damaged[dht + 4 + t + i] ^= static_cast<std::uint8_t>(1 << bit);
                const auto records = mjpeg(damaged);
                if (records.empty()) continue;
                EXPECT_EQ(applied(damaged, records), frame) << "table at " << t << " count " << i << " bit " << bit;
                ++repaired;
            }
        // One class byte and 16 counts, then the symbols: a table with 12 symbols moves t on by
        // 29.
        t += 17 + symbols;
    }
    // Without this the test would also pass if the check never found anything.
    EXPECT_GT(repaired, 0);
}

TEST(Vp8StartCodeRepair, OneWrongBitOfTheStartCodeIsSetRightTwoAreLeft) {
    const Bytes key = videoPackets("vp8_vorbis.webm", 1).at(0);
    ASSERT_GT(key.size(), 10u);
    // In a VP8 key frame the start code 9D 01 2A follows the three-byte frame tag, so the rows
    // replace bytes 3 to 5.
    ASSERT_EQ(key[3], 0x9D);
    const struct Row {
        const char* name;
        Bytes code;
        // Repaired rows are one bit away from 9D 01 2A. 9D 03 2B is two bits away, one in each of
        // two bytes, and the first row has nothing to repair.
        bool repaired;
    } rows[] = {
        {"9D 01 2A", {0x9D, 0x01, 0x2A}, false},
        {"9D 03 2A", {0x9D, 0x03, 0x2A}, true},
        {"9D 03 2B", {0x9D, 0x03, 0x2B}, false},
        {"1D 01 2A", {0x1D, 0x01, 0x2A}, true},
        {"9D 01 AA", {0x9D, 0x01, 0xAA}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes damaged = key;
        std::copy(row.code.begin(), row.code.end(), damaged.begin() + 3);
        const Records records = vp8(damaged);
        ASSERT_EQ(records.size(), row.repaired ? 1u : 0u);
        if (!row.repaired) continue;
        EXPECT_EQ(records[0].kind, PacketRepairKind::vp8StartCode);
        EXPECT_STREQ(records[0].field, "sync");
        EXPECT_EQ(applied(damaged, records), key);
    }
    // An inter frame is never looked at.
    Bytes inter = key;
    // Bit 0 of the frame tag is set for inter frames. The next line turns 01 into 03, the same
    // damage that is repaired in the key frame above, so only the frame type explains the empty
    // result.
    inter[0] |= 1;
    inter[4] ^= 0x02;
    EXPECT_TRUE(vp8(inter).empty());
}

TEST(Vp9PacketRepair, AKeyFrameMarkerOrSyncBitIsSetRightTwoFaultsAreLeft) {
    const Bytes key = videoPackets("vp9_opus.webm", 1).at(0);
    // A VP9 frame opens with the two bits 10. In this key frame the sync code 49 83 42 fills bytes
    // 1 to 3, which the rows flip.
    ASSERT_EQ(key[0] >> 6, 2);
    const struct Row {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* field;  // null: left alone
    } rows[] = {
        {"frame marker 11", [](Bytes& b) { b[0] ^= 0x40; }, "frame_marker"},
        {"frame marker 00", [](Bytes& b) { b[0] ^= 0x80; }, "frame_marker"},
        {"sync code 49 83 43", [](Bytes& b) { b[3] ^= 0x01; }, "sync"},
        {"sync code 09 83 42", [](Bytes& b) { b[1] ^= 0x40; }, "sync"},
        {"frame marker and sync code", [](Bytes& b) { b[0] ^= 0x40, b[2] ^= 0x10; }, nullptr},
        {"sync code two bits off", [](Bytes& b) { b[2] ^= 0x11; }, nullptr},
        {"frame marker 01", [](Bytes& b) { b[0] ^= 0xC0; }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes damaged = key;
        row.damage(damaged);
        const auto records = vp9(damaged);
        if (!row.field) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        // Marker and sync repairs share this kind; only the field tells them apart.
        EXPECT_EQ(records[0].kind, PacketRepairKind::vp9FrameMarker);
        EXPECT_STREQ(records[0].field, row.field);
        EXPECT_EQ(applied(damaged, records), key);
    }
    EXPECT_TRUE(vp9(key).empty());
}

TEST(Vp9PacketRepair, ASuperframeMarkerIsRestoredFromItsTwinAOneFrameIndexNever) {
    Bytes superframe;
    Bytes shown;  // a key frame on its own
    for (const Bytes& p : videoPackets("vp9_superframes.webm", 100)) {
        if (shown.empty()) shown = p;
        if (superframe.empty() && qxresil::vp9PacketFrames(p.data(), p.size()).size() >= 2) superframe = p;
    }
    ASSERT_FALSE(superframe.empty()) << "the two-pass clip has hidden frames in superframes";
    const std::uint8_t marker = superframe.back();
    // The index ends the packet and carries the same marker byte at both ends, so its length,
    // worked out from the last byte, leads back to the leading copy.
    const std::size_t index = superframe.size() - qxresil::vp9SuperframeIndexLength(marker);
    ASSERT_EQ(superframe[index], marker);
    EXPECT_TRUE(vp9(superframe).empty());

    // A single frame behind an index of its own: its marker lost a bit.
    Bytes single = shown;
    const std::uint8_t one = 0xD8;  // four bytes per size, one frame
    single.push_back(one);
    // Frame sizes are stored low byte first. With a marker on either side the index is 2 + 4 = 6
    // bytes long.
    for (int b = 0; b < 4; ++b) single.push_back(static_cast<std::uint8_t>(shown.size() >> (8 * b)));
    single.push_back(one);
    ASSERT_EQ(qxresil::vp9PacketFrames(single.data(), single.size()).size(), 1u);

    const struct Row {
        const char* name;
        const Bytes& intact;
        std::size_t at;
        // The bits to flip: 0x80, 0x40 and 0x20 hit the fixed 110, 0x08 the size width and 0x04
        // the frame count. The marker at the other end stays intact.
        std::uint8_t flip;
        const char* field;  // null: left alone
    } rows[] = {
        {"trailing marker 110 -> 010", superframe, superframe.size() - 1, 0x80, "end"},
        {"trailing marker 110 -> 100", superframe, superframe.size() - 1, 0x40, "end"},
        {"trailing marker 110 -> 111", superframe, superframe.size() - 1, 0x20, "end"},
        {"trailing marker with another frame count", superframe, superframe.size() - 1, 0x04, "end"},
        {"leading marker with another size width", superframe, index, 0x08, "start"},
        {"a one-frame index", single, single.size() - 1, 0x80, nullptr},
        {"a one-frame index, its leading marker", single, shown.size(), 0x01, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes damaged = row.intact;
        damaged[row.at] ^= row.flip;
        Records records = vp9(damaged);
        // Records of other kinds are dropped, so the rows judge the superframe marker alone.
        std::erase_if(records, [](const PacketRepairRecord& r) { return r.kind != PacketRepairKind::vp9SuperframeMarker; });
        if (!row.field) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_STREQ(records[0].field, row.field);
        ASSERT_EQ(records[0].patches.size(), 1u);
        EXPECT_EQ(records[0].patches[0].offset, row.at);
        EXPECT_EQ(applied(damaged, records), row.intact);
    }
}

}  // namespace

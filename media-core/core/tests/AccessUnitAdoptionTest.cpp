// The preparation's check of a stream's extradata against its first packet,
// and the analysis that replaces extradata that does not describe the packets:
// on the first packets of real H.264 and HEVC clips (parameter sets in band).
#include "core/policies/AccessUnitAdoption.hpp"
#include "io/ConfigRecordSuspicion.hpp"

#include "io/Mp4BoxParser.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using V = qx::ConfigRecordVerdict;

struct FirstPacket {
    int codecId = 0;
    Bytes extradata, packet;
};

// A file that cannot be opened, or that has no video packet, gives an empty packet, which the
// caller asserts against.
FirstPacket firstVideoPacket(const char* fixture) {
    FirstPacket f;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, brimlo::testing::fixturePath(fixture).c_str(), nullptr, nullptr) < 0) return f;
    // A negative index means no video stream was found; the loop condition then skips reading
    // altogether.
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (v >= 0 && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == v) {
            const AVCodecParameters* par = ctx->streams[v]->codecpar;
            f.codecId = par->codec_id;
            // Extradata and packet are copied into vectors because FFmpeg's own buffers are gone
            // once the packet is freed and the input is closed.
            f.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            f.packet.assign(pkt->data, pkt->data + pkt->size);
            break;
        }
        av_packet_unref(pkt);
    }
    // The break above leaves the loop with the packet still holding its data; av_packet_free drops
    // that reference as well as the packet.
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return f;
}

TEST(AccessUnitAdoption, ExtradataThatDoesNotFrameThePacketIsRebuiltFromIt) {
    // Each row spoils one field of a good record. In avcC the low two bits of byte 4 hold the
    // length size minus one, so setting them to 1 claims 2-byte lengths; byte 21 of hvcC works the
    // same way, and clearing its bits claims 1 byte. Byte 8 of avcC is the first set's NAL header,
    // and 0x68 has type 8, a picture set, where type 7 is expected. Byte 23 of hvcC holds the
    // first array's unit type, which the XOR changes.
    const struct Row {
        const char* name;
        const char* fixture;
        std::function<void(Bytes&)> damage;  // to the extradata
        qx::ConfigRecordVerdict verdict;
    } rows[] = {
        {"intact avcC", "carve_h264_inband.mp4", [](Bytes&) {}, V::sound},
        {"avcC saying 2-byte lengths", "carve_h264_inband.mp4", [](Bytes& e) { e[4] = (e[4] & 0xFC) | 1; },
         V::packetMismatch},
        {"avcC without its version byte", "carve_h264_inband.mp4", [](Bytes& e) { e[0] = 0x17; }, V::malformed},
        {"avcC cut short", "carve_h264_inband.mp4", [](Bytes& e) { e.resize(7); }, V::brokenLists},
        {"avcC whose sequence set is not one", "carve_h264_inband.mp4", [](Bytes& e) { e[8] = 0x68; },
         V::brokenLists},
        {"avcC without picture sets", "carve_h264_inband.mp4",
         [](Bytes& e) {
             // The first sequence set starts after 6 header bytes and a 2-byte big-endian length.
             // For a 25-byte set the sum is 6 + 2 + 25 = 33, the index of the picture set count,
             // provided the record holds one sequence set.
             const std::size_t pps = 6 + 2 + ((std::size_t{e[6]} << 8) | e[7]);
             e[pps] = 0;
             // The record ends right after the zeroed count, so no leftover picture set bytes
             // follow it.
             e.resize(pps + 1);
         },
         V::brokenLists},
        {"zeros without a start code", "carve_h264_inband.mp4", [](Bytes& e) { e = {0, 1, 0x67, 0x42}; },
         V::malformed},
        {"no extradata", "carve_h264_inband.mp4", [](Bytes& e) { e.clear(); }, V::sound},
        {"intact hvcC", "carve_hevc.mp4", [](Bytes&) {}, V::sound},
        {"hvcC saying 1-byte lengths", "carve_hevc.mp4", [](Bytes& e) { e[21] &= 0xFC; }, V::packetMismatch},
        {"hvcC whose first array holds another unit type", "carve_hevc.mp4", [](Bytes& e) { e[23] ^= 0x01; },
         V::brokenLists},
        {"Annex B parameter sets of a transport stream", "h264_aac.ts", [](Bytes&) {}, V::sound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FirstPacket f = firstVideoPacket(row.fixture);
        ASSERT_FALSE(f.packet.empty());
        row.damage(f.extradata);
        const int size = static_cast<int>(f.extradata.size());
        const bool hevc = f.codecId == AV_CODEC_ID_HEVC;
        EXPECT_EQ(qx::judgeConfigRecord(hevc, f.extradata.data(), f.extradata.size(), f.packet.data(), f.packet.size()),
                  row.verdict);
        // Rows judged sound end here; only a rejected record goes on to be rebuilt from the
        // packet.
        if (row.verdict == V::sound) continue;
        const qx::AccessUnitAdoption a =
            qx::analyseFirstAccessUnit(f.codecId, f.extradata.data(), size, f.packet.data(), f.packet.size());
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.layout.kind, 1);
        // The length size comes from the packet itself: the rows that claim 2-byte or 1-byte
        // lengths must also arrive at 4.
        EXPECT_EQ(a.layout.nalLengthSize, 4);
        EXPECT_GE(a.spsCount, 1);
        EXPECT_GE(a.ppsCount, 1);
        EXPECT_TRUE(hevc ? qx::hevcConfigRecordValid(a.configRecord.data(), a.configRecord.size())
                         : qx::avcConfigRecordValid(a.configRecord.data(), a.configRecord.size()));
        // The rebuilt record frames the packet.
        EXPECT_EQ(qx::judgeConfigRecord(hevc, a.configRecord.data(), a.configRecord.size(), f.packet.data(),
                                        f.packet.size()),
                  V::sound);
    }
    // Start-code data is never suspect, whatever the packet.
    const Bytes annexB = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68};
    // These bytes form no valid framing, so a sound verdict can only come from the extradata's
    // start codes.
    const Bytes noise = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(qx::judgeConfigRecord(false, annexB.data(), annexB.size(), noise.data(), noise.size()), V::sound);
    // A codec that is neither H.264 nor HEVC is refused, here with null extradata too.
    EXPECT_FALSE(qx::analyseFirstAccessUnit(AV_CODEC_ID_MPEG4, nullptr, 0, noise.data(), noise.size()).ok);
}

}  // namespace

// The open's configuration record check over the first packets of real H.264
// and HEVC clips with their records or samples rewritten: a suspect record is
// rebuilt from the packet's parameter sets into both parameter copies with
// the packet's framing; a dry run, Annex B data and a packet without
// parameter sets leave everything as it was.
#include "core/policies/BitstreamLayoutFromCodec.hpp"
#include "core/session/ConfigRecordCheck.hpp"
#include "core/session/OpenPreparation.hpp"

#include "TwoByteLengthSamples.hpp"
#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::ConfigRecordOutcome;

// A preparation record as the prelude leaves it: both parameter copies of the
// fixture's video stream, its layout and its first video packet.
qx::PreparedOpen preparedFrom(const char* fixture) {
    // Comes back without a packet when the clip cannot be opened or has no video, which the test
    // asserts against before damaging anything.
    qx::PreparedOpen p;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, brimlo::testing::fixturePath(fixture).c_str(), nullptr, nullptr) < 0) return p;
    const int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    qx::PacketPtr pkt(av_packet_alloc());
    while (v >= 0 && av_read_frame(ctx, pkt.get()) >= 0) {
        if (pkt->stream_index == v) {
            const AVCodecParameters* par = ctx->streams[v]->codecpar;
            // Two separate deep copies, so each damage below has to be applied to both, and the
            // check has to repair both.
            p.videoParCopy.reset(avcodec_parameters_alloc());
            p.thumbVideoPar.reset(avcodec_parameters_alloc());
            avcodec_parameters_copy(p.videoParCopy.get(), par);
            avcodec_parameters_copy(p.thumbVideoPar.get(), par);
            p.videoLayout = qx::bitstreamLayoutFor(par->codec_id, par->extradata,
                                                   static_cast<std::size_t>(par->extradata_size));
            // The rows rewrite the sample bytes in place, so the packet needs a buffer it does not
            // share.
            av_packet_make_writable(pkt.get());
            // The packet is moved away here, so the loop must end before it reaches the unref
            // below.
            p.preludeVideoPkts.push_back(std::move(pkt));
            break;
        }
        av_packet_unref(pkt.get());
    }
    // The parameter copies and the packet's own buffer outlive the closed input.
    avformat_close_input(&ctx);
    return p;
}

Bytes extradataOf(const AVCodecParameters* par) { return Bytes(par->extradata, par->extradata + par->extradata_size); }

TEST(ConfigRecordCheck, ASuspectRecordIsRebuiltFromTheFirstPacketUnlessDryRunOrUnrebuildable) {
    // Turns the packet's 4-byte length prefixes into 2-byte ones while the record still claims 4.
    // The result is copied over the old data and the packet's size is not touched, so the rewrite
    // has to keep the sample's length.
    const auto samplesOfTwoBytes = [](qx::PreparedOpen& p) {
        AVPacket* first = p.preludeVideoPkts.front().get();
        Bytes bytes(first->data, first->data + first->size);
        ASSERT_TRUE(coretest::rewriteToTwoByteLengths(bytes, 0, bytes.size()));
        std::copy(bytes.begin(), bytes.end(), first->data);
    };
    // The low two bits of the byte at `at` hold the length size minus one, and the mask keeps the
    // upper six. For a claimed size of 2, 0xFF becomes 0xFC | 1 = 0xFD. The field sits at byte 4
    // of an avcC and at byte 21 of an hvcC.
    const auto recordSaying = [](int lengthBytes, std::size_t at) {
        return [=](qx::PreparedOpen& p) {
            for (AVCodecParameters* par : {p.videoParCopy.get(), p.thumbVideoPar.get()})
                par->extradata[at] = static_cast<std::uint8_t>((par->extradata[at] & 0xFC) | (lengthBytes - 1));
        };
    };
    // Each row damages either the record or the samples. `lengthSize` shows which side won: after
    // a rebuild it follows the packet's real framing, otherwise it keeps what the layout said
    // before.
    const struct Row {
        const char* name;
        const char* fixture;
        std::function<void(qx::PreparedOpen&)> damage;
        bool dryRun;
        ConfigRecordOutcome outcome;
        int lengthSize;  // of the layout afterwards
    } rows[] = {
        {"avcC saying 4-byte lengths over 2-byte samples", "carve_h264_inband.mp4", samplesOfTwoBytes, false,
         ConfigRecordOutcome::rebuilt, 2},
        {"the same in a dry run", "carve_h264_inband.mp4", samplesOfTwoBytes, true, ConfigRecordOutcome::dryRun, 4},
        {"avcC saying 2-byte lengths over 4-byte samples", "carve_h264_inband.mp4", recordSaying(2, 4), false,
         ConfigRecordOutcome::rebuilt, 4},
        {"avcC cut inside its sequence set", "carve_h264_inband.mp4",
         [](qx::PreparedOpen& p) {
             // Only the size shrinks. Eight bytes of an avcC precede its first sequence set, so 12
             // leave just four bytes of that set.
             for (AVCodecParameters* par : {p.videoParCopy.get(), p.thumbVideoPar.get()}) par->extradata_size = 12;
         },
         false, ConfigRecordOutcome::rebuilt, 4},
        {"hvcC saying 1-byte lengths", "carve_hevc.mp4", recordSaying(1, 21), false, ConfigRecordOutcome::rebuilt, 4},
        {"an intact avcC", "carve_h264_inband.mp4", [](qx::PreparedOpen&) {}, false, ConfigRecordOutcome::sound, 4},
        {"Annex B parameter sets", "h264_aac.ts", [](qx::PreparedOpen&) {}, false, ConfigRecordOutcome::sound, 4},
        {"a lying avcC over a packet without parameter sets", "carve_h264.mp4", recordSaying(2, 4), false,
         ConfigRecordOutcome::notRebuildable, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qx::PreparedOpen p = preparedFrom(row.fixture);
        ASSERT_FALSE(p.preludeVideoPkts.empty());
        row.damage(p);
        // Taken after the damage, so "unchanged" below means that the damaged bytes were left as
        // they are, not that the fixture's record came back.
        const Bytes before = extradataOf(p.videoParCopy.get());
        const qx::BitstreamLayout layoutBefore = p.videoLayout;
        EXPECT_EQ(qx::checkConfigRecordAtOpen(p, row.dryRun, 0), row.outcome);
        const Bytes after = extradataOf(p.videoParCopy.get());
        // Whatever the outcome, the two copies must not drift apart, since both describe the same
        // stream.
        EXPECT_EQ(extradataOf(p.thumbVideoPar.get()), after);
        EXPECT_EQ(p.videoLayout.nalLengthSize, row.lengthSize);
        if (row.outcome != ConfigRecordOutcome::rebuilt) {
            EXPECT_EQ(after, before);
            EXPECT_EQ(p.videoLayout.kind, layoutBefore.kind);
            continue;
        }
        EXPECT_NE(after, before);
        // A rebuilt record means length-prefixed framing, for H.264 and HEVC alike.
        EXPECT_EQ(p.videoLayout.kind, 1);
        // The rebuilt record is no longer suspect.
        const AVPacket* first = p.preludeVideoPkts.front().get();
        EXPECT_EQ(qx::checkConfigRecordAtOpen(p, false, 0), ConfigRecordOutcome::sound);
        // Both avcC and hvcC records begin with version 1.
        EXPECT_EQ(after[0], 1);
        EXPECT_GT(first->size, 0);
    }
}

}  // namespace

// Dolby Vision dual-layer titles read through the demuxer: the enhancement
// layer's stream is paired with its base at open, and every base packet
// arrives carrying the enhancement packet of the same time, also after a seek.
#include "demux/Demuxer.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"

#include "ReadFixture.hpp"
#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/dovi_meta.h>
}

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using brimlo::testing::fixturePath;

struct JoinedRead {
    int base = 0, paired = 0, withoutRecord = 0, enhancementDelivered = 0;
    std::set<std::int64_t> generations;
    bool sameTimes = true;
};

// Reads up to `limit` packets; the enhancement stream is the first dependent one.
JoinedRead readJoined(qx::Demuxer& demuxer, int limit = 100000) {
    JoinedRead out;
    const AVFormatContext* ctx = demuxer.formatContext();
    const int S = demuxer.videoIndex();
    qxtest::PacketPtr pkt = qxtest::makePacket();
    for (int i = 0; i < limit && demuxer.readPacket(pkt.get()) == 1; ++i) {
        if (ctx->streams[pkt->stream_index]->disposition & AV_DISPOSITION_DEPENDENT) ++out.enhancementDelivered;
        if (pkt->stream_index != S) continue;
        ++out.base;
        const qx::DoviElAttachment* r = qx::doviElAttachmentOf(pkt->opaque_ref);
        if (!r) {
            ++out.withoutRecord;
            continue;
        }
        out.generations.insert(r->generation);
        if (!r->enhancement) continue;
        ++out.paired;
        const AVStream* el = ctx->streams[r->enhancement->stream_index];
        // The base packet's time is shifted to the timeline; the attached one keeps its own.
        const std::int64_t elUs = av_rescale_q(r->enhancement->pts, el->time_base, AVRational{1, 1000000});
        const std::int64_t baseUs =
            av_rescale_q(pkt->pts, ctx->streams[S]->time_base, AVRational{1, 1000000}) + demuxer.timelineOriginUs();
        if (elUs != baseUs) out.sameTimes = false;
        av_packet_unref(pkt.get());
    }
    return out;
}

std::string elConfigOf(const AVCodecParameters* par) {
    const AVPacketSideData* sd =
        av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_STRINGS_METADATA);
    AVDictionary* dict = nullptr;
    std::string value;
    if (sd && av_packet_unpack_dictionary(sd->data, sd->size, &dict) >= 0)
        if (const AVDictionaryEntry* e = av_dict_get(dict, qx::kDoviElConfigKey, nullptr, 0)) value = e->value;
    av_dict_free(&dict);
    return value;
}

class DoviJoinedRead : public ::testing::TestWithParam<const char*> {};

TEST_P(DoviJoinedRead, EachBasePacketCarriesItsEnhancementPacket) {
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(fixturePath(GetParam()).string(), false), 0);
    const AVFormatContext* ctx = demuxer.formatContext();
    ASSERT_EQ(ctx->nb_streams, 2u);
    const int S = demuxer.videoIndex();
    ASSERT_GE(S, 0);
    const int E = 1 - S;
    EXPECT_TRUE(ctx->streams[E]->disposition & AV_DISPOSITION_DEPENDENT);
    EXPECT_FALSE(ctx->streams[S]->disposition & AV_DISPOSITION_DEPENDENT);
    // The base parameters describe the pair: the enhancement layer's record
    // with the base layer present, and its hvcC.
    const AVDOVIDecoderConfigurationRecord* record = qx::doviConfigRecord(ctx->streams[S]->codecpar);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->dv_profile, 7);
    EXPECT_TRUE(record->bl_present_flag);
    EXPECT_TRUE(record->el_present_flag);
    const std::string config = elConfigOf(ctx->streams[S]->codecpar);
    EXPECT_EQ(config.size(), static_cast<std::size_t>(ctx->streams[E]->codecpar->extradata_size) * 2);

    const JoinedRead all = readJoined(demuxer);
    EXPECT_EQ(all.base, 50);
    EXPECT_EQ(all.paired, all.base);
    EXPECT_EQ(all.withoutRecord, 0);
    EXPECT_EQ(all.enhancementDelivered, 0);
    EXPECT_TRUE(all.sameTimes);
    EXPECT_EQ(all.generations.size(), 1u);

    // A seek empties the queues; the first packets after it pair again.
    ASSERT_GE(demuxer.seekToUs(1000000, false), 0);
    const JoinedRead after = readJoined(demuxer, 10);
    EXPECT_GT(after.base, 0);
    EXPECT_EQ(after.paired, after.base);
    EXPECT_TRUE(after.sameTimes);
}

INSTANTIATE_TEST_SUITE_P(Containers, DoviJoinedRead, ::testing::Values("dovi_p7_dual.mp4", "dovi_p7_dual.ts"));

TEST(DoviJoinedReadOff, LayersWithoutSignallingPlayApart) {
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(fixturePath("dovi_p7_layers.ts").string(), false), 0);
    const JoinedRead all = readJoined(demuxer);
    EXPECT_EQ(all.base, 50);
    EXPECT_EQ(all.withoutRecord, 50);
    EXPECT_EQ(qx::doviConfigRecord(demuxer.formatContext()->streams[demuxer.videoIndex()]->codecpar), nullptr);
}

}  // namespace

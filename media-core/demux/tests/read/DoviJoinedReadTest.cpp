// Dolby Vision dual-layer titles read through the demuxer: the enhancement
// layer's stream is paired with its base at open, and every base packet
// arrives carrying the enhancement packet of the same time, also after a seek.
#include "demux/Demuxer.hpp"
#include "io/DoviBaseLayerMatch.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"

#include "DoviEditedFixture.hpp"
#include "ReadFixture.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/Mp4Edit.hpp"
#include "brimlo/testing/TsForge.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/dovi_meta.h>
}

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using brimlo::testing::fixturePath;

namespace dovi = qxtest::dovi;
namespace mp4 = brimlo::testing::mp4;
namespace ts = brimlo::testing::ts;

struct JoinedRead {
    int base = 0, paired = 0, withoutRecord = 0, enhancementDelivered = 0;
    std::set<std::int64_t> generations;
    bool sameTimes = true;
    // Per base packet in delivery order: its record's generation (-1 none)
    // and whether it carries an enhancement packet.
    std::vector<std::pair<std::int64_t, bool>> records;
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
        out.records.emplace_back(r ? r->generation : -1, r && r->enhancement);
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
    const auto record = qx::doviConfigRecord(ctx->streams[S]->codecpar);
    ASSERT_TRUE(record);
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
    EXPECT_FALSE(qx::doviConfigRecord(demuxer.formatContext()->streams[demuxer.videoIndex()]->codecpar));
}

TEST(DoviJoinedReadPairing, TwoEnhancementTracksNamingOneBaseArePairedWithNeither) {
    // A third track over the enhancement track's samples, naming the same base.
    dovi::EditedOpen open("dovi_p7_dual.mp4", [](dovi::Bytes& f) { return mp4::duplicateTrack(f, 2, 3); });
    ASSERT_TRUE(open.ready());
    qx::Demuxer& demuxer = open.demuxer();
    ASSERT_EQ(demuxer.formatContext()->nb_streams, 3u);
    ASSERT_EQ(demuxer.videoIndex(), 0);
    for (const int e : {1, 2}) {
        EXPECT_TRUE(open.stream(e)->disposition & AV_DISPOSITION_DEPENDENT) << e;
        EXPECT_EQ(qx::findDoviBaseLayerStream(demuxer.formatContext(), static_cast<unsigned>(e)), 0) << e;
    }
    // The base keeps its own record (no enhancement layer present) and gets no hvcC.
    const auto record = qx::doviConfigRecord(open.stream(0)->codecpar);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->el_present_flag);
    EXPECT_EQ(elConfigOf(open.stream(0)->codecpar), "");
    const JoinedRead all = readJoined(demuxer);
    EXPECT_EQ(all.base, 50);
    EXPECT_EQ(all.withoutRecord, 50);
}

TEST(DoviJoinedReadPairing, ProgramMapAnnouncingTheEnhancementLaterStartsPairingInOrder) {
    // The first two program map copies lack the enhancement stream; the next
    // version adds it.
    dovi::EditedOpen open("dovi_p7_dual.ts",
                          dovi::editPmtCopies(
                              2, [](dovi::Bytes& s) { return ts::removeEsEntry(s, dovi::kEnhancementPid); },
                              dovi::newVersion(dovi::unchanged)));
    ASSERT_TRUE(open.ready());
    qx::Demuxer& demuxer = open.demuxer();
    ASSERT_EQ(demuxer.formatContext()->nb_streams, 1u);
    const JoinedRead all = readJoined(demuxer);
    ASSERT_EQ(demuxer.formatContext()->nb_streams, 2u);
    EXPECT_TRUE(open.stream(1)->disposition & AV_DISPOSITION_DEPENDENT);
    // Every base packet is delivered, in order, with a record: those read
    // before the announcement without an enhancement packet, those after it
    // under the next generation and, but for the access unit cut by the
    // announcement, with theirs.
    EXPECT_EQ(all.base, 50);
    EXPECT_EQ(all.withoutRecord, 0);
    EXPECT_EQ(all.enhancementDelivered, 0);
    EXPECT_TRUE(all.sameTimes);
    ASSERT_EQ(all.generations.size(), 2u);
    const std::int64_t later = *all.generations.rbegin();
    std::size_t firstLater = all.records.size();
    for (std::size_t i = 0; i < all.records.size(); ++i) {
        if (all.records[i].first == later && firstLater == all.records.size()) firstLater = i;
        if (i < firstLater) {
            EXPECT_FALSE(all.records[i].second) << i;
        } else {
            EXPECT_EQ(all.records[i].first, later) << i;
        }
    }
    EXPECT_GT(firstLater, 0u);
    EXPECT_GE(all.paired, static_cast<int>(all.records.size() - firstLater) - 1);
    EXPECT_GT(all.paired, 0);
}

// Where the next read starts after a seek when the enhancement packet of each
// access unit precedes its base packet in the file (the layers of
// dovi_p7_layers.ts with their roles swapped: PID 0x100 the enhancement layer
// of PID 0x101): the first base packet delivered is the keyframe at 1 s,
// carrying its enhancement packet.
TEST(DoviJoinedReadSeek, TransportStreamSeekStartsAtTheAccessUnitOfTheKeyframe) {
    const dovi::Bytes enhancementOf101{0x01, 0x00, 0x0E, 0x0E, 0x08, 0x0F, 0x00};
    const dovi::Bytes base{0x01, 0x00, 0x0E, 0x09, 0x60};
    const auto swapped = [&](dovi::Bytes& s) {
        return dovi::descriptor(dovi::kBasePid, enhancementOf101)(s) &&
               dovi::descriptor(dovi::kEnhancementPid, base)(s);
    };
    dovi::EditedOpen open("dovi_p7_layers.ts", dovi::editPmtCopies(dovi::kAllCopies, swapped, dovi::unchanged));
    ASSERT_TRUE(open.ready());
    qx::Demuxer& demuxer = open.demuxer();
    const AVFormatContext* ctx = demuxer.formatContext();
    const int S = demuxer.videoIndex();
    ASSERT_GE(S, 0);
    ASSERT_EQ(ctx->streams[S]->id, dovi::kEnhancementPid);
    const auto us = [&](const AVPacket* p) {
        return av_rescale_q(p->pts, ctx->streams[p->stream_index]->time_base, AVRational{1, 1000000});
    };
    const auto firstBase = [&](qxtest::PacketPtr& pkt) {
        for (int read = 0; read < 50 && demuxer.readPacket(pkt.get()) == 1; ++read) {
            if (pkt->stream_index == S) return true;
            av_packet_unref(pkt.get());
        }
        return false;
    };
    // Times from the start of the title (the first picture, a keyframe).
    qxtest::PacketPtr pkt = qxtest::makePacket();
    ASSERT_TRUE(firstBase(pkt));
    const std::int64_t startUs = us(pkt.get()) + demuxer.timelineOriginUs();

    struct Case {
        const char* name;
        std::int64_t targetUs;
        bool forward;
    };
    const Case cases[] = {
        {"on the keyframe", 1000000, false},
        // The time seek lands on the keyframe's own packet (its decode time),
        // after its enhancement packet.
        {"on the keyframe's decode time", 920000, false},
        {"inside its group of pictures", 1500000, false},
        {"forward to it", 600000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(demuxer.seekToUs(startUs - demuxer.timelineOriginUs() + c.targetUs, c.forward), 0);
        av_packet_unref(pkt.get());
        ASSERT_TRUE(firstBase(pkt));
        EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY);
        EXPECT_EQ(us(pkt.get()) + demuxer.timelineOriginUs(), startUs + 1000000);
        const qx::DoviElAttachment* r = qx::doviElAttachmentOf(pkt->opaque_ref);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->enhancement, nullptr);
        EXPECT_EQ(us(r->enhancement), startUs + 1000000);
    }
}

}  // namespace

// The base-layer match of a Dolby Vision enhancement stream, the record that
// carries an enhancement packet on its base packet, and the enhancement
// configuration stored on the base stream.
#include "io/DoviBaseLayerMatch.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"

#include "brimlo/testing/DoviRecords.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using brimlo::testing::DoviConfig;

// Freeing the context also frees its streams, their codec parameters and its programs, so stream
// pointers taken from it must not outlive it.
struct FormatFree {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatFree>;

// av_packet_free clears the pointer it is given, which here is only the parameter's copy. It also
// drops the packet's reference to opaque_ref, on which the sharing test relies.
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// The two configurations differ only in the last value, which is true for the stream that holds a
// base layer.
const DoviConfig kBase{AV_CODEC_ID_HEVC, 7, 6, true, true, 0, true};
const DoviConfig kEnhancement{AV_CODEC_ID_HEVC, 7, 6, true, true, 0, false};

// Appends an HEVC video stream that the context owns. `id` is the container's stream id, not the
// index: the first stream added has index 0 whatever its id. A null `config` leaves the stream
// without a record.
AVStream* addStream(AVFormatContext* ctx, int id, const DoviConfig* config) {
    AVStream* st = avformat_new_stream(ctx, nullptr);
    st->id = id;
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_HEVC;
    if (config) brimlo::testing::setDoviRecord(st->codecpar, *config);
    return st;
}

// Stream 0: base (id 256); stream 1: enhancement naming "256".
FormatPtr dualLayer(const char* baseId) {
    FormatPtr ctx(avformat_alloc_context());
    addStream(ctx.get(), 256, &kBase);
    AVStream* el = addStream(ctx.get(), 257, &kEnhancement);
    // The dictionary copies the string. It names the base by container id, so "256" has to lead to
    // stream index 0.
    av_dict_set(&el->metadata, qx::kDoviBaseIdKey, baseId, 0);
    return ctx;
}

// Every case starts from a new pair of streams, applies at most one change and looks up the base
// for stream 1. The result is a stream index, or -1 when there is no acceptable base.
TEST(DoviBaseLayerMatch, NamedBaseAndItsRefusals) {
    // `baseId` is the text stored on the enhancement stream, and `expected` is an index, never an
    // id. 2147483648 is one more than the largest 32-bit int, so it must be refused rather than
    // wrap to a negative id.
    struct Case {
        const char* name;
        const char* baseId;
        std::function<void(AVFormatContext*)> change;
        int expected;
    } cases[] = {
        {"the named base", "256", nullptr, 0},
        {"trailing letters", "256abc", nullptr, -1},
        {"empty", "", nullptr, -1},
        {"negative", "-256", nullptr, -1},
        {"past INT_MAX", "2147483648", nullptr, -1},
        {"no such id", "300", nullptr, -1},
        {"two candidates", "256", [](AVFormatContext* c) { addStream(c, 256, &kBase); }, -1},
        {"a base without a record is accepted", "256",
         [](AVFormatContext* c) {
             // Only the base loses its record; the enhancement stream keeps its own, so there is
             // no base profile to compare.
             av_packet_side_data_remove(c->streams[0]->codecpar->coded_side_data,
                                        &c->streams[0]->codecpar->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF);
         },
         0},
        {"a base of another profile", "256",
         [](AVFormatContext* c) {
             // The base becomes profile 8 while the enhancement stream stays at 7.
             brimlo::testing::setDoviRecord(c->streams[0]->codecpar, {AV_CODEC_ID_HEVC, 8, 1, false, true, 0, true});
         },
         -1},
        {"a dependent base", "256",
         [](AVFormatContext* c) { c->streams[0]->disposition |= AV_DISPOSITION_DEPENDENT; }, -1},
        {"a cover picture", "256",
         [](AVFormatContext* c) { c->streams[0]->disposition |= AV_DISPOSITION_ATTACHED_PIC; }, -1},
        {"an enhancement stream with a base layer", "256",
         [](AVFormatContext* c) { brimlo::testing::setDoviRecord(c->streams[1]->codecpar, kBase); }, -1},
        {"a single-layer profile", "256",
         [](AVFormatContext* c) {
             // Here the enhancement stream changes, to profile 8 with the enhancement flag set and
             // no base layer; the flag alone does not make it a match.
             brimlo::testing::setDoviRecord(c->streams[1]->codecpar, {AV_CODEC_ID_HEVC, 8, 1, true, true, 0, false});
         },
         -1},
        {"profile 3 skips the profile checks", "256",
         [](AVFormatContext* c) {
             // Both streams move to profile 3. Compression 1 is refused for this profile by the
             // support check, yet the pair still matches, so a match does not mean that the
             // configuration plays.
             brimlo::testing::setDoviRecord(c->streams[0]->codecpar, {AV_CODEC_ID_HEVC, 3, 0, true, true, 1, true});
             brimlo::testing::setDoviRecord(c->streams[1]->codecpar, {AV_CODEC_ID_HEVC, 3, 0, false, false, 1, false});
         },
         0},
        {"a common program", "256",
         [](AVFormatContext* c) {
             // Streams are added by program id, hence p->id, and both indexes land in the same
             // program.
             AVProgram* p = av_new_program(c, 1);
             av_program_add_stream_index(c, p->id, 0);
             av_program_add_stream_index(c, p->id, 1);
         },
         0},
        {"a pair outside a common program", "256",
         [](AVFormatContext* c) {
             // Program 1 holds only the base and program 2 only the enhancement stream. The plain
             // pair has no programs at all and matches, so programs matter only once they exist.
             av_program_add_stream_index(c, av_new_program(c, 1)->id, 0);
             av_program_add_stream_index(c, av_new_program(c, 2)->id, 1);
         },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormatPtr ctx = dualLayer(c.baseId);
        // A nullptr entry becomes an empty std::function, and calling that would throw.
        if (c.change) c.change(ctx.get());
        EXPECT_EQ(qx::findDoviBaseLayerStream(ctx.get(), 1), c.expected);
    }
    FormatPtr ctx = dualLayer("256");
    EXPECT_EQ(qx::findDoviBaseLayerStream(ctx.get(), 0), -1);  // the base is no enhancement stream
    // With two streams, index 2 is the first one out of range.
    EXPECT_EQ(qx::findDoviBaseLayerStream(ctx.get(), 2), -1);
    EXPECT_EQ(qx::findDoviBaseLayerStream(nullptr, 0), -1);
}

// av_new_packet resets the packet's fields, so pts has to be set after it. The payload is left
// uninitialised; the tests depend only on its size.
PacketPtr packetOf(int size, std::int64_t pts) {
    PacketPtr p(av_packet_alloc());
    av_new_packet(p.get(), size);
    p->pts = pts;
    return p;
}

// The steps build on each other: one base packet goes from no record to an empty one, then to a
// full one that refuses further changes.
TEST(DoviElAttachment, RecordsOnBasePackets) {
    PacketPtr base = packetOf(100, 0);
    PacketPtr el = packetOf(40, 0);
    ASSERT_TRUE(qx::attachDoviElPacket(base.get(), nullptr, 0, 7));
    const qx::DoviElAttachment* empty = qx::doviElAttachmentOf(base->opaque_ref);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->enhancement, nullptr);
    EXPECT_EQ(empty->generation, 7);

    // An empty record is replaced; generation 0 keeps the old one.
    ASSERT_TRUE(qx::attachDoviElPacket(base.get(), el.get(), 4, 0));
    // Fetched again because the record was replaced; `empty` must not be used from here on.
    const qx::DoviElAttachment* full = qx::doviElAttachmentOf(base->opaque_ref);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(full->enhancement, nullptr);
    EXPECT_NE(full->enhancement, el.get());  // a clone
    EXPECT_EQ(full->enhancement->size, 40);
    EXPECT_EQ(full->lengthSize, 4);
    EXPECT_EQ(full->generation, 7);

    // A record holding an enhancement packet, or a foreign buffer, stays.
    EXPECT_FALSE(qx::attachDoviElPacket(base.get(), nullptr, 0, 9));
    // The same pointer shows that the refused call did not swap the record for another.
    EXPECT_EQ(qx::doviElAttachmentOf(base->opaque_ref), full);
    PacketPtr foreign = packetOf(10, 0);
    // A buffer that the attachment code did not create must be neither read as a record nor
    // overwritten.
    foreign->opaque_ref = av_buffer_allocz(32);
    EXPECT_EQ(qx::doviElAttachmentOf(foreign->opaque_ref), nullptr);
    EXPECT_FALSE(qx::attachDoviElPacket(foreign.get(), el.get(), 4, 1));
    EXPECT_FALSE(qx::attachDoviElPacket(nullptr, el.get(), 4, 1));

    // A copy of the packet shares the record, and the clone lives as long as it.
    PacketPtr copy(av_packet_clone(base.get()));
    // The original goes first, so the copy's reference is the only one left to keep the record
    // alive.
    base.reset();
    const qx::DoviElAttachment* shared = qx::doviElAttachmentOf(copy->opaque_ref);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->enhancement->size, 40);
}

// The cost counts payload and side data: 1000 bytes, then 1000 + 500. The lower bounds leave room
// for overhead, while the cap is compared exactly.
TEST(DoviElAttachment, PacketCostSaturates) {
    PacketPtr p = packetOf(1000, 0);
    EXPECT_GE(qx::doviPacketCost(p.get()), 1000u);
    av_packet_new_side_data(p.get(), AV_PKT_DATA_NEW_EXTRADATA, 500);
    EXPECT_GE(qx::doviPacketCost(p.get()), 1500u);
    // A negative size must give the cap and not a small or wrapped sum. The payload is still
    // released properly, since that goes through the packet's buffer and not its size.
    p->size = -1;
    EXPECT_EQ(qx::doviPacketCost(p.get()), qx::kDoviPacketCostCap);
    PacketPtr big = packetOf(1000, 0);
    av_packet_new_side_data(big.get(), AV_PKT_DATA_NEW_EXTRADATA, 16777216);
    EXPECT_EQ(qx::doviPacketCost(big.get()), qx::kDoviPacketCostCap);
}

// Copies the HEVC extradata out of the fixture, because closing the input frees the original. The
// result is empty if the file does not open or has no HEVC stream, so callers check the size
// first.
std::vector<std::uint8_t> encoderRecord() {
    const std::string path = brimlo::testing::fixturePath("hevc_aac.mp4").string();
    AVFormatContext* fmt = nullptr;
    std::vector<std::uint8_t> record;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return record;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_id == AV_CODEC_ID_HEVC) record.assign(par->extradata, par->extradata + par->extradata_size);
    }
    avformat_close_input(&fmt);
    return record;
}

// Returns a new dictionary that the caller frees, or nullptr if the parameters hold no strings
// metadata.
AVDictionary* stringsMetadata(const AVCodecParameters* par) {
    AVDictionary* dict = nullptr;
    const AVPacketSideData* sd =
        av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_STRINGS_METADATA);
    if (sd) av_packet_unpack_dictionary(sd->data, sd->size, &dict);
    return dict;
}

TEST(DoviElAttachment, EnhancementConfigurationOnTheBaseStream) {
    const std::vector<std::uint8_t> record = encoderRecord();
    // 23 bytes is the fixed part of the record, so a larger one has parameter set arrays as well.
    ASSERT_GT(record.size(), 23u);
    EXPECT_EQ(qx::doviHevcNalLengthSize(record.data(), record.size()), 4);
    brimlo::testing::CodecParametersPtr base = brimlo::testing::withDoviRecord(kBase);

    // An invalid record changes nothing.
    std::vector<std::uint8_t> broken(record.begin(), record.end() - 1);
    EXPECT_FALSE(qx::attachDoviElConfig(base.get(), broken.data(), broken.size()));
    EXPECT_EQ(av_packet_side_data_get(base->coded_side_data, base->nb_coded_side_data, AV_PKT_DATA_STRINGS_METADATA),
              nullptr);

    AVDictionary* other = nullptr;
    av_dict_set(&other, "other", "kept", 0);
    std::size_t size = 0;
    std::uint8_t* packed = av_packet_pack_dictionary(other, &size);
    av_dict_free(&other);
    // On success the side data takes ownership of `packed`, so it is not freed here. The entry
    // stands for metadata that was there before and must survive the attachment.
    av_packet_side_data_add(&base->coded_side_data, &base->nb_coded_side_data, AV_PKT_DATA_STRINGS_METADATA, packed,
                            size, 0);
    ASSERT_TRUE(qx::attachDoviElConfig(base.get(), record.data(), record.size()));
    ASSERT_TRUE(qx::attachDoviElConfig(base.get(), record.data(), record.size()));  // replaces, no second entry
    AVDictionary* dict = stringsMetadata(base.get());
    ASSERT_NE(dict, nullptr);
    // "other" plus the configuration key; a second copy of the configuration would make three.
    EXPECT_EQ(av_dict_count(dict), 2);
    EXPECT_STREQ(av_dict_get(dict, "other", nullptr, 0)->value, "kept");
    // Copied into a string because the value belongs to the dictionary freed on the next line.
    const std::string hex = av_dict_get(dict, qx::kDoviElConfigKey, nullptr, 0)->value;
    av_dict_free(&dict);
    // Each byte becomes two digits with its leading zero kept, so a first byte of 1 reads "01".
    ASSERT_EQ(hex.size(), record.size() * 2);
    EXPECT_EQ(hex.substr(0, 2), "01");
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace

// The stream table's rules over contexts built in memory: stream choice,
// timeline origin, stream descriptions, alternate video candidates, the codec
// signature and the MPEG-TS PCR identities.
#include "demux/DisplayMatrix.hpp"
#include "demux/ResumeDiscard.hpp"
#include "demux/StreamTable.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mastering_display_metadata.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A context with streams and programs, freed with everything in it.
class Context {
public:
    // The context is allocated bare, with no input opened, so the functions under test see just
    // what a test puts into it.
    Context() : ctx_(avformat_alloc_context()) {}
    // Frees the streams, programs, codec parameters, side data and metadata as well. A pointer
    // returned by add() or av_new_program() must therefore not outlive its Context.
    ~Context() { avformat_free_context(ctx_); }
    // A copy would hold the same raw pointer, and both destructors would free it.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Returns a borrowed pointer that stays owned by the context. Stream indexes follow the order
    // of the calls, from 0, and the indexes expected in the tests rely on that order.
    AVStream* add(AVMediaType type, AVCodecID codec, int disposition = 0) {
        AVStream* st = avformat_new_stream(ctx_, nullptr);
        st->codecpar->codec_type = type;
        st->codecpar->codec_id = codec;
        st->disposition = disposition;
        // One tick is 1/90000 s, so a start_time of 90000 set on the stream means one second.
        st->time_base = AVRational{1, 90000};
        return st;
    }
    AVFormatContext* get() const { return ctx_; }

private:
    AVFormatContext* ctx_;
};

// Codecs our FFmpeg build has no decoder for.
constexpr AVCodecID kNoVideoDecoder = AV_CODEC_ID_TARGA_Y216;
constexpr AVCodecID kNoAudioDecoder = AV_CODEC_ID_FFWAVESYNTH;

// One stream to build for a selection case. A null language leaves the stream without a language
// tag.
struct StreamSpec {
    AVMediaType type;
    AVCodecID codec;
    int disposition;
    const char* language;
};

// The position of an entry in streams becomes its stream index; excluded, video, audio and
// subtitle all refer to those indexes. An expected -1 means that no stream of that kind may be
// chosen.
struct SelectionCase {
    const char* name;
    std::vector<StreamSpec> streams;
    std::set<int> excluded;
    int video, audio, subtitle;
};

constexpr auto V = AVMEDIA_TYPE_VIDEO;
constexpr auto A = AVMEDIA_TYPE_AUDIO;
constexpr auto S = AVMEDIA_TYPE_SUBTITLE;
constexpr int DEF = AV_DISPOSITION_DEFAULT;

class SelectionTable : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTable, ChoosesTheDocumentedStreams) {
    // The rows with undecodable streams hold only while these two lookups fail. With a decoder for
    // the audio codec, DefaultWithoutDecoderLoses would no longer pit a decodable stream against
    // an undecodable default one, and its expected 0 would mean nothing. An assertion stops the
    // case here and names the cause.
    ASSERT_EQ(avcodec_find_decoder(kNoVideoDecoder), nullptr);
    ASSERT_EQ(avcodec_find_decoder(kNoAudioDecoder), nullptr);
    const SelectionCase& c = GetParam();
    Context ctx;
    for (const StreamSpec& s : c.streams) {
        AVStream* st = ctx.add(s.type, s.codec, s.disposition);
        if (s.language) av_dict_set(&st->metadata, "language", s.language, 0);
    }
    const qx::StreamChoice choice = qx::chooseStreams(ctx.get(), c.excluded);
    EXPECT_EQ(choice.video, c.video);
    EXPECT_EQ(choice.audio, c.audio);
    EXPECT_EQ(choice.subtitle, c.subtitle);
}

// For audio, having a decoder outranks the default flag, which outranks the lower index: a default
// stream at 1 without a decoder loses to a plain one at 0, but wins when neither decodes. Attached
// pictures and dependent video are passed over even with the default flag, and a picture is not
// taken even when it is all that remains. Bitmap subtitles are not chosen: in DefaultSubtitleWins
// streams 1 and 2 are both default, and 2 wins because 1 is a bitmap format.
const SelectionCase kSelectionCases[] = {
    {"Empty", {}, {}, -1, -1, -1},
    {"DefaultAudioWins", {{A, AV_CODEC_ID_AAC, 0, "eng"}, {A, AV_CODEC_ID_AAC, DEF, "fra"}}, {}, -1, 1, -1},
    {"DefaultWithoutDecoderLoses",
     {{A, AV_CODEC_ID_AAC, 0, nullptr}, {A, kNoAudioDecoder, DEF, nullptr}}, {}, -1, 0, -1},
    {"LanguageDoesNotChoose", {{A, AV_CODEC_ID_AC3, 0, "jpn"}, {A, AV_CODEC_ID_AAC, 0, "eng"}}, {}, -1, 0, -1},
    {"FirstDecodableWithoutDefaults", {{A, kNoAudioDecoder, 0, nullptr}, {A, AV_CODEC_ID_MP3, 0, nullptr}}, {}, -1, 1,
     -1},
    {"DefaultWhenNoneDecodes", {{A, kNoAudioDecoder, 0, nullptr}, {A, kNoAudioDecoder, DEF, nullptr}}, {}, -1, 1, -1},
    {"FirstWhenNoneDecodes", {{A, kNoAudioDecoder, 0, nullptr}, {A, kNoAudioDecoder, 0, nullptr}}, {}, -1, 0, -1},
    {"AttachedPictureSkipped",
     {{V, AV_CODEC_ID_MJPEG, AV_DISPOSITION_ATTACHED_PIC | DEF, nullptr}, {V, AV_CODEC_ID_H264, 0, nullptr}}, {}, 1,
     -1, -1},
    {"AttachedPictureOnlyRemaining",
     {{V, AV_CODEC_ID_MJPEG, AV_DISPOSITION_ATTACHED_PIC, nullptr}, {V, AV_CODEC_ID_H264, 0, nullptr}}, {1}, -1, -1,
     -1},
    {"DependentVideoSkipped",
     {{V, AV_CODEC_ID_HEVC, AV_DISPOSITION_DEPENDENT | DEF, nullptr}, {V, AV_CODEC_ID_HEVC, 0, nullptr}}, {}, 1, -1,
     -1},
    {"ExcludedVideoSkipped", {{V, AV_CODEC_ID_H264, DEF, nullptr}, {V, AV_CODEC_ID_HEVC, 0, nullptr}}, {0}, 1, -1, -1},
    {"VideoWithoutDecoderLast", {{V, kNoVideoDecoder, DEF, nullptr}, {V, AV_CODEC_ID_H264, 0, nullptr}}, {}, 1, -1,
     -1},
    {"OnlyTextSubtitlesChosen", {{S, AV_CODEC_ID_HDMV_PGS_SUBTITLE, DEF, nullptr}}, {}, -1, -1, -1},
    {"DefaultSubtitleWins",
     {{S, AV_CODEC_ID_SUBRIP, 0, "eng"}, {S, AV_CODEC_ID_DVB_SUBTITLE, DEF, nullptr}, {S, AV_CODEC_ID_ASS, DEF, "fra"}},
     {}, -1, -1, 2},
    {"ForcedAndHearingImpairedDoNotChoose",
     {{S, AV_CODEC_ID_SUBRIP, AV_DISPOSITION_HEARING_IMPAIRED, nullptr},
      {S, AV_CODEC_ID_WEBVTT, AV_DISPOSITION_FORCED, nullptr},
      {A, AV_CODEC_ID_AAC, AV_DISPOSITION_HEARING_IMPAIRED, nullptr},
      {A, AV_CODEC_ID_AAC, AV_DISPOSITION_VISUAL_IMPAIRED, nullptr}},
     {}, -1, 2, 0},
    {"MixedKinds",
     {{A, AV_CODEC_ID_AAC, 0, nullptr}, {V, AV_CODEC_ID_H264, 0, nullptr}, {S, AV_CODEC_ID_MOV_TEXT, 0, nullptr},
      {AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE, DEF, nullptr}},
     {}, 1, 0, 2},
};

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Selection, SelectionTable, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamSelection, StreamWithoutCodecParametersIsDescribedAndNeverChosen) {
    Context ctx;
    AVStream* broken = ctx.add(V, AV_CODEC_ID_H264, DEF);
    // Frees the parameters and sets codecpar to null, so every function called below meets a video
    // stream it cannot look into. The stream keeps index 0 and its default flag, which must not
    // win it the choice.
    avcodec_parameters_free(&broken->codecpar);
    ctx.add(V, AV_CODEC_ID_HEVC);
    ctx.add(A, AV_CODEC_ID_AAC);
    const qx::StreamChoice choice = qx::chooseStreams(ctx.get(), {});
    EXPECT_EQ(choice.video, 1);
    EXPECT_EQ(choice.audio, 2);
    const qx::StreamInfo info = qx::describeStream(broken, 0, false);
    // -1 is FFmpeg's unknown media type. The index is still filled in, so the entry can be matched
    // to its stream.
    EXPECT_EQ(info.codecType, -1);
    EXPECT_EQ(info.index, 0);
    EXPECT_EQ(qx::alternateVideoCandidates(ctx.get(), {}), std::vector<int>({1}));
    // The two intact streams still have to enter the hash; a result equal to the basis would mean
    // that the broken stream ended the walk before them.
    EXPECT_NE(qx::codecSignature(ctx.get()), qx::kStreamHashBasis);
}

TEST(TimelineOrigin, SmallestStreamStartWithoutContextStart) {
    Context ctx;
    AVStream* a = ctx.add(V, AV_CODEC_ID_H264);
    AVStream* b = ctx.add(A, AV_CODEC_ID_AAC);
    ctx.add(S, AV_CODEC_ID_SUBRIP);  // no start time: ignored
    // With no start time on the context, the origin has to come from the streams.
    ctx.get()->start_time = AV_NOPTS_VALUE;
    a->start_time = 126000;  // 1.4 s at 90 kHz
    b->start_time = 108000;  // 1.2 s
    // The earlier stream decides, whatever its index: 108000 ticks * 1000000 / 90000 = 1200000 us,
    // against 1400000 us for the video.
    const std::int64_t origin = qx::timelineOriginOf(ctx.get());
    EXPECT_EQ(origin, 1200000);
    // Starts are reported relative to the origin: 1400000 - 1200000 = 200000 us.
    EXPECT_EQ(qx::describeStream(a, origin, false).startUs, 200000);
    EXPECT_EQ(qx::describeStream(b, origin, false).startUs, 0);

    // A start time on the context, already in microseconds, takes precedence over those of the
    // streams.
    ctx.get()->start_time = 500000;
    EXPECT_EQ(qx::timelineOriginOf(ctx.get()), 500000);
}

// The origin is subtracted from stream times, so the "no value" marker, the lowest 64-bit integer,
// must not come through as the origin; zero leaves the times as they are.
TEST(TimelineOrigin, NoStartsGiveZero) {
    Context ctx;
    ctx.add(V, AV_CODEC_ID_H264)->start_time = AV_NOPTS_VALUE;
    ctx.get()->start_time = AV_NOPTS_VALUE;
    EXPECT_EQ(qx::timelineOriginOf(ctx.get()), 0);
}

// AV_PIX_FMT_NONE as format and 0 in rawBits or codedBits stand for "not known", which leaves the
// depth to the remaining sources.
struct DepthCase {
    AVCodecID codec;
    int profile;
    int format;
    int rawBits, codedBits;
    int depth;
};

TEST(StreamDescription, BitDepthSources) {
    const DepthCase cases[] = {
        {AV_CODEC_ID_H264, 110, AV_PIX_FMT_NONE, 0, 0, 10},      // High 10, nothing else known
        {AV_CODEC_ID_H264, 2158, AV_PIX_FMT_NONE, 0, 0, 10},     // High 10 Intra
        {AV_CODEC_ID_H264, 100, AV_PIX_FMT_NONE, 0, 0, 8},       // High
        {AV_CODEC_ID_HEVC, 2, AV_PIX_FMT_NONE, 0, 0, 10},        // Main 10
        {AV_CODEC_ID_HEVC, 1, AV_PIX_FMT_YUV420P10LE, 0, 0, 10}, // the pixel format decides
        {AV_CODEC_ID_H264, 110, AV_PIX_FMT_YUV420P, 0, 0, 8},    // the pixel format wins over the profile
        {AV_CODEC_ID_PRORES, 0, AV_PIX_FMT_NONE, 12, 0, 12},     // raw sample bits
        {AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_NONE, 0, 12, 12},      // coded sample bits
        {AV_CODEC_ID_MPEG4, 0, AV_PIX_FMT_NONE, 0, 24, 8},       // out of range: 8
    };
    for (const DepthCase& c : cases) {
        // A new context for each row keeps one row's parameters out of the next.
        Context ctx;
        AVStream* st = ctx.add(V, c.codec);
        st->codecpar->profile = c.profile;
        st->codecpar->format = c.format;
        st->codecpar->bits_per_raw_sample = c.rawBits;
        st->codecpar->bits_per_coded_sample = c.codedBits;
        EXPECT_EQ(qx::describeStream(st, 0, false).bitDepth, c.depth) << "codec " << c.codec << " profile " << c.profile;
    }
}

TEST(StreamDescription, VideoAudioAndSubtitleFields) {
    Context ctx;
    AVStream* v = ctx.add(V, AV_CODEC_ID_H264);
    v->codecpar->width = 1920;
    v->codecpar->height = 1080;
    v->codecpar->sample_aspect_ratio = AVRational{4, 3};
    // 0/0 is no usable rate, so the fps expected below must come from r_frame_rate: 30000 / 1001 =
    // 29.97.
    v->avg_frame_rate = AVRational{0, 0};
    v->r_frame_rate = AVRational{30000, 1001};
    v->codecpar->color_primaries = AVCOL_PRI_BT2020;
    // Row by row, the first two columns are 16.16 fixed point, where 65536 is 1.0, and the third
    // is 2.30, where 1 << 30 is 1.0. These values are a pure rotation by one quarter turn, without
    // mirroring.
    const std::int32_t matrix[9] = {0, -65536, 0, 65536, 0, 0, 0, 0, 1 << 30};
    // The new entry belongs to the codec parameters and is freed with them. Adding another entry
    // may move the array, so sd has to be filled before the next call and not used after it.
    AVPacketSideData* sd = av_packet_side_data_new(&v->codecpar->coded_side_data, &v->codecpar->nb_coded_side_data,
                                                   AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix, 0);
    std::memcpy(sd->data, matrix, sizeof matrix);
    AVContentLightMetadata light{1000, 400};
    sd = av_packet_side_data_new(&v->codecpar->coded_side_data, &v->codecpar->nb_coded_side_data,
                                 AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof light, 0);
    std::memcpy(sd->data, &light, sizeof light);
    const std::uint8_t dovi[9] = {1, 0, 8, 6, 1, 0, 1, 1, 0};
    sd = av_packet_side_data_new(&v->codecpar->coded_side_data, &v->codecpar->nb_coded_side_data,
                                 AV_PKT_DATA_DOVI_CONF, sizeof dovi, 0);
    std::memcpy(sd->data, dovi, sizeof dovi);

    AVStream* a = ctx.add(A, AV_CODEC_ID_AAC);
    // FFmpeg's default layout for six channels is the one described as "5.1" below.
    av_channel_layout_default(&a->codecpar->ch_layout, 6);
    av_dict_set(&a->metadata, "language", "ger", 0);
    av_dict_set(&a->metadata, "title", "Surround", 0);
    AVStream* s = ctx.add(S, AV_CODEC_ID_WEBVTT);

    const qx::StreamInfo vi = qx::describeStream(v, 0, false);
    EXPECT_EQ(vi.codecType, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(vi.width, 1920);
    EXPECT_EQ(vi.sarNum, 4);
    EXPECT_EQ(vi.sarDen, 3);
    EXPECT_NEAR(vi.fps, 29.97, 0.01);
    EXPECT_EQ(vi.colorPrimaries, AVCOL_PRI_BT2020);
    // 2 is FFmpeg's "unspecified" transfer, the value left in place because the test sets only the
    // primaries.
    EXPECT_EQ(vi.colorTransfer, 2);
    EXPECT_EQ(vi.quarterTurns, 1);
    EXPECT_EQ(vi.mirrored, 0);
    EXPECT_EQ(vi.maxCll, 1000u);
    EXPECT_EQ(vi.maxFall, 400u);
    EXPECT_TRUE(vi.hasDovi);
    EXPECT_EQ(vi.doviProfile, 8);
    EXPECT_EQ(vi.doviCompatId, 1);
    EXPECT_EQ(vi.decoderName, "h264");

    const qx::StreamInfo ai = qx::describeStream(a, 0, false);
    EXPECT_EQ(ai.channels, 6);
    EXPECT_EQ(ai.channelLayout, "5.1");
    EXPECT_EQ(ai.language, "ger");
    EXPECT_EQ(ai.title, "Surround");
    // An audio stream with no sample size recorded gets the same fallback of 8 as video, and no
    // frame rate.
    EXPECT_EQ(ai.bitDepth, 8);
    EXPECT_EQ(ai.fps, 0);

    EXPECT_TRUE(qx::describeStream(s, 0, false).textSubtitle);
}

// The refused group holds bitmap subtitle formats, a video codec and "no codec", so the check is a
// list of accepted formats and not merely a test for subtitles.
TEST(StreamDescription, TextSubtitleCodecs) {
    for (AVCodecID id : {AV_CODEC_ID_TEXT, AV_CODEC_ID_SSA, AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_SUBRIP,
                         AV_CODEC_ID_WEBVTT, AV_CODEC_ID_ASS})
        EXPECT_TRUE(qx::isTextSubtitleCodec(id)) << id;
    for (AVCodecID id : {AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE, AV_CODEC_ID_XSUB,
                         AV_CODEC_ID_HDMV_PGS_SUBTITLE, AV_CODEC_ID_H264, AV_CODEC_ID_NONE})
        EXPECT_FALSE(qx::isTextSubtitleCodec(id)) << id;
}

// The four terms of the matrix that rotate and mirror; turns counts quarter turns, from 0 to 3.
struct MatrixCase {
    std::int32_t a, b, c, d;
    bool ok;
    int turns, mirrored;
};

// A mirrored matrix is reported as a mirror plus quarter turns, so the vertical flip {65536, 0, 0,
// -65536} comes out as two turns and mirrored. The tolerance is relative to the main term: 65536 /
// 50 is about 1310, so 1000 passes and 2000 is refused. INT32_MIN has no positive counterpart in
// 32 bits, so magnitudes must be taken in a wider type.
TEST(DisplayMatrix, Classification) {
    const MatrixCase cases[] = {
        {65536, 0, 0, 65536, true, 0, 0},     {-65536, 0, 0, -65536, true, 2, 0}, {65536, 0, 0, -65536, true, 2, 1},
        {-65536, 0, 0, 65536, true, 0, 1},    {0, -65536, 65536, 0, true, 1, 0},  {0, 65536, -65536, 0, true, 3, 0},
        {0, -65536, -65536, 0, true, 1, 1},   {0, 65536, 65536, 0, true, 3, 1},
        {65536, 1000, 0, 65536, true, 0, 0},  // an off-axis term below 1/50 is tolerated
        {65536, 2000, 0, 65536, false, 0, 0}, // above it: refused
        {INT32_MIN, 0, 0, INT32_MIN, true, 2, 0},
        {0, 0, 0, 0, false, 0, 0},
    };
    for (const MatrixCase& c : cases) {
        // The terms go to elements 0, 1, 3 and 4; elements 2 and 5 to 7 stay zero.
        const std::int32_t m[9] = {c.a, c.b, 0, c.c, c.d, 0, 0, 0, 1 << 30};
        // 9 is no valid result, so the expected zeros show that the function writes both values,
        // even when it refuses the matrix.
        std::uint8_t out[2] = {9, 9};
        EXPECT_EQ(qx::classifyDisplayMatrix(m, out), c.ok) << c.a << " " << c.b << " " << c.c << " " << c.d;
        EXPECT_EQ(out[0], c.turns);
        EXPECT_EQ(out[1], c.mirrored);
    }
    std::uint8_t out[2] = {9, 9};
    // A null matrix is refused like an unusable one, with the output still reset.
    EXPECT_FALSE(qx::classifyDisplayMatrix(nullptr, out));
    EXPECT_EQ(out[0], 0);
}

TEST(AlternateVideo, CandidatesSkipPicturesDependentsExcludedAndUndecodable) {
    Context ctx;
    ctx.add(V, AV_CODEC_ID_H264);                                   // 0
    ctx.add(V, AV_CODEC_ID_MJPEG, AV_DISPOSITION_ATTACHED_PIC);     // 1
    ctx.add(A, AV_CODEC_ID_AAC);                                    // 2
    ctx.add(V, AV_CODEC_ID_HEVC);                                   // 3
    ctx.add(V, AV_CODEC_ID_HEVC);                                   // 4 excluded
    ctx.add(V, AV_CODEC_ID_MJPEG, AV_DISPOSITION_STILL_IMAGE);      // 5
    ctx.add(V, AV_CODEC_ID_MJPEG, AV_DISPOSITION_TIMED_THUMBNAILS); // 6
    ctx.add(V, kNoVideoDecoder);                                    // 7
    ctx.add(V, AV_CODEC_ID_HEVC, AV_DISPOSITION_DEPENDENT);         // 8
    // The result is in stream order and includes stream 0, the first usable video, so it is not
    // limited to streams after the first.
    EXPECT_EQ(qx::alternateVideoCandidates(ctx.get(), {4}), std::vector<int>({0, 3}));
}

TEST(CodecSignature, FollowsTypesAndCodecs) {
    Context a, b;
    // Without streams nothing is mixed in, and the starting value comes back unchanged.
    EXPECT_EQ(qx::codecSignature(a.get()), qx::kStreamHashBasis);
    a.add(V, AV_CODEC_ID_H264);
    b.add(V, AV_CODEC_ID_H264);
    // Separate contexts with equal contents must agree, so the signature cannot depend on
    // addresses.
    EXPECT_EQ(qx::codecSignature(a.get()), qx::codecSignature(b.get()));
    // Only the codec changes here; the media type stays video, so the codec itself must be part of
    // the signature.
    b.get()->streams[0]->codecpar->codec_id = AV_CODEC_ID_HEVC;
    EXPECT_NE(qx::codecSignature(a.get()), qx::codecSignature(b.get()));
}

TEST(TsPcrIdentities, FirstProgramListingAStreamWins) {
    Context ctx;
    ctx.add(V, AV_CODEC_ID_H264);
    ctx.add(A, AV_CODEC_ID_AAC);
    ctx.add(A, AV_CODEC_ID_AC3);
    // Programs belong to the context too. The calls below name them by program id, 1 or 2, and not
    // by position.
    AVProgram* p1 = av_new_program(ctx.get(), 1);
    p1->pcr_pid = 256;
    p1->pmt_pid = 4096;
    p1->pmt_version = 3;
    av_program_add_stream_index(ctx.get(), 1, 0);
    av_program_add_stream_index(ctx.get(), 1, 1);
    AVProgram* p2 = av_new_program(ctx.get(), 2);
    p2->pcr_pid = 512;
    p2->pmt_pid = 4097;
    p2->pmt_version = 0;
    // Stream 1 is now in both programs, which makes it the contested one.
    av_program_add_stream_index(ctx.get(), 2, 1);
    av_program_add_stream_index(ctx.get(), 2, 2);

    const std::vector<qx::TsPcrIdentity> ids = qx::tsPcrIdentitiesOf(ctx.get());
    // One identity per stream, not per listing: four listings give three entries. Stream 1 keeps
    // PCR PID 256 from the first program, while stream 2, listed only in the second, gets 512.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0].streamIndex, 0);
    EXPECT_EQ(ids[1].streamIndex, 1);
    EXPECT_EQ(ids[1].pcrPid, 256);
    EXPECT_EQ(ids[2].streamIndex, 2);
    EXPECT_EQ(ids[2].pcrPid, 512);
    EXPECT_EQ(ids[2].pmtPid, 4097);

    const std::uint64_t before = qx::tsProgramHash(ctx.get());
    // The same table must hash the same each time, or a comparison with a stored hash would report
    // changes that never happened.
    EXPECT_EQ(qx::tsProgramHash(ctx.get()), before);
    // A new PMT version alone must change the hash, with all PIDs and streams as they were.
    p2->pmt_version = 1;
    EXPECT_NE(qx::tsProgramHash(ctx.get()), before);
}

TEST(ResumeDiscardRecord, ArmedOnlyWhenConsistent) {
    // A default-constructed record must count as unarmed.
    EXPECT_FALSE(qx::resumeDiscardArmed(qx::ResumeDiscardRecord{}));
    // The reference record: pts and dts both 100, position 4000, size 512. Each refusal below
    // departs from it in one value.
    EXPECT_TRUE(qx::resumeDiscardArmed({100, 100, 4000, 512, 1}));
    EXPECT_FALSE(qx::resumeDiscardArmed({100, 90, 4000, 512, 1}));        // pts differs from dts
    EXPECT_FALSE(qx::resumeDiscardArmed({100, 100, -1, 512, 1}));         // position unknown
    EXPECT_FALSE(qx::resumeDiscardArmed({100, 100, 4000, 0, 1}));         // empty
    // The end is position plus size, and INT64_MAX - 10 + 512 would overflow, so the range has to
    // be checked without forming that sum.
    EXPECT_FALSE(qx::resumeDiscardArmed({100, 100, INT64_MAX - 10, 512, 1}));  // end not representable
    EXPECT_FALSE(qx::resumeDiscardArmed({100, 100, 4000, 512, -1}));
}

}  // namespace

// The access-unit analysis on real H.264 and HEVC access units of the
// fixture corpus (Annex B and length-prefixed, with and without in-band
// parameter sets), the records it builds checked by our FFmpeg's decoders,
// the choice among several framings, and malformed units.
#include "io/AccessUnitAnalysis.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/ParameterSetCensus.hpp"

#include "brimlo/testing/AmbiguousAccessUnit.hpp"
#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps these defaults when the fixture cannot be opened or has no video stream, so a missing file
// shows up in the tests as AV_CODEC_ID_NONE and empty bytes.
struct FirstVideoPacket {
    AVCodecID codec = AV_CODEC_ID_NONE;
    Bytes extradata;
    Bytes sample;
};

// The first packet of the file's video stream and the stream's extradata, as
// libavformat hands them over.
FirstVideoPacket readFirstVideoPacket(const std::string& fixture) {
    FirstVideoPacket out;
    const std::string path = brimlo::testing::fixturePath(fixture).string();
    AVFormatContext* fmt = nullptr;
    // avformat_open_input frees the context itself when it fails, so this early return has nothing
    // to close.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVCodecParameters* par = fmt->streams[index]->codecpar;
            out.codec = par->codec_id;
            // Copied out because the stream's parameters are freed with fmt at the end of this
            // function.
            if (par->extradata) out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                // Noted before av_packet_unref, which resets the packet's fields, stream_index
                // among them. The sample bytes are copied before it for the same reason: they may
                // be gone afterwards.
                const bool mine = pkt->stream_index == index;
                if (mine) out.sample.assign(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
                if (mine) break;
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&fmt);
    return out;
}

// The NAL units of an Annex B access unit, trailing zero bytes dropped.
std::vector<Bytes> annexBUnits(const Bytes& au) {
    std::vector<Bytes> units;
    std::size_t i = 0;
    // Matches the three-byte form only. A four-byte start code is found at its second byte, and
    // its first zero is left at the end of the unit before, where the trimming below removes it.
    auto startCodeAt = [&](std::size_t p) { return p + 3 <= au.size() && au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1; };
    while (i < au.size() && !startCodeAt(i)) ++i;
    while (i < au.size()) {
        const std::size_t begin = i + 3;
        std::size_t end = begin;
        while (end < au.size() && !startCodeAt(end)) ++end;
        // With 67 42 00 00 00 01 68, the next start code is found at index 3, so the unit first
        // spans 67 42 00 and is trimmed to 67 42. A NAL unit cannot itself end in a zero byte, so
        // nothing of its content is lost.
        std::size_t last = end;
        while (last > begin && au[last - 1] == 0) --last;
        // Two start codes in a row leave nothing between them, and no empty unit is recorded for
        // that.
        if (last > begin) units.emplace_back(au.begin() + static_cast<std::ptrdiff_t>(begin), au.begin() + static_cast<std::ptrdiff_t>(last));
        // end is the next start code or the end of the data, so each pass moves at least three
        // bytes on and the loop terminates.
        i = end;
    }
    return units;
}

// The NAL units of a length-prefixed sample.
std::vector<Bytes> lengthPrefixedUnits(const Bytes& sample, int lengthSize) {
    std::vector<Bytes> units;
    std::size_t pos = 0;
    while (pos + static_cast<std::size_t>(lengthSize) <= sample.size()) {
        std::size_t n = 0;
        // Lengths are big-endian: the bytes 00 00 01 02 give 258.
        for (int i = 0; i < lengthSize; ++i) n = (n << 8) | sample[pos++];
        // Compared with the bytes that remain, so a huge length cannot wrap a sum. A unit running
        // past the end stops the walk, and the units before it are still returned.
        if (n > sample.size() - pos) break;
        units.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(pos), sample.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    return units;
}

// The inverse of lengthPrefixedUnits. A size too large for the field loses its upper bits: 300
// bytes with a 1-byte length would be written as 44, so the caller must choose a length size that
// holds every unit.
Bytes lengthPrefixed(const std::vector<Bytes>& units, int lengthSize) {
    Bytes out;
    for (const Bytes& unit : units) {
        for (int i = lengthSize - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// The parameter sets of an avcC or hvcC record, in record order.
std::vector<Bytes> recordParameterSets(const Bytes& record, bool hevc) {
    std::vector<Bytes> units;
    // Reads a 16-bit big-endian size and the unit behind it, then moves the caller's position past
    // both, so repeated calls walk the sets in order. The bytes 00 07 give a 7-byte unit and move
    // the position by 9. The record has to be complete, since its own counts and sizes steer the
    // reads.
    auto take = [&](std::size_t& pos) {
        const std::size_t n = static_cast<std::size_t>(record[pos] << 8 | record[pos + 1]);
        units.emplace_back(record.begin() + static_cast<std::ptrdiff_t>(pos + 2), record.begin() + static_cast<std::ptrdiff_t>(pos + 2 + n));
        pos += 2 + n;
    };
    std::size_t pos = 0;
    if (!hevc) {
        // An avcC has five fixed bytes before the SPS count. That count shares its byte with three
        // reserved bits, hence the mask: 0xE1 gives 1. The PPS count after the SPS units takes a
        // whole byte.
        pos = 5;
        const int sps = record[pos++] & 0x1F;
        for (int i = 0; i < sps; ++i) take(pos);
        const int pps = record[pos++];
        for (int i = 0; i < pps; ++i) take(pos);
        return units;
    }
    // An hvcC has 22 fixed bytes, then the number of arrays. Each array has one byte of type, a
    // 16-bit unit count and its units, so the sets come out grouped by type.
    pos = 22;
    const int arrays = record[pos++];
    for (int a = 0; a < arrays; ++a) {
        ++pos;  // completeness and type
        const int count = record[pos] << 8 | record[pos + 1];
        pos += 2;
        for (int i = 0; i < count; ++i) take(pos);
    }
    return units;
}

// frame stays false and the size 0 whether the decoder is missing, refuses the record or yields no
// picture; callers see one kind of failure.
struct Decoded {
    bool frame = false;
    int width = 0, height = 0;
};

// Opens our FFmpeg's decoder with the record as extradata and decodes the sample.
Decoded decodeWith(AVCodecID codecId, const Bytes& extradata, const Bytes& sample) {
    Decoded out;
    const AVCodec* codec = avcodec_find_decoder(codecId);
    if (!codec) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    // FFmpeg may read past the end of extradata and wants zeroed padding there. The buffer must
    // come from its own allocator because avcodec_free_context releases it together with the
    // context.
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extradata.begin(), extradata.end(), ctx->extradata);
    ctx->extradata_size = static_cast<int>(extradata.size());
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(sample.size()));
        std::copy(sample.begin(), sample.end(), pkt->data);
        pkt->flags |= AV_PKT_FLAG_KEY;
        AVFrame* frame = av_frame_alloc();
        // The null packet starts draining. Without it a decoder may hold back the only picture
        // while it waits for more input to settle the output order, and avcodec_receive_frame
        // would ask for another packet.
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_send_packet(ctx, nullptr) == 0 &&
            avcodec_receive_frame(ctx, frame) == 0) {
            out.frame = true;
            out.width = frame->width;
            out.height = frame->height;
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return out;
}

// The size test comes first because std::equal reads as many bytes as the prefix has.
bool startsWith(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The hint for callers that know the framing already. Kind 1 is length-prefixed and kind 2 is
// Annex B, as the expectations below use them; the remaining fields keep their defaults.
qx::BitstreamLayout lengthPrefixedLayout(int lengthSize) {
    qx::BitstreamLayout layout;
    layout.kind = 1;
    layout.nalLengthSize = lengthSize;
    return layout;
}

// Start codes with in-band SPS and PPS are recognised without any extradata, and the configuration
// that comes back is itself in Annex B form, not an avcC.
TEST(AccessUnitAnalysis, H264AnnexBUnitWithParameterSets) {
    const FirstVideoPacket raw = readFirstVideoPacket("h264.h264");
    ASSERT_EQ(raw.codec, AV_CODEC_ID_H264);
    ASSERT_FALSE(raw.sample.empty());

    const auto a = qx::analyzeH264AccessUnit(raw.sample.data(), raw.sample.size(), nullptr, 0);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.layout.kind, 2);
    // Annex B has no length fields, yet 4 is expected here too, the same value a refused unit
    // reports in the malformed cases below.
    EXPECT_EQ(a.layout.nalLengthSize, 4);
    EXPECT_FALSE(a.layout.hevc);
    EXPECT_EQ(a.layout.sc, 0);
    EXPECT_EQ(a.spsCount, 1);
    EXPECT_EQ(a.ppsCount, 1);
    // 0x67 is the SPS header: its low five bits are NAL type 7.
    EXPECT_TRUE(startsWith(a.configRecord, {0, 0, 0, 1, 0x67}));

    // The Annex B parameter sets open a decoder for the unit as it stands.
    const Decoded d = decodeWith(AV_CODEC_ID_H264, a.configRecord, raw.sample);
    EXPECT_TRUE(d.frame);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
}

// Rewrites the same units with different length sizes and checks that the record built for each
// announces that size and opens a decoder.
TEST(AccessUnitAnalysis, H264LengthPrefixedUnitBuildsAnAvcCTheDecoderAccepts) {
    const FirstVideoPacket raw = readFirstVideoPacket("h264.h264");
    const std::vector<Bytes> units = annexBUnits(raw.sample);
    // An SPS, a PPS and a slice are the least a decodable unit needs.
    ASSERT_GE(units.size(), 3u);

    for (const int lengthSize : {4, 2, 1}) {
        SCOPED_TRACE(lengthSize);
        // 1-byte lengths only hold the small units; keep those that fit.
        std::vector<Bytes> fitting;
        for (const Bytes& u : units)
            if (lengthSize == 4 || u.size() < (std::size_t{1} << (8 * lengthSize))) fitting.push_back(u);
        // One unit too long for the length size skips the whole size. A 300-byte unit rules out
        // 1-byte lengths, because the sample without it would no longer be the same access unit.
        if (fitting.size() != units.size()) continue;
        const Bytes sample = lengthPrefixed(units, lengthSize);

        // One framing fits: it is taken whatever the extradata asks for.
        const auto a = qx::analyzeH264AccessUnit(sample.data(), sample.size(), nullptr, 0);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.layout.kind, 1);
        EXPECT_EQ(a.layout.nalLengthSize, lengthSize);
        // Asserted, not expected, because the next check indexes into the record.
        ASSERT_TRUE(qx::avcConfigRecordValid(a.configRecord.data(), a.configRecord.size()));
        // An avcC stores the length size minus one in the low two bits of byte 4, so 4-byte
        // lengths read back as 3.
        EXPECT_EQ(a.configRecord[4] & 3, lengthSize - 1);

        // With an avcC as extradata the H.264 decoder splits the packet by the record's length
        // size, so a record announcing the wrong size would not give a picture.
        const Decoded d = decodeWith(AV_CODEC_ID_H264, a.configRecord, sample);
        EXPECT_TRUE(d.frame);
        EXPECT_EQ(d.width, 320);
        EXPECT_EQ(d.height, 240);
    }
}

// Parameter sets found only in the extradata do not make a sample whole. The same sample passes
// once they stand in front of its units.
TEST(AccessUnitAnalysis, Mp4SamplesNeedInBandParameterSets) {
    const FirstVideoPacket mp4 = readFirstVideoPacket("h264_aac.mp4");
    ASSERT_EQ(mp4.codec, AV_CODEC_ID_H264);
    ASSERT_FALSE(mp4.extradata.empty());

    // The sample as stored: its parameter sets live in the avcC only.
    const auto bare = qx::analyzeH264AccessUnit(mp4.sample.data(), mp4.sample.size(), mp4.extradata.data(),
                                                static_cast<int>(mp4.extradata.size()));
    EXPECT_FALSE(bare.ok);
    // A refused unit reports kind 0 even though the extradata names a length size.
    EXPECT_EQ(bare.layout.kind, 0);

    // With the avcC's SPS and PPS in front of its units the sample is whole,
    // and the rebuilt record decodes it as the original does.
    std::vector<Bytes> units = recordParameterSets(mp4.extradata, false);
    // Remembered so the check below can tell that the sample contributed at least one unit. If its
    // lengths did not parse as 4-byte fields, only the parameter sets would be left.
    const std::size_t parameterSets = units.size();
    for (const Bytes& u : lengthPrefixedUnits(mp4.sample, 4)) units.push_back(u);
    ASSERT_GT(units.size(), parameterSets);
    const Bytes sample = lengthPrefixed(units, 4);
    const auto a = qx::analyzeH264AccessUnit(sample.data(), sample.size(), mp4.extradata.data(),
                                             static_cast<int>(mp4.extradata.size()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.layout.kind, 1);
    EXPECT_EQ(a.layout.nalLengthSize, 4);
    // Compares the parameter sets alone, so the two records may differ in their other bytes.
    EXPECT_EQ(recordParameterSets(a.configRecord, false), recordParameterSets(mp4.extradata, false));
    // Decodes the stored sample, not the one assembled above. Since that sample was refused for
    // lacking parameter sets, the picture depends on those in the rebuilt record.
    const Decoded d = decodeWith(AV_CODEC_ID_H264, a.configRecord, mp4.sample);
    EXPECT_TRUE(d.frame);
    EXPECT_EQ(d.width, 320);
}

// The HEVC counterpart of the H.264 tests above, with a VPS as a third kind of parameter set that
// has to be present.
TEST(AccessUnitAnalysis, HevcAnnexBAndLengthPrefixedUnits) {
    const FirstVideoPacket raw = readFirstVideoPacket("hevc.hevc");
    ASSERT_EQ(raw.codec, AV_CODEC_ID_HEVC);

    const auto annexB = qx::analyzeHevcAccessUnit(raw.sample.data(), raw.sample.size(), nullptr, 0);
    ASSERT_TRUE(annexB.ok);
    EXPECT_EQ(annexB.layout.kind, 2);
    EXPECT_TRUE(annexB.layout.hevc);
    EXPECT_EQ(annexB.vpsCount, 1);
    EXPECT_EQ(annexB.spsCount, 1);
    EXPECT_EQ(annexB.ppsCount, 1);
    // In HEVC the type sits in bits 1 to 6 of the first header byte: 0x40 shifted right by one is
    // 32, a VPS. The second byte, 0x01, is layer 0 with temporal id plus 1 equal to 1.
    EXPECT_TRUE(startsWith(annexB.configRecord, {0, 0, 0, 1, 0x40, 0x01}));
    EXPECT_TRUE(decodeWith(AV_CODEC_ID_HEVC, annexB.configRecord, raw.sample).frame);

    const std::vector<Bytes> units = annexBUnits(raw.sample);
    // No unit is filtered by size here, so for 2-byte lengths each unit of the fixture has to stay
    // below 65536 bytes.
    for (const int lengthSize : {4, 2}) {
        SCOPED_TRACE(lengthSize);
        const Bytes sample = lengthPrefixed(units, lengthSize);
        const auto a = qx::analyzeHevcAccessUnit(sample.data(), sample.size(), nullptr, 0);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.layout.kind, 1);
        EXPECT_EQ(a.layout.nalLengthSize, lengthSize);
        EXPECT_TRUE(a.layout.hevc);
        ASSERT_TRUE(qx::hevcConfigRecordValid(a.configRecord.data(), a.configRecord.size()));
        // An hvcC keeps the length size minus one in the low two bits of byte 21, where an avcC
        // has it in byte 4.
        EXPECT_EQ(a.configRecord[21] & 3, lengthSize - 1);
        EXPECT_EQ(a.configRecord[22], 3);  // VPS, SPS and PPS arrays
        const Decoded d = decodeWith(AV_CODEC_ID_HEVC, a.configRecord, sample);
        EXPECT_TRUE(d.frame);
        EXPECT_EQ(d.width, 320);
        EXPECT_EQ(d.height, 240);
    }

    // The MP4 sample without its parameter sets is no whole unit.
    const FirstVideoPacket mp4 = readFirstVideoPacket("hevc_aac.mp4");
    ASSERT_EQ(mp4.codec, AV_CODEC_ID_HEVC);
    const auto bare = qx::analyzeHevcAccessUnit(mp4.sample.data(), mp4.sample.size(), mp4.extradata.data(),
                                                static_cast<int>(mp4.extradata.size()));
    EXPECT_FALSE(bare.ok);
}

TEST(AccessUnitAnalysis, TenBitHevcRecordCarriesChromaAndDepths) {
    const FirstVideoPacket mkv = readFirstVideoPacket("hevc10_eac3.mkv");
    ASSERT_EQ(mkv.codec, AV_CODEC_ID_HEVC);
    // Guards the read of byte 21 and the walk over the arrays, which begin at byte 23.
    ASSERT_GT(mkv.extradata.size(), 23u);
    // Taken from the record so that the sample is split the way the file was written: low bits of
    // 3 mean 4-byte lengths.
    const int lengthSize = (mkv.extradata[21] & 3) + 1;
    std::vector<Bytes> units = recordParameterSets(mkv.extradata, true);
    for (const Bytes& u : lengthPrefixedUnits(mkv.sample, lengthSize)) units.push_back(u);
    const Bytes sample = lengthPrefixed(units, lengthSize);

    const auto a = qx::analyzeHevcAccessUnit(sample.data(), sample.size(), mkv.extradata.data(),
                                             static_cast<int>(mkv.extradata.size()));
    ASSERT_TRUE(a.ok);
    ASSERT_GE(a.configRecord.size(), 23u);
    // The upper bits of these three bytes are reserved and set. 0xFD leaves 1 in the low two bits,
    // the chroma format 4:2:0, and 0xFA leaves 2 in the low three bits, the depth minus 8.
    EXPECT_EQ(a.configRecord[16], 0xFD);  // 4:2:0
    EXPECT_EQ(a.configRecord[17], 0xFA);  // 10-bit luma
    EXPECT_EQ(a.configRecord[18], 0xFA);  // 10-bit chroma
    // Profile, tier and level as the encoder's own record has them.
    EXPECT_TRUE(std::equal(a.configRecord.begin() + 1, a.configRecord.begin() + 13, mkv.extradata.begin() + 1));
    const Decoded d = decodeWith(AV_CODEC_ID_HEVC, a.configRecord, mkv.sample);
    EXPECT_TRUE(d.frame);
}

// A unit that is whole both with 4-byte and with 2-byte lengths.
Bytes ambiguousH264Unit() {
    // How the size is coded: after five one bits and a zero, 0001000 is ue 7, so 8 macroblocks or
    // 128 pixels wide, and 00110 is ue 5, so 6 macroblocks or 96 pixels high.
    const Bytes sps{0x67, 0x42, 0x00, 0x1E, 0xF8, 0x41, 0xA2};  // Baseline 128 x 96, sps id 0
    const Bytes pps{0x68, 0xCE, 0x38, 0x80};               // pps 0, sps 0
    const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};   // first_mb 0, I slice, pps 0
    return brimlo::testing::ambiguousH264AccessUnit(sps, pps, idr);
}

// When more than one framing reads as a whole unit, the caller's extradata or layout decides
// between them. Without a hint that matches one of the readings the unit is refused, not guessed
// at.
TEST(AccessUnitAnalysis, SeveralFramingsAreToldApartByWhatTheCallerKnows) {
    const Bytes unit = ambiguousH264Unit();
    // avcC-shaped extradata asking for 2-byte lengths.
    const Bytes avcTwo{1, 0x42, 0x00, 0x1E, 0xFD, 0xE0, 0x00};
    // The low two bits of 0xFD are 1, which asks for 2-byte lengths. The record's SPS and PPS
    // counts are both zero, so it contributes a length size and no parameter sets.
    const auto two = qx::analyzeH264AccessUnit(unit.data(), unit.size(), avcTwo.data(), static_cast<int>(avcTwo.size()));
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.layout.kind, 1);
    EXPECT_EQ(two.layout.nalLengthSize, 2);
    EXPECT_EQ(two.configRecord[4], 0xFD);

    // Differs from avcTwo in byte 4 alone: 0xFF has low bits of 3 and so picks the 4-byte reading
    // of the same unit.
    const Bytes avcFour{1, 0x42, 0x00, 0x1E, 0xFF, 0xE0, 0x00};
    const auto four =
        qx::analyzeH264AccessUnit(unit.data(), unit.size(), avcFour.data(), static_cast<int>(avcFour.size()));
    ASSERT_TRUE(four.ok);
    EXPECT_EQ(four.layout.nalLengthSize, 4);

    // Without extradata Annex B is wanted, and no Annex B reading exists.
    EXPECT_FALSE(qx::analyzeH264AccessUnit(unit.data(), unit.size(), nullptr, 0).ok);
    // Extradata that is neither a record nor start codes asks for nothing.
    const Bytes junk{7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(qx::analyzeH264AccessUnit(unit.data(), unit.size(), junk.data(), static_cast<int>(junk.size())).ok);
    // A record asking for a length size no reading has.
    const Bytes avcOne{1, 0x42, 0x00, 0x1E, 0xFC, 0xE0, 0x00};
    // The low bits of 0xFC are 0, a length size of 1, which matches neither the 2-byte nor the
    // 4-byte reading.
    EXPECT_FALSE(qx::analyzeH264AccessUnit(unit.data(), unit.size(), avcOne.data(), static_cast<int>(avcOne.size())).ok);

    // A carver that walked the whole stream with one length size says so, and
    // the ambiguous first unit no longer refuses the carve.
    for (const int lengthSize : {2, 4}) {
        // This overload takes the layout in place of extradata, and either reading can be selected
        // with it.
        const auto known = qx::analyzeH264AccessUnit(unit.data(), unit.size(), lengthPrefixedLayout(lengthSize));
        ASSERT_TRUE(known.ok);
        EXPECT_EQ(known.layout.kind, 1);
        EXPECT_EQ(known.layout.nalLengthSize, lengthSize);
        EXPECT_EQ(known.configRecord[4] & 3, lengthSize - 1);
    }
    // A layout has to match a reading just as a record does: 3-byte lengths fit none, and a
    // default layout does not settle the choice.
    EXPECT_FALSE(qx::analyzeH264AccessUnit(unit.data(), unit.size(), lengthPrefixedLayout(3)).ok);
    EXPECT_FALSE(qx::analyzeH264AccessUnit(unit.data(), unit.size(), qx::BitstreamLayout{}).ok);
}

// The hint only breaks ties. A record asking for 2-byte lengths does not stop a unit that reads
// with 4-byte lengths alone, and a layout naming 4-byte lengths does not stop an Annex B unit.
TEST(AccessUnitAnalysis, ASingleFramingIsTakenWhateverTheCallerAsks) {
    const FirstVideoPacket raw = readFirstVideoPacket("h264.h264");
    const Bytes sample = lengthPrefixed(annexBUnits(raw.sample), 4);
    const Bytes avcTwo{1, 0x42, 0x00, 0x1E, 0xFD, 0xE0, 0x00};
    const auto a = qx::analyzeH264AccessUnit(sample.data(), sample.size(), avcTwo.data(), static_cast<int>(avcTwo.size()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.layout.nalLengthSize, 4);
    const auto b = qx::analyzeH264AccessUnit(raw.sample.data(), raw.sample.size(), lengthPrefixedLayout(4));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.layout.kind, 2);
}

TEST(AccessUnitAnalysis, MalformedUnitsAreRefusedCleanly) {
    const FirstVideoPacket raw = readFirstVideoPacket("h264.h264");
    const std::vector<Bytes> units = annexBUnits(raw.sample);
    const Bytes good = lengthPrefixed(units, 4);
    // The undamaged unit has to pass first, so that a refusal of a case cut or patched from it
    // comes from the damage.
    ASSERT_TRUE(qx::analyzeH264AccessUnit(good.data(), good.size(), nullptr, 0).ok);

    // Overwrites bytes in a copy without changing its size, so at plus the patch must stay inside
    // the sample. Each case starts again from the good unit.
    auto patched = [&](std::size_t at, Bytes bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    const std::size_t firstLength = units[0].size();
    struct Case {
        const char* what;
        Bytes sample;
    };
    // Bytes 0 to 3 hold the first length and byte 4 the first unit's header, so patches at 0
    // damage a length, while the one at 4 sets the forbidden bit: 0x67 would become 0xE7. The case
    // one past the end stores firstLength + 1 in a single byte, which needs a first unit shorter
    // than 255 bytes.
    const std::vector<Case> cases{
        {"empty", {}},
        {"seven bytes", Bytes(good.begin(), good.begin() + 7)},
        {"all zero", Bytes(4096, 0)},
        {"all 0xFF", Bytes(4096, 0xFF)},
        {"cut inside the slice", Bytes(good.begin(), good.end() - 5)},
        {"cut after a length field", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(4 + firstLength + 4))},
        {"one byte too many", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"zero first length", patched(0, {0, 0, 0, 0})},
        {"huge first length", patched(0, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"length one past the end", patched(0, {0, 0, 0, static_cast<std::uint8_t>(firstLength + 1)})},
        {"forbidden bit in the SPS", patched(4, {static_cast<std::uint8_t>(units[0][0] | 0x80)})},
        {"start codes only", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"Annex B cut before the slice", Bytes(raw.sample.begin(), raw.sample.begin() + 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h264 = qx::analyzeH264AccessUnit(c.sample.data(), c.sample.size(), nullptr, 0);
        EXPECT_FALSE(h264.ok);
        const auto hevc = qx::analyzeHevcAccessUnit(c.sample.data(), c.sample.size(), nullptr, 0);
        EXPECT_FALSE(hevc.ok);
        // Naming a length size must not loosen the checks: each damaged unit is refused under
        // every size as well.
        for (const int lengthSize : {1, 2, 3, 4}) {
            EXPECT_FALSE(qx::analyzeH264AccessUnit(c.sample.data(), c.sample.size(), lengthPrefixedLayout(lengthSize)).ok);
        }
    }
    // A null pointer with a nonzero size has to be refused before a byte is read, leaving an empty
    // record and kind 0.
    const auto none = qx::analyzeH264AccessUnit(nullptr, 100, nullptr, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.layout.kind, 0);
    EXPECT_EQ(none.layout.nalLengthSize, 4);
    EXPECT_TRUE(none.configRecord.empty());
}

// H.264 census: completeness needs an IDR slice and consistent identifiers.
TEST(ParameterSetCensus, H264Completeness) {
    const Bytes sps{0x67, 0x42, 0x00, 0x1E, 0xF4, 0x80};  // sps id 0
    const Bytes pps{0x68, 0xCE, 0x38, 0x80};               // pps 0 -> sps 0
    const Bytes ppsToSps1{0x68, 0xA4, 0x00};               // pps 0 -> sps 1 (ue 1 = 010)
    const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33};
    // The low five bits of the header give the type: 0x41 is 1, a non-IDR slice, and 0x65 above is
    // 5, an IDR slice. 0x9A reads as 1, 00110 and 1: first_mb 0, slice type 5 and pps 0, so this
    // slice refers to the same PPS.
    const Bytes nonIdr{0x41, 0x9A, 0x02, 0x00};
    // 0x88 holds first_mb 0 and slice type 7 as in the IDR slice above. The id then starts with
    // 0x30, whose first five bits 00110 give 5, and no such PPS is fed.
    const Bytes sliceOfPps5{0x65, 0x88, 0x30, 0x00};       // pps id 5 (ue 00110)
    // Feeds the units in the order listed. That order matters, because a slice is judged against
    // the PPS seen before it.
    auto census = [](std::initializer_list<const Bytes*> units) {
        qx::H264ParameterSetCensus c;
        for (const Bytes* u : units) c.addNal(u->data(), u->size());
        return c;
    };
    EXPECT_TRUE(census({&sps, &pps, &idr}).isComplete());
    EXPECT_FALSE(census({&sps, &pps, &nonIdr}).isComplete());
    EXPECT_TRUE(census({&sps, &pps, &idr, &nonIdr}).isComplete());
    // The PPS names SPS 1 while only SPS 0 was fed, so having one of each kind is not enough.
    EXPECT_FALSE(census({&sps, &ppsToSps1, &idr}).isComplete());
    EXPECT_FALSE(census({&sps, &pps, &sliceOfPps5}).isComplete());
    EXPECT_FALSE(census({&idr, &sps, &pps}).isComplete());  // the slice came before its PPS
    // A non-IDR slice ahead of the IDR slice is still counted: two slices, one of them IDR. The
    // single PPS leaves one reference entry, PPS 0 to SPS 0.
    const auto c = census({&sps, &pps, &nonIdr, &idr});
    EXPECT_EQ(c.slices, 2);
    EXPECT_EQ(c.idrSlices, 1);
    ASSERT_EQ(c.ppsRefs.size(), 1u);
    EXPECT_EQ(c.ppsRefs[0], std::make_pair(0, 0));
}

TEST(ParameterSetCensus, HevcRejectsOutOfRangeIdsAndMalformedHeaders) {
    const FirstVideoPacket raw = readFirstVideoPacket("hevc.hevc");
    const std::vector<Bytes> units = annexBUnits(raw.sample);
    // Builds a fresh census on each call, so no count carries over from one list to the next.
    auto feed = [](const std::vector<Bytes>& list) {
        qx::HevcParameterSetCensus c;
        for (const Bytes& u : list) c.addNal(u.data(), u.size());
        return c;
    };
    // The undamaged units are complete. Each case below appends one bad unit to them, so that unit
    // alone has to undo the completeness, even though good parameter sets are present.
    const auto whole = feed(units);
    EXPECT_TRUE(whole.isComplete());
    EXPECT_EQ(whole.irapSlices, 1);
    ASSERT_EQ(whole.spsInfo.size(), 1u);
    EXPECT_EQ(whole.spsInfo[0].width, 320);

    // A PPS with pps id 64: ue(64) is 13 bits 0000001000001.
    std::vector<Bytes> withBadPps = units;
    // The header 0x44 is type 34, a PPS. Its payload 02 0C begins with the bits 0000001000001,
    // which is 65 - 1 = 64, one past the highest id allowed, 63.
    withBadPps.push_back({0x44, 0x01, 0x02, 0x0C, 0x80});
    EXPECT_FALSE(feed(withBadPps).isComplete());
    // An id out of range counts as a bad unit; the broken header below is counted separately, in
    // malformedUnits.
    EXPECT_EQ(feed(withBadPps).badUnits, 1);

    // Any unit with nuh_temporal_id_plus1 = 0.
    std::vector<Bytes> withZeroTid = units;
    // 0x4E is type 39, an SEI, which completeness does not otherwise depend on. The header fault
    // by itself makes the result incomplete.
    withZeroTid.push_back({0x4E, 0x00, 0x05, 0x01});  // an SEI with temporal id plus 1 = 0
    EXPECT_FALSE(feed(withZeroTid).isComplete());
    EXPECT_EQ(feed(withZeroTid).malformedUnits, 1);

    // A two-byte PPS.
    std::vector<Bytes> shortPps = units;
    // These two bytes are only the NAL header, so there is no payload from which to read a pps id.
    shortPps.push_back({0x44, 0x01});
    EXPECT_FALSE(feed(shortPps).isComplete());
}

}  // namespace

/*
 * Checks how codec parameters, configuration records and raw bitstreams become video format
 * descriptions. Records, Annex B data and length-prefixed packets each go through their own
 * builder, and the result is judged by codec type, dimensions and the stored configuration atom.
 * Other tests check the atoms byte by byte and the colour tags added to a finished description.
 * Damaged input is made by patching or cutting a good record at known offsets, so those offsets
 * depend on the layout the helpers write.
 */
#include "decode/VideoFormatDescription.hpp"

#include "VideoDecodeTestSupport.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace vtformat = qx::vtformat;
using namespace decodetest;
using namespace platform;

namespace {

vtformat::Bytes B(const ByteVec& v) { return vtformat::Bytes(v.data(), v.size()); }

ByteVec hvcCWithSei() {
    const std::vector<ParameterSet> sets = {B(kHevcVps), B(kHevcSps), B(kHevcPps)};
    ByteVec r = *buildHvcC(sets, 4);
    // Byte 22 holds the number of arrays, so it must grow with the one appended below. That array
    // reads as type 39, count 1, size 3 and then the three bytes of the unit.
    r[22] += 1;
    r.insert(r.end(), {39, 0, 1, 0, 3, 0x4E, 0x01, 0x05});  // a prefix-SEI array
    return r;
}

}  // namespace

TEST(VideoFormatDescription, CodecTypesFromParameters) {
    struct Case {
        AVCodecID id;
        int profile;
        std::optional<CMVideoCodecType> type;
    };
    // The profile matters only for ProRes, where it selects the four-character code. -99 is
    // libav's unknown profile and gives the same code as profile 2. Codecs without a mapping give
    // nullopt.
    const Case cases[] = {
        {AV_CODEC_ID_MPEG2VIDEO, 0, kCMVideoCodecType_MPEG2Video}, {AV_CODEC_ID_MPEG4, 0, kCMVideoCodecType_MPEG4Video},
        {AV_CODEC_ID_H264, 0, kCMVideoCodecType_H264},             {AV_CODEC_ID_VC1, 0, kCMVideoCodecType_VC1},
        {AV_CODEC_ID_VP8, 0, kCMVideoCodecType_VP8},               {AV_CODEC_ID_VP9, 0, kCMVideoCodecType_VP9},
        {AV_CODEC_ID_HEVC, 0, kCMVideoCodecType_HEVC},             {AV_CODEC_ID_AV1, 0, kCMVideoCodecType_AV1},
        {AV_CODEC_ID_PRORES, 0, fourCC("apco")},                   {AV_CODEC_ID_PRORES, 1, fourCC("apcs")},
        {AV_CODEC_ID_PRORES, 2, fourCC("apcn")},                   {AV_CODEC_ID_PRORES, 3, fourCC("apch")},
        {AV_CODEC_ID_PRORES, 4, fourCC("ap4h")},                   {AV_CODEC_ID_PRORES, 5, fourCC("ap4x")},
        {AV_CODEC_ID_PRORES, -99, fourCC("apcn")},                 {AV_CODEC_ID_THEORA, 0, std::nullopt},
        {AV_CODEC_ID_MJPEG, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = makeParams(c.id, 320, 240);
        p->profile = c.profile;
        EXPECT_EQ(vtformat::codecTypeForParameters(p.get()), c.type) << avcodec_get_name(c.id) << " " << c.profile;
    }
    EXPECT_FALSE(vtformat::codecTypeForParameters(nullptr));
}

TEST(VideoFormatDescription, AvcCRecords) {
    const ByteVec good = avcC(2);
    auto fd = vtformat::fromAvcC(B(good));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->codecType(), kCMVideoCodecType_H264);
    EXPECT_EQ(fd->dimensions().width, 128);
    EXPECT_EQ(fd->dimensions().height, 96);
    ASSERT_TRUE(fd->atom("avcC"));
    // The field stores the length size minus one, so 2 reads back as 1. Rewriting it to 4 would
    // make the packets' two-byte prefixes unreadable.
    EXPECT_EQ((*fd->atom("avcC"))[4] & 3, 1);  // length size 2 kept

    ByteVec trailing = good;
    // Bytes after the last PPS must not make the record fail.
    trailing.insert(trailing.end(), {0xFC, 0xF8, 0xF8, 0x00});
    EXPECT_TRUE(vtformat::fromAvcC(B(trailing)));

    ByteVec spsPastEnd = good;
    // Low byte of the SPS size: 7 becomes 64, which runs past the end of the 22-byte record.
    spsPastEnd[7] = 0x40;
    // 0xE0 has its low five bits clear, so the SPS count is zero, and the PPS count after it is
    // zero as well.
    ByteVec noSets = {1, 0x42, 0, 0x0A, 0xFF, 0xE0, 0};
    noSets.push_back(0);
    ByteVec badVersion = good;
    badVersion[0] = 2;
    // The two cuts hit different places: 7 bytes end in the middle of the SPS size, and 15 bytes
    // (8 + 7) end right after the SPS, before the PPS count.
    for (const ByteVec& bad : {spsPastEnd, noSets, badVersion, ByteVec(good.begin(), good.begin() + 7),
                               ByteVec(good.begin(), good.begin() + 15), ByteVec{}})
        EXPECT_FALSE(vtformat::fromAvcC(B(bad)));
    // Every truncation of a good record fails cleanly.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(vtformat::fromAvcC(B(ByteVec(good.begin(), good.begin() + n))));
}

TEST(VideoFormatDescription, HvcCWithSeiArrayBuildsFromParameterSetsOnly) {
    const ByteVec record = hvcCWithSei();
    auto fd = vtformat::fromHvcCParameterSets(B(record));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->codecType(), kCMVideoCodecType_HEVC);
    // The size is read from the SPS, as the record itself has no width or height field.
    EXPECT_EQ(fd->dimensions().width, 1920);
    EXPECT_EQ(fd->dimensions().height, 1080);
    auto atom = fd->atom("hvcC");
    ASSERT_TRUE(atom);
    EXPECT_EQ((*atom)[22], 3);  // VPS, SPS and PPS arrays; no SEI

    ByteVec noArrays = record;
    noArrays[22] = 0;
    ByteVec entryPastEnd = record;
    // Arrays start at byte 23 with one type byte and a two-byte count, so the first entry's size
    // begins at 26. Setting its high byte to 0x7F claims at least 32512 bytes.
    entryPastEnd[23 + 3] = 0x7F;  // first entry's size
    // The 25-byte cut ends inside the first array's three-byte header.
    for (const ByteVec& bad : {noArrays, entryPastEnd, ByteVec(record.begin(), record.begin() + 25)})
        EXPECT_FALSE(vtformat::fromHvcCParameterSets(B(bad)));
    // With the VPS array first, that array ends at 23 + 3 + 2 + 24 = 52, so a prefix of up to 39
    // bytes holds no complete parameter set.
    for (std::size_t n = 0; n < 40; ++n)
        EXPECT_FALSE(vtformat::fromHvcCParameterSets(B(ByteVec(record.begin(), record.begin() + n))));
}

TEST(VideoFormatDescription, AnnexBAndPacketBuilders) {
    // The PPS comes before the SPS and an access unit delimiter leads, so the builder has to sort
    // units by type and ignore the others.
    const ByteVec h264 = cat({kStartCode, {0x09, 0xF0}, kStartCode, kH264Pps, kStartCode, kH264Sps});
    auto fd = vtformat::fromAnnexB(kCMVideoCodecType_H264, B(h264));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->dimensions().width, 128);
    EXPECT_EQ((*fd->atom("avcC"))[4] & 3, 3);  // four-byte lengths: the form packets are converted to

    // Reverse order again: PPS, SPS, VPS.
    const ByteVec hevc = cat({kStartCode, kHevcPps, kStartCode, kHevcSps, kStartCode, kHevcVps});
    fd = vtformat::fromAnnexB(kCMVideoCodecType_HEVC, B(hevc));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->dimensions().height, 1080);

    // Three ways to lack a usable pair: an SPS with no PPS, a slice with no parameter sets, and a
    // PPS beside an SPS too short to hold its profile and level bytes.
    EXPECT_FALSE(vtformat::fromAnnexB(kCMVideoCodecType_H264, B(ByteVec{0, 0, 0, 1, 0x67, 0x42, 0, 0x0A})));
    EXPECT_FALSE(vtformat::fromAnnexB(kCMVideoCodecType_H264, B(cat({kStartCode, {0x65, 1, 2, 3, 4, 5}}))));
    EXPECT_FALSE(vtformat::fromAnnexB(kCMVideoCodecType_H264, B(cat({kStartCode, kH264Pps, kStartCode, {0x67, 0x42}}))));

    // Parameter sets carried in the packet itself, followed by a slice unit (0x26 is type 19) that
    // the builder has to pass over.
    const ByteVec packet = cat({lengthPrefixed(kHevcVps), lengthPrefixed(kHevcSps), lengthPrefixed(kHevcPps),
                                lengthPrefixed({0x26, 0x01, 0xAF, 0x00})});
    fd = vtformat::fromHEVCPacket(B(packet), 4);
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->dimensions().width, 1920);
    EXPECT_TRUE(vtformat::fromHEVCPacket(B(packet), 9));  // an impossible length size is taken as 4
    // A packet with only a slice gives no description.
    EXPECT_FALSE(vtformat::fromHEVCPacket(B(lengthPrefixed({0x26, 0x01, 0xAF, 0x00, 0x11})), 4));
    // 30 bytes are the VPS with its prefix (4 + 24) and half of the SPS length prefix.
    ByteVec cut(packet.begin(), packet.begin() + 30);
    EXPECT_FALSE(vtformat::fromHEVCPacket(B(cut), 4));  // the VPS alone makes no description
}

TEST(VideoFormatDescription, EsdsDescriptorSizes) {
    const ByteVec extra80(80, 0xAB);
    auto esds = vtformat::makeESDS(B(extra80));
    ASSERT_TRUE(esds);
    // Sizes nest from the inside out: the configuration takes 1 + 1 + 80 = 82, the decoder config
    // body 13 + 82 = 95, and the ES body 3 + 2 + 95 + 3 = 103. With tag, size and four leading
    // zero bytes that makes 109.
    ASSERT_EQ(esds->size(), 109u);
    EXPECT_EQ((ByteVec(esds->begin(), esds->begin() + 6)), (ByteVec{0, 0, 0, 0, 0x03, 103}));
    EXPECT_EQ((*esds)[9], 0x04);
    EXPECT_EQ((*esds)[10], 95);
    EXPECT_EQ((*esds)[11], 0x20);
    EXPECT_EQ((*esds)[12], 0x11);
    EXPECT_EQ((*esds)[24], 0x05);
    EXPECT_EQ((*esds)[25], 80);
    // The closing descriptor has tag 6, size 1 and a single byte of 2; its three bytes count
    // towards the ES size.
    EXPECT_EQ((ByteVec(esds->end() - 3, esds->end())), (ByteVec{0x06, 0x01, 0x02}));
    // The session reads the configuration back out of the atom.
    auto dsi = decoderSpecificInfoFromEsds(B(*esds));
    ASSERT_TRUE(dsi);
    EXPECT_EQ(*dsi, extra80);

    // Above 127 a size no longer fits one byte. Each size byte carries seven bits, and the high
    // bit says that another follows.
    const ByteVec extra200(200, 0xCD);
    esds = vtformat::makeESDS(B(extra200));
    ASSERT_TRUE(esds);
    // DSI 200 = 0x81 0x48; DecoderConfig 13 + 1 + 2 + 200 = 216 = 0x81 0x58; ES 3 + 1 + 2 + 216 + 3 = 225.
    EXPECT_EQ((*esds)[4], 0x03);
    EXPECT_EQ((*esds)[5], 0x81);
    EXPECT_EQ((*esds)[6], 225 - 128);
    // Every two-byte size pushes what follows one byte on: this tag moves from 9 to 10, and the
    // configuration tag from 24 to 26.
    EXPECT_EQ((*esds)[10], 0x04);
    EXPECT_EQ((*esds)[11], 0x81);
    EXPECT_EQ((*esds)[12], 0x58);
    EXPECT_EQ((*esds)[26], 0x05);
    EXPECT_EQ((*esds)[27], 0x81);
    EXPECT_EQ((*esds)[28], 0x48);
    EXPECT_EQ(*decoderSpecificInfoFromEsds(B(*esds)), extra200);

    // Without configuration bytes there is no atom at all, not an empty one.
    EXPECT_FALSE(vtformat::makeESDS({}));
}

TEST(VideoFormatDescription, VpcCFromParameters) {
    struct Case {
        int format;
        int profile;
        int bitsPerRawSample;
        int range;
        // Bit depth in the high four bits, chroma subsampling in the next three, full range in the
        // lowest: 10-bit 4:2:0 full range is 0xA0 + 2 + 1 = 0xA3.
        std::uint8_t depthByte;
    };
    // With a known pixel format, depth and chroma come from it. With AV_PIX_FMT_NONE they follow
    // the profile: 0 and 2 give 4:2:0, 1 and 3 give 4:4:4, and 2 gives 10 bits. The last row's 12
    // comes from bitsPerRawSample.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 0, 0, AVCOL_RANGE_UNSPECIFIED, (8 << 4) | (1 << 1)},
        {AV_PIX_FMT_YUV420P10LE, 2, 0, AVCOL_RANGE_JPEG, (10 << 4) | (1 << 1) | 1},
        {AV_PIX_FMT_YUV422P, 1, 0, AVCOL_RANGE_MPEG, (8 << 4) | (2 << 1)},
        {AV_PIX_FMT_YUV444P12LE, 3, 0, AVCOL_RANGE_UNSPECIFIED, (12 << 4) | (3 << 1)},
        {AV_PIX_FMT_YUV440P, 1, 0, AVCOL_RANGE_UNSPECIFIED, (8 << 4) | (1 << 1)},  // vertical-only shift: 4:2:0
        {AV_PIX_FMT_NONE, 0, 0, AVCOL_RANGE_UNSPECIFIED, (8 << 4) | (1 << 1)},
        {AV_PIX_FMT_NONE, 1, 0, AVCOL_RANGE_UNSPECIFIED, (8 << 4) | (3 << 1)},
        {AV_PIX_FMT_NONE, 2, 0, AVCOL_RANGE_UNSPECIFIED, (10 << 4) | (1 << 1)},
        {AV_PIX_FMT_NONE, 3, 12, AVCOL_RANGE_UNSPECIFIED, (12 << 4) | (3 << 1)},
    };
    for (const auto& c : cases) {
        auto p = makeParams(AV_CODEC_ID_VP9, 320, 240);
        p->format = c.format;
        p->profile = c.profile;
        p->bits_per_raw_sample = c.bitsPerRawSample;
        p->color_range = static_cast<AVColorRange>(c.range);
        p->level = 31;
        const auto v = vtformat::makeVPCC(p.get());
        // Fatal on purpose, since the checks below index into the atom.
        ASSERT_EQ(v.size(), 12u);
        EXPECT_EQ(v[4], c.profile);
        EXPECT_EQ(v[5], 31);
        EXPECT_EQ(v[6], c.depthByte) << "format " << c.format << " profile " << c.profile;
    }

    // No extradata, unspecified colour values: still a full atom, colours 2.
    auto p = makeParams(AV_CODEC_ID_VP9, 320, 240);
    // -99 means unknown to libav; the atom must hold 0 for both fields and not a truncated
    // negative number.
    p->profile = -99;
    p->level = -99;
    const auto atoms = vtformat::extensionAtomsForParameters(kCMVideoCodecType_VP9, p.get());
    ASSERT_TRUE(atoms.count("vpcC"));
    EXPECT_EQ(*atoms.at("vpcC"), (ByteVec{1, 0, 0, 0, 0, 0, (8 << 4) | (1 << 1), 2, 2, 2, 0, 0}));
    p->color_primaries = AVCOL_PRI_BT2020;
    p->color_trc = AVCOL_TRC_SMPTE2084;
    p->color_space = AVCOL_SPC_BT2020_NCL;
    const auto hdr = vtformat::makeVPCC(p.get());
    // Bytes 7 to 9 are primaries, transfer and matrix, carrying libav's numeric values unchanged.
    EXPECT_EQ((ByteVec(hdr.begin() + 7, hdr.begin() + 10)), (ByteVec{9, 16, 9}));
}

TEST(VideoFormatDescription, AtomsOnlyWithExtradata) {
    auto noExtra = makeParams(AV_CODEC_ID_H264, 320, 240);
    // Unlike VP9, whose atom is made from the parameters, H.264 needs extradata to have one.
    EXPECT_TRUE(vtformat::extensionAtomsForParameters(kCMVideoCodecType_H264, noExtra.get()).empty());
    auto mpeg4 = makeParams(AV_CODEC_ID_MPEG4, 320, 240, ByteVec(30, 1));
    EXPECT_TRUE(vtformat::extensionAtomsForParameters(kCMVideoCodecType_MPEG4Video, mpeg4.get()).count("esds"));
    auto av1 = makeParams(AV_CODEC_ID_AV1, 320, 240, ByteVec{0x81, 0, 0, 0});
    EXPECT_TRUE(vtformat::extensionAtomsForParameters(kCMVideoCodecType_AV1, av1.get()).count("av1C"));
    auto mpeg2 = makeParams(AV_CODEC_ID_MPEG2VIDEO, 320, 240, ByteVec(30, 1));
    // MPEG-2 gets no atom even when extradata is present.
    EXPECT_TRUE(vtformat::extensionAtomsForParameters(kCMVideoCodecType_MPEG2Video, mpeg2.get()).empty());
}

TEST(VideoFormatDescription, ColourTags) {
    FormatDescriptionRef base;
    ExtensionAtoms atoms = {{"avcC", makeAttachmentBytes(avcC(4))}};
    FormatExtensions ext = {{kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms, atoms}};
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_H264, 320, 240, &ext, &base), noErr);

    auto p = makeParams(AV_CODEC_ID_H264, 320, 240);
    p->color_primaries = AVCOL_PRI_UNSPECIFIED;
    p->color_trc = AVCOL_TRC_UNSPECIFIED;
    p->color_space = AVCOL_SPC_UNSPECIFIED;
    p->color_range = AVCOL_RANGE_UNSPECIFIED;
    EXPECT_FALSE(vtformat::withColorExtensions(base, p.get()));  // nothing to add: the description stays

    struct Case {
        int pri, trc, mat, range;
        // A null tag, or an empty full, means that the extension must be absent, which differs
        // from being present with a default value.
        const char *priTag, *trcTag, *matTag;
        std::optional<bool> full;
    };
    // Range 1 gives false, 2 gives true, and 0 leaves the extension out. Transfer 6 shares the 709
    // tag. The last row sets the transfer alone, since 2 means unspecified for the other two.
    const Case cases[] = {
        {1, 1, 1, 1, kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferTransferFunction_ITU_R_709_2,
         kCVImageBufferYCbCrMatrix_ITU_R_709_2, false},
        {9, 16, 9, 2, kCVImageBufferColorPrimaries_ITU_R_2020, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
         kCVImageBufferYCbCrMatrix_ITU_R_2020, true},
        {6, 6, 6, 0, kCVImageBufferColorPrimaries_SMPTE_C, kCVImageBufferTransferFunction_ITU_R_709_2,
         kCVImageBufferYCbCrMatrix_ITU_R_601_4, std::nullopt},
        {12, 18, 10, 0, kCVImageBufferColorPrimaries_P3_D65, kCVImageBufferTransferFunction_ITU_R_2100_HLG,
         kCVImageBufferYCbCrMatrix_ITU_R_2020, std::nullopt},
        {2, 15, 2, 0, nullptr, kCVImageBufferTransferFunction_ITU_R_2020, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // p is shared by the rows, so all four fields are set each time and nothing carries over
        // from the row before.
        p->color_primaries = static_cast<AVColorPrimaries>(c.pri);
        p->color_trc = static_cast<AVColorTransferCharacteristic>(c.trc);
        p->color_space = static_cast<AVColorSpace>(c.mat);
        p->color_range = static_cast<AVColorRange>(c.range);
        // Every row starts from the same base. The last row expects no primaries or matrix after
        // earlier rows added them, which holds only if base is left unchanged.
        auto tagged = vtformat::withColorExtensions(base, p.get());
        ASSERT_TRUE(tagged);
        auto str = [&](const char* key) -> std::optional<std::string> {
            auto v = tagged->extension(key);
            if (!v) return std::nullopt;
            return std::get<std::string>(*v);
        };
        auto expect = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
        EXPECT_EQ(str(kCVImageBufferColorPrimariesKey), expect(c.priTag));
        EXPECT_EQ(str(kCVImageBufferTransferFunctionKey), expect(c.trcTag));
        EXPECT_EQ(str(kCVImageBufferYCbCrMatrixKey), expect(c.matTag));
        auto full = tagged->extension(kCMFormatDescriptionExtension_FullRangeVideo);
        // Keeps absent and false apart, because the first row expects false and the third expects
        // no extension.
        EXPECT_EQ(full ? std::optional<bool>(std::get<bool>(*full)) : std::nullopt, c.full);
        EXPECT_TRUE(tagged->atom("avcC"));  // the configuration stays
        EXPECT_EQ(tagged->dimensions().width, 320);
    }
}

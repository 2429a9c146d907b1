/*
 * Checks the path from raw parameter sets to a format description and back. Sequence headers are
 * parsed for size, profile and bit depth, and descriptions built from the sets must carry a
 * matching avcC or hvcC record. Malformed or cut-off input has to be refused at each stage. The
 * input is partly small hand-made byte strings and partly the extradata of fixture files. A helper
 * that writes 'esds' atoms supplies the input for the reader of decoder configurations.
 */
#include "TestMedia.hpp"
#include "platform/FormatDescription.hpp"
#include "platform/ParameterSets.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes one ParameterSet per byte string. Callers pass a temporary list, which lives until the end
// of the full expression and so covers the call that uses the result.
std::vector<ParameterSet> spans(const std::vector<Bytes>& v) {
    std::vector<ParameterSet> out;
    for (const auto& b : v) out.emplace_back(b);
    return out;
}

const Bytes kBaselineSps = {0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2};
const Bytes kBaselinePps = {0x68, 0xCE, 0x06, 0xE2};

TEST(ParameterSets, H264SequenceHeaderGivesThePictureSize) {
    auto info = parseH264SequenceParameterSet(kBaselineSps);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 128);
    EXPECT_EQ(info->height, 96);
    // 66 is the SPS's second byte, 0x42, the Baseline profile.
    EXPECT_EQ(info->profile, 66);

    // A High-profile SPS from the corpus (scaling and chroma fields present).
    auto track = videotest::readVideoTrack("h264_aac.mp4");
    ASSERT_GT(track.extradata.size(), 8u);
    const Bytes& avcC = track.extradata;
    // In an avcC record bytes 6 and 7 hold the first SPS's length, high byte first, and its bytes
    // start at 8. For the hand-made set they would be 0 and 7, giving 7.
    std::size_t spsLen = static_cast<std::size_t>((avcC[6] << 8) | avcC[7]);
    auto high = parseH264SequenceParameterSet(ParameterSet(avcC.data() + 8, spsLen));
    ASSERT_TRUE(high);
    EXPECT_EQ(high->width, 320);
    EXPECT_EQ(high->height, 240);
}

TEST(ParameterSets, MalformedSequenceHeadersAreRefused) {
    // Tries each proper prefix, from 1 to 6 of the 7 bytes.
    for (std::size_t cut = 1; cut < kBaselineSps.size(); ++cut)
        EXPECT_FALSE(parseH264SequenceParameterSet(ParameterSet(kBaselineSps.data(), cut))) << cut;
    EXPECT_FALSE(parseH264SequenceParameterSet(kBaselinePps));  // not an SPS
    Bytes zeros = {0x67, 0x42, 0x00, 0x0A, 0, 0, 0, 0, 0, 0};  // exp-Golomb never ends
    EXPECT_FALSE(parseH264SequenceParameterSet(zeros));
    EXPECT_FALSE(parseHevcSequenceParameterSet(kBaselineSps));
}

TEST(FormatDescription, FromH264ParameterSetsCarriesItsConfigurationRecord) {
    FormatDescriptionRef fd;
    ASSERT_EQ(FormatDescription::createVideoFromH264ParameterSets(spans({kBaselineSps, kBaselinePps}), 4, nullptr, &fd), noErr);
    EXPECT_EQ(fd->codecType(), kCMVideoCodecType_H264);
    EXPECT_EQ(fd->dimensions().width, 128);
    EXPECT_EQ(fd->dimensions().height, 96);
    auto avcC = fd->atom("avcC");
    ASSERT_TRUE(avcC);
    // 0xFF is six reserved one bits and the length size less one, 3. 0xE1 is three reserved one
    // bits and the count of one SPS. Then come the 16-bit size 7 and the SPS, and after it one PPS
    // of size 4.
    const Bytes want = {1, 0x42, 0x00, 0x0A, 0xFF, 0xE1, 0, 7, 0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2,
                        1, 0, 4, 0x68, 0xCE, 0x06, 0xE2};
    EXPECT_EQ(*avcC, want);

    EXPECT_NE(FormatDescription::createVideoFromH264ParameterSets(spans({kBaselineSps}), 4, nullptr, &fd), noErr);
    // The pointer still held the description made above, so a failed creation has to reset it and
    // not leave the old one.
    EXPECT_EQ(fd, nullptr);
    // The same sets were accepted with 4-byte lengths, so only the 3 can be the cause.
    EXPECT_NE(FormatDescription::createVideoFromH264ParameterSets(spans({kBaselineSps, kBaselinePps}), 3, nullptr, &fd), noErr);
}

TEST(FormatDescription, FromHevcParameterSetsOfTheCorpus) {
    auto track = videotest::readVideoTrack("hevc_aac.mp4");
    auto sets = videotest::hvcCParameterSets(track.extradata);
    ASSERT_GE(sets.size(), 3u);
    // Index 1 relies on the record listing its sets as VPS, SPS, PPS.
    auto info = parseHevcSequenceParameterSet(sets[1]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 320);
    EXPECT_EQ(info->height, 240);

    FormatDescriptionRef fd;
    ASSERT_EQ(FormatDescription::createVideoFromHEVCParameterSets(spans(sets), 4, nullptr, &fd), noErr);
    EXPECT_EQ(fd->dimensions().width, 320);
    EXPECT_EQ(fd->dimensions().height, 240);
    auto hvcC = fd->atom("hvcC");
    ASSERT_TRUE(hvcC);
    EXPECT_EQ(videotest::hvcCParameterSets(*hvcC), sets);  // the same sets, in order
    EXPECT_EQ((*hvcC)[21] & 3, 3);            // 4-byte lengths
    EXPECT_EQ((*hvcC)[1], track.extradata[1]);  // general profile copied from the SPS

    auto tenBit = videotest::readVideoTrack("hevc10_eac3.mkv");
    auto sets10 = videotest::hvcCParameterSets(tenBit.extradata);
    ASSERT_GE(sets10.size(), 3u);
    auto info10 = parseHevcSequenceParameterSet(sets10[1]);
    ASSERT_TRUE(info10);
    EXPECT_EQ(info10->bitDepthLuma, 10);
}

TEST(FormatDescription, ImpossibleDescriptionsAreRefused) {
    FormatDescriptionRef fd;
    EXPECT_EQ(FormatDescription::createVideo(kCMVideoCodecType_HEVC, 0, 10, nullptr, &fd),
              kCMFormatDescriptionError_InvalidParameter);
    // The width is valid and the height of 20000 is over the limit, so each dimension is checked
    // on its own.
    EXPECT_EQ(FormatDescription::createVideo(kCMVideoCodecType_HEVC, 10, 20000, nullptr, &fd),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(FormatDescription::createVideo(0, 10, 10, nullptr, &fd), kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(FormatDescription::createVideo(kCMVideoCodecType_HEVC, 10, 10, nullptr, nullptr),
              kCMFormatDescriptionError_InvalidParameter);
}

TEST(FormatDescription, ExtensionsAndEquality) {
    FormatExtensions ext;
    ext[kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms] = ExtensionAtoms{{"vpcC", makeAttachmentBytes({1, 0, 0, 0})}};
    ext[kCVImageBufferColorPrimariesKey] = std::string(kCVImageBufferColorPrimaries_ITU_R_2020);
    ext[kCMFormatDescriptionExtension_FullRangeVideo] = false;
    FormatDescriptionRef a, b;
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_VP9, 320, 240, &ext, &a), noErr);
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_VP9, 320, 240, &ext, &b), noErr);
    // The two were created separately, so equality has to compare their contents and not their
    // addresses.
    EXPECT_TRUE(a->equals(*b));
    EXPECT_EQ(a->atom("vpcC")->size(), 4u);
    EXPECT_EQ(a->atom("avcC"), nullptr);
    // The stored value is false, so this asks whether the extension is present, not what it says.
    ASSERT_TRUE(a->extension(kCMFormatDescriptionExtension_FullRangeVideo));
    // Only the last byte of the atom changes, so the comparison must reach into the atom's bytes.
    ext[kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms] = ExtensionAtoms{{"vpcC", makeAttachmentBytes({1, 0, 0, 1})}};
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_VP9, 320, 240, &ext, &b), noErr);
    EXPECT_FALSE(a->equals(*b));
}

// An 'esds' atom laid out as the MPEG-4 part 2 decoder set-up writes it.
Bytes esdsFor(const Bytes& dsi) {
    // Writes a length in groups of seven bits, highest first, with the top bit set on all but the
    // last byte. 80 takes one byte, 0x50; 200 takes two, 0x81 0x48. The do-while gives zero a byte
    // as well.
    auto size = [](std::size_t n) {
        Bytes out;
        Bytes groups;
        do {
            groups.insert(groups.begin(), static_cast<std::uint8_t>(n & 0x7F));
            n >>= 7;
        } while (n);
        for (std::size_t i = 0; i < groups.size(); ++i)
            out.push_back(static_cast<std::uint8_t>(groups[i] | (i + 1 < groups.size() ? 0x80 : 0)));
        return out;
    };
    Bytes dsiDesc = {0x05};
    auto s = size(dsi.size());
    dsiDesc.insert(dsiDesc.end(), s.begin(), s.end());
    dsiDesc.insert(dsiDesc.end(), dsi.begin(), dsi.end());
    Bytes dcd = {0x04};
    // 13 is the length of the fixed fields in body, which stand before the nested descriptor.
    s = size(13 + dsiDesc.size());
    dcd.insert(dcd.end(), s.begin(), s.end());
    Bytes body = {0x20, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    dcd.insert(dcd.end(), body.begin(), body.end());
    dcd.insert(dcd.end(), dsiDesc.begin(), dsiDesc.end());
    Bytes es = {0x03};
    // Counts the three bytes in front of the nested descriptor and the three-byte descriptor that
    // closes the atom.
    s = size(3 + dcd.size() + 3);
    es.insert(es.end(), s.begin(), s.end());
    es.insert(es.end(), {0, 0, 0});
    es.insert(es.end(), dcd.begin(), dcd.end());
    es.insert(es.end(), {0x06, 0x01, 0x02});
    Bytes atom = {0, 0, 0, 0};
    atom.insert(atom.end(), es.begin(), es.end());
    return atom;
}

TEST(ParameterSets, DecoderConfigurationOutOfEsds) {
    // At 80 the lengths on all three levels fit one byte, and at 200 they all need two.
    for (std::size_t n : {1u, 80u, 200u}) {
        Bytes dsi(n);
        for (std::size_t i = 0; i < n; ++i) dsi[i] = static_cast<std::uint8_t>(i * 7);
        // The last three bytes follow the configuration, so cutting only those would lose nothing.
        // For 80 the longest cut below is 105 bytes, one short of the whole configuration.
        Bytes atom = esdsFor(dsi);
        if (n == 80) {
            // 80 bytes with tag and length make 82, then 2 + 13 + 82 = 97, then 2 + 3 + 97 + 3 =
            // 105, and the four leading zero bytes make 109.
            EXPECT_EQ(atom.size(), 109u);
        }
        auto got = decoderSpecificInfoFromEsds(atom);
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(*got, dsi);
        // Every truncation is refused, never read past.
        for (std::size_t cut = 0; cut < atom.size() - 3; ++cut)
            EXPECT_FALSE(decoderSpecificInfoFromEsds(Bytes(atom.begin(), atom.begin() + static_cast<long>(cut))));
    }
    // Each length byte says another follows, and the data ends before the length does.
    EXPECT_FALSE(decoderSpecificInfoFromEsds(Bytes{0, 0, 0, 0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace

// H.264 and HEVC parameter sets and MPEG-4 decoder configurations: the RBSP
// reader, the sequence and picture parameter set parsers, the configuration
// records built from the
// units of an input, the 'esds' descriptor walk, and the decoder's unit walks,
// extraction and fingerprints. The first byte chooses the codec and the
// length-prefix size; the rest is the bitstream.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "decode/VideoParameterSets.hpp"
#include "platform/BitReader.hpp"
#include "platform/ParameterSets.hpp"
#include "platform/PictureParameterSet.hpp"

#include <vector>

namespace brimlo::fuzz {

namespace {

constexpr std::size_t kMaxUnits = 64;

}  // namespace

void parameterSets(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const bool hevc = flags & 1;
    constexpr int kLengthSizes[] = {1, 2, 3, 4};
    const int lengthSize = kLengthSizes[(flags >> 1) & 3];
    const qx::vps::Bytes bytes(cursor.rest(), cursor.restSize());

    BRIMLO_FUZZ_CHECK(platform::unescapeRbsp(bytes).size() <= bytes.size());
    for (const auto& info :
         {platform::parseH264SequenceParameterSet(bytes), platform::parseHevcSequenceParameterSet(bytes)}) {
        if (!info) continue;
        BRIMLO_FUZZ_CHECK(info->width > 0 && info->width <= platform::kMaxPictureDimension);
        BRIMLO_FUZZ_CHECK(info->height > 0 && info->height <= platform::kMaxPictureDimension);
        BRIMLO_FUZZ_CHECK(info->width + info->cropLeft + info->cropRight == info->codedWidth);
        BRIMLO_FUZZ_CHECK(info->bitDepthLuma >= 8 && info->bitDepthLuma <= 16);
    }
    if (const auto pps = platform::parseH264PictureParameterSetHeader(bytes))
        BRIMLO_FUZZ_CHECK(pps->ppsId <= 255 && pps->spsId <= platform::kH264MaxSpsId);
    if (const auto pps = platform::parseHevcPictureParameterSetHeader(bytes))
        BRIMLO_FUZZ_CHECK(pps->ppsId <= 63 && pps->spsId <= platform::kHevcMaxSpsId &&
                          pps->numExtraSliceHeaderBits < 8);
    platform::BitReader rbsp = platform::BitReader::rbsp(bytes);
    while (!rbsp.error()) rbsp.ue();  // every Exp-Golomb code to the end, each bounded
    platform::decoderSpecificInfoFromEsds(bytes);

    std::vector<platform::ParameterSet> units;
    qx::vps::forEachAnnexBUnit(bytes, [&](qx::vps::Bytes unit) {
        units.push_back(qx::vps::trimTrailingZeros(unit));
        qx::vps::nalType(hevc, unit);
        return units.size() < kMaxUnits;
    });
    const int recordLength = lengthSize == 3 ? 4 : lengthSize;
    platform::buildAvcC(units, recordLength);
    platform::buildHvcC(units, recordLength);

    qx::vps::forEachLengthPrefixedUnit(bytes, lengthSize, [](qx::vps::Bytes unit) {
        qx::vps::trimTrailingZeros(unit);
        return true;
    });
    qx::vps::annexBParameterSetFingerprint(bytes, hevc);
    qx::vps::lengthPrefixedParameterSetFingerprint(bytes, hevc, lengthSize);
    qx::vps::recordLengthSize(bytes, hevc);
    qx::vps::beginsWithStartCode(bytes);
    for (auto mode :
         {qx::vps::ExtractMode::Record, qx::vps::ExtractMode::AnnexB, qx::vps::ExtractMode::LengthPrefixed}) {
        const qx::vps::ParameterSetList list = qx::vps::extractParameterSets(bytes, hevc, mode, lengthSize);
        qx::vps::spsFingerprint(list.bytes, hevc);
        if (hevc) qx::vps::hevcSpsScanVerdict(list.bytes);
    }
    if (hevc) qx::vps::hevcSpsScanVerdict(bytes);
}

}  // namespace brimlo::fuzz

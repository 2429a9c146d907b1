// Picture kind of one access unit from its NAL units. Only the first bytes of
// each NAL unit are parsed (header, the first SEI payload type, the slice type).
#include "io/SamplePictureTypes.hpp"

#include "io/HevcConfigRecord.hpp"
#include "platform/BitReader.hpp"
#include "platform/ByteOrder.hpp"
#include "platform/NalUnitHeader.hpp"

namespace qx {

namespace {

// RBSP bytes of an H.264 SEI looked at: the first payload type sits at its start.
constexpr std::size_t kSeiRbspBytes = 64;
constexpr unsigned kSeiRecoveryPoint = 6;

struct Tally {
    bool idr = false, recovery = false, sliceSeen = false, intraSlice = false, interSlice = false;
};

// The first payload type of an SEI RBSP (each leading 0xFF adds 255).
bool firstSeiIsRecoveryPoint(const std::vector<std::uint8_t>& rbsp) {
    unsigned type = 0;
    std::size_t i = 0;
    while (i < rbsp.size() && rbsp[i] == 0xFF) type += 255, ++i;
    return i < rbsp.size() && type + rbsp[i] == kSeiRecoveryPoint;
}

void h264Nal(const std::uint8_t* p, std::size_t n, Tally& t) {
    const int type = p[0] & 0x1F;
    if (type == 5) {
        t.idr = true;
    } else if (type == 6 && n > 2) {
        if (firstSeiIsRecoveryPoint(platform::unescapeRbsp({p + 1, n - 1}, kSeiRbspBytes))) t.recovery = true;
    } else if (type == 1) {
        t.sliceSeen = true;
        auto r = platform::BitReader::rbsp(p + 1, n - 1);
        r.ue();  // first_mb_in_slice
        const std::uint32_t sliceType = r.ue();
        if (r.error() || sliceType > 9) return;
        const std::uint32_t kind = sliceType % 5;
        if (kind == 2 || kind == 4) t.intraSlice = true;  // I or SI
        else t.interSlice = true;
    }
}

void hevcNal(const std::uint8_t* p, std::size_t n, const HevcPpsBits* pps, Tally& t) {
    const int type = platform::hevcNalType(p[0]);
    if (type >= 16 && type <= 23) {
        t.idr = true;
    } else if (type <= 9) {
        t.sliceSeen = true;
        if (!pps) return;
        const int sliceType = hevcSliceType(p, n, *pps);
        if (sliceType == 2) t.intraSlice = true;
        else if (sliceType == 0 || sliceType == 1) t.interSlice = true;
    }
}

}  // namespace

HevcPpsBits hevcConfigParameterSets(const std::uint8_t* extradata, std::size_t size) {
    HevcPpsBits out;
    if (!extradata || size < kHevcRecordHeaderBytes || extradata[0] != 1) return out;
    // The PPS before a malformed unit are kept.
    walkHevcConfigArrays({extradata, size}, [&](int type, std::span<const std::uint8_t> unit) {
        if (unit.size() < 3) return false;
        HevcPpsSliceBits bits;
        bool dependent = false;
        if (type == 34 &&
            parseHevcPpsHeader(unit.data(), unit.size(), bits.ppsId, dependent, bits.extraSliceHeaderBits))
            out.push_back(bits);
        return true;
    });
    return out;
}

int samplePictureTypes(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc,
                       const HevcPpsBits* hevcPps) {
    if (!data || size == 0 || lengthSize < 1 || lengthSize > 4 || size < static_cast<std::size_t>(lengthSize))
        return kPictureUndecided;
    const std::size_t prefix = static_cast<std::size_t>(lengthSize);
    Tally t;
    std::size_t i = 0;
    for (int units = 0; units < kMaxNalUnitsScanned && i + prefix <= size; ++units) {
        const std::size_t len = platform::readBe(data + i, lengthSize);
        i += prefix;
        if (len < 2 || len > size - i) return kPictureUndecided;
        if (hevc) hevcNal(data + i, len, hevcPps, t);
        else h264Nal(data + i, len, t);
        i += len;
    }
    if (t.idr) return kPictureIdr;
    if (t.recovery) return kPictureRecoverable;
    if (t.interSlice) return kPictureInter;
    if (t.sliceSeen && t.intraSlice) return kPictureRecoverable;
    return kPictureUndecided;
}

}  // namespace qx

// Picture kind of one access unit from its NAL units. Only the first bytes of
// each NAL unit are parsed (header, SEI payload types, the slice type).
#include "io/SamplePictureTypes.hpp"

#include "platform/BitReader.hpp"

#include <algorithm>

namespace qx {

namespace {

// RBSP of the first bytes of a NAL unit payload (emulation prevention removed).
constexpr std::size_t kRbspPrefix = 64;

std::vector<std::uint8_t> rbspPrefix(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(std::min(n, kRbspPrefix));
    int zeros = 0;
    for (std::size_t i = 0; i < n && out.size() < kRbspPrefix; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// True when an SEI RBSP carries a recovery point message (payload type 6).
bool seiHasRecoveryPoint(const std::vector<std::uint8_t>& rbsp) {
    std::size_t i = 0;
    while (i < rbsp.size()) {
        unsigned type = 0, size = 0;
        while (i < rbsp.size() && rbsp[i] == 0xFF) type += 255, ++i;
        if (i >= rbsp.size()) return false;
        type += rbsp[i++];
        while (i < rbsp.size() && rbsp[i] == 0xFF) size += 255, ++i;
        if (i >= rbsp.size()) return false;
        size += rbsp[i++];
        if (type == 6) return true;
        i += size;
        if (i < rbsp.size() && rbsp[i] == 0x80) return false;  // trailing bits
    }
    return false;
}

struct Tally {
    bool idr = false, recovery = false, intraSlice = false, interSlice = false;
};

void h264Nal(const std::uint8_t* p, std::size_t n, Tally& t) {
    const int type = p[0] & 0x1F;
    if (type == 5) {
        t.idr = true;
    } else if (type == 6) {
        if (seiHasRecoveryPoint(rbspPrefix(p + 1, n - 1))) t.recovery = true;
    } else if (type == 1) {
        const auto rbsp = rbspPrefix(p + 1, n - 1);
        platform::BitReader br(rbsp);
        br.ue();  // first_mb_in_slice
        const unsigned sliceType = br.ue();
        if (!!br.error() || sliceType > 9) return;
        const unsigned kind = sliceType % 5;
        if (kind == 2 || kind == 4) t.intraSlice = true;  // I or SI
        else t.interSlice = true;
    }
}

void hevcNal(const std::uint8_t* p, std::size_t n, const HevcPpsBits* pps, Tally& t) {
    if (n < 2) return;
    const int type = (p[0] >> 1) & 0x3F;
    if (type >= 16 && type <= 21) {
        t.idr = true;
    } else if (type == 39) {
        if (seiHasRecoveryPoint(rbspPrefix(p + 2, n - 2))) t.recovery = true;
    } else if (type <= 9) {
        const auto rbsp = rbspPrefix(p + 2, n - 2);
        platform::BitReader br(rbsp);
        if (br.bit() != 1) return;  // only the first slice segment has a readable type here
        const unsigned ppsId = br.ue();
        unsigned extra = 0;
        if (pps) {
            auto it = pps->find(ppsId);
            if (it != pps->end()) extra = it->second;
        }
        br.bits(static_cast<int>(extra));
        const unsigned sliceType = br.ue();
        if (!!br.error() || sliceType > 2) return;
        if (sliceType == 2) t.intraSlice = true;
        else t.interSlice = true;
    }
}

}  // namespace

HevcPpsBits hevcConfigParameterSets(const std::uint8_t* extradata, std::size_t size) {
    HevcPpsBits out;
    if (!extradata || size < 23 || extradata[0] != 1) return out;
    std::size_t i = 23;
    const unsigned arrays = extradata[22];
    for (unsigned a = 0; a < arrays && i + 3 <= size; ++a) {
        const int type = extradata[i] & 0x3F;
        const unsigned count = (extradata[i + 1] << 8) | extradata[i + 2];
        i += 3;
        for (unsigned k = 0; k < count && i + 2 <= size; ++k) {
            const std::size_t len = (extradata[i] << 8) | extradata[i + 1];
            i += 2;
            if (len > size - i) return out;
            if (type == 34 && len > 2) {
                const auto rbsp = rbspPrefix(extradata + i + 2, len - 2);
                platform::BitReader br(rbsp);
                const unsigned ppsId = br.ue();
                br.ue();   // sps id
                br.bit();  // dependent_slice_segments_enabled_flag
                br.bit();  // output_flag_present_flag
                const unsigned extra = br.bits(3);
                if (!br.error() && ppsId < 64) out[ppsId] = extra;
            }
            i += len;
        }
    }
    return out;
}

int samplePictureTypes(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc,
                       const HevcPpsBits* hevcPps) {
    if (!data || lengthSize < 1 || lengthSize > 4) return kPictureUndecided;
    Tally t;
    std::size_t i = 0;
    for (int units = 0; units < kMaxNalUnitsScanned && i + lengthSize <= size; ++units) {
        std::size_t len = 0;
        for (int k = 0; k < lengthSize; ++k) len = (len << 8) | data[i + k];
        i += lengthSize;
        if (len == 0) continue;
        if (len > size - i) break;  // truncated: judge what was seen
        if (hevc) hevcNal(data + i, len, hevcPps, t);
        else h264Nal(data + i, len, t);
        i += len;
    }
    if (t.idr) return kPictureIdr;
    if (t.recovery) return kPictureRecoverable;
    if (t.interSlice) return kPictureInter;
    if (t.intraSlice) return kPictureRecoverable;
    return kPictureUndecided;
}

}  // namespace qx

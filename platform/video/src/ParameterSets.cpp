#include "platform/ParameterSets.hpp"

#include "platform/BitReader.hpp"

#include <algorithm>

namespace platform {
namespace {

bool skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int delta = r.se();
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
        if (r.error()) return false;
    }
    return true;
}

bool sizeOk(int w, int h) { return w >= 1 && h >= 1 && w <= kMaxPictureDimension && h <= kMaxPictureDimension; }

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::optional<SequenceHeaderInfo> parseH264SequenceParameterSet(ParameterSet sps) {
    if (sps.size() < 4 || sps.size() > kMaxParameterSetBytes || (sps[0] & 0x1F) != 7) return std::nullopt;
    std::vector<std::uint8_t> rbsp = unescapeRbsp(sps.subspan(1));
    BitReader r(rbsp);
    SequenceHeaderInfo info;
    info.profile = static_cast<int>(r.bits(8));
    r.bits(8);  // constraint flags
    info.level = static_cast<int>(r.bits(8));
    if (r.ue() > 31) return std::nullopt;
    bool separateColourPlane = false;
    switch (info.profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
        case 139: case 134: case 135: {
            std::uint32_t chroma = r.ue();
            if (chroma > 3) return std::nullopt;
            info.chromaFormat = static_cast<int>(chroma);
            if (chroma == 3) separateColourPlane = r.bit();
            std::uint32_t dl = r.ue(), dc = r.ue();
            if (dl > 6 || dc > 6) return std::nullopt;
            info.bitDepthLuma = static_cast<int>(dl) + 8;
            info.bitDepthChroma = static_cast<int>(dc) + 8;
            r.bit();  // qpprime_y_zero_transform_bypass
            if (r.bit()) {
                const int lists = chroma == 3 ? 12 : 8;
                for (int i = 0; i < lists; ++i)
                    if (r.bit() && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
            }
            break;
        }
        default: break;
    }
    if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
    std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        if (r.ue() > 12) return std::nullopt;
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !r.error(); ++i) r.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    std::uint32_t wMbs = r.ue() + 1, hMapUnits = r.ue() + 1;
    bool frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();
    r.bit();  // direct_8x8_inference
    std::uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bit()) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    if (r.error() || wMbs > 1024 || hMapUnits > 1024) return std::nullopt;
    const int chromaArray = separateColourPlane ? 0 : info.chromaFormat;
    const int subW = chromaArray == 1 || chromaArray == 2 ? 2 : 1;
    const int subH = chromaArray == 1 ? 2 : 1;
    const int cropX = chromaArray == 0 ? 1 : subW;
    const int cropY = (chromaArray == 0 ? 1 : subH) * (frameMbsOnly ? 1 : 2);
    const std::int64_t w = std::int64_t{wMbs} * 16 - std::int64_t{cropX} * (std::int64_t{cl} + cr);
    const std::int64_t h = std::int64_t{hMapUnits} * 16 * (frameMbsOnly ? 1 : 2) - std::int64_t{cropY} * (std::int64_t{ct} + cb);
    if (w < 1 || h < 1 || !sizeOk(static_cast<int>(w), static_cast<int>(h))) return std::nullopt;
    info.width = static_cast<int>(w);
    info.height = static_cast<int>(h);
    return info;
}

std::optional<SequenceHeaderInfo> parseHevcSequenceParameterSet(ParameterSet sps) {
    if (sps.size() < 16 || sps.size() > kMaxParameterSetBytes || ((sps[0] >> 1) & 0x3F) != 33) return std::nullopt;
    std::vector<std::uint8_t> rbsp = unescapeRbsp(sps.subspan(2));
    if (rbsp.size() < 13) return std::nullopt;
    BitReader r(rbsp);
    SequenceHeaderInfo info;
    r.bits(4);  // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = static_cast<int>(r.bits(3));
    if (maxSubLayersMinus1 > 6) return std::nullopt;
    info.maxSubLayers = maxSubLayersMinus1 + 1;
    info.temporalIdNesting = r.bit();
    std::copy(rbsp.begin() + 1, rbsp.begin() + 13, info.generalProfileTierLevel);
    r.skip(96);  // general profile, tier, compatibility, constraints, level
    info.profile = info.generalProfileTierLevel[0] & 0x1F;
    info.level = info.generalProfileTierLevel[11];
    bool subProfile[8] = {}, subLevel[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        subProfile[i] = r.bit();
        subLevel[i] = r.bit();
    }
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i) r.bits(2);
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (subProfile[i]) r.skip(88);
        if (subLevel[i]) r.skip(8);
    }
    if (r.ue() > 15) return std::nullopt;  // sps_seq_parameter_set_id
    std::uint32_t chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    info.chromaFormat = static_cast<int>(chroma);
    bool separate = chroma == 3 ? r.bit() : false;
    std::uint32_t w = r.ue(), h = r.ue();
    if (r.error() || w > static_cast<std::uint32_t>(kMaxPictureDimension) ||
        h > static_cast<std::uint32_t>(kMaxPictureDimension))
        return std::nullopt;
    std::int64_t cw = w, chh = h;
    if (r.bit()) {  // conformance_window_flag
        const int chromaArray = separate ? 0 : info.chromaFormat;
        const int subW = chromaArray == 1 || chromaArray == 2 ? 2 : 1;
        const int subH = chromaArray == 1 ? 2 : 1;
        std::int64_t l = r.ue(), rr = r.ue(), t = r.ue(), b = r.ue();
        cw -= subW * (l + rr);
        chh -= subH * (t + b);
    }
    std::uint32_t dl = r.ue(), dc = r.ue();
    if (r.error() || dl > 8 || dc > 8 || !sizeOk(static_cast<int>(std::max<std::int64_t>(cw, 0)),
                                                 static_cast<int>(std::max<std::int64_t>(chh, 0))))
        return std::nullopt;
    info.bitDepthLuma = static_cast<int>(dl) + 8;
    info.bitDepthChroma = static_cast<int>(dc) + 8;
    info.width = static_cast<int>(cw);
    info.height = static_cast<int>(chh);
    return info;
}

std::optional<std::vector<std::uint8_t>> buildAvcC(const std::vector<ParameterSet>& sets, int nalUnitLength) {
    if (nalUnitLength != 1 && nalUnitLength != 2 && nalUnitLength != 4) return std::nullopt;
    std::vector<ParameterSet> sps, pps;
    for (const auto& s : sets) {
        if (s.empty() || s.size() > kMaxParameterSetBytes) return std::nullopt;
        int type = s[0] & 0x1F;
        if (type == 7) sps.push_back(s);
        else if (type == 8) pps.push_back(s);
        else return std::nullopt;
    }
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return std::nullopt;
    if (sps[0].size() < 4 || !parseH264SequenceParameterSet(sps[0])) return std::nullopt;
    std::vector<std::uint8_t> out = {1, sps[0][1], sps[0][2], sps[0][3],
                                     static_cast<std::uint8_t>(0xFC | (nalUnitLength - 1)),
                                     static_cast<std::uint8_t>(0xE0 | sps.size())};
    for (const auto& s : sps) {
        put16(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const auto& p : pps) {
        put16(out, p.size());
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> buildHvcC(const std::vector<ParameterSet>& sets, int nalUnitLength) {
    if (nalUnitLength != 1 && nalUnitLength != 2 && nalUnitLength != 4) return std::nullopt;
    std::vector<ParameterSet> byType[3];
    for (const auto& s : sets) {
        if (s.size() < 2 || s.size() > kMaxParameterSetBytes) return std::nullopt;
        int type = (s[0] >> 1) & 0x3F;
        if (type < 32 || type > 34) return std::nullopt;
        byType[type - 32].push_back(s);
    }
    if (byType[1].empty() || byType[2].empty()) return std::nullopt;
    auto info = parseHevcSequenceParameterSet(byType[1][0]);
    if (!info) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.push_back(1);
    out.insert(out.end(), info->generalProfileTierLevel, info->generalProfileTierLevel + 11);  // up to the level
    out.push_back(info->generalProfileTierLevel[11]);
    out.push_back(0xF0);  // min_spatial_segmentation_idc 0
    out.push_back(0x00);
    out.push_back(0xFC);  // parallelismType 0
    out.push_back(static_cast<std::uint8_t>(0xFC | info->chromaFormat));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info->bitDepthLuma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info->bitDepthChroma - 8)));
    out.push_back(0);  // avgFrameRate
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>((info->maxSubLayers << 3) | (info->temporalIdNesting ? 4 : 0) |
                                            (nalUnitLength - 1)));
    std::uint8_t arrays = 0;
    for (const auto& t : byType) arrays += t.empty() ? 0 : 1;
    out.push_back(arrays);
    for (int t = 0; t < 3; ++t) {
        if (byType[t].empty()) continue;
        out.push_back(static_cast<std::uint8_t>(0x80 | (32 + t)));
        put16(out, byType[t].size());
        for (const auto& s : byType[t]) {
            put16(out, s.size());
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decoderSpecificInfoFromEsds(std::span<const std::uint8_t> esds) {
    // Descriptor walk: tag, expandable size (at most 4 bytes), body.
    std::size_t pos = 4;  // version and flags
    auto readDescriptor = [&](std::uint8_t* tag, std::size_t* size) {
        if (pos >= esds.size()) return false;
        *tag = esds[pos++];
        *size = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos >= esds.size()) return false;
            std::uint8_t b = esds[pos++];
            *size = (*size << 7) | (b & 0x7F);
            if (!(b & 0x80)) return *size <= esds.size() - pos;
        }
        return false;
    };
    std::uint8_t tag = 0;
    std::size_t size = 0;
    if (esds.size() < 5 || !readDescriptor(&tag, &size) || tag != 0x03) return std::nullopt;
    if (pos + 3 > esds.size()) return std::nullopt;
    pos += 2;  // ES_ID
    std::uint8_t flags = esds[pos++];
    if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
    if (flags & 0x40) {
        if (pos >= esds.size()) return std::nullopt;
        pos += 1 + esds[pos];  // URL
    }
    if (flags & 0x20) pos += 2;  // OCR_ES_Id
    if (!readDescriptor(&tag, &size) || tag != 0x04 || size < 13) return std::nullopt;
    pos += 13;
    if (!readDescriptor(&tag, &size) || tag != 0x05) return std::nullopt;
    return std::vector<std::uint8_t>(esds.begin() + static_cast<std::ptrdiff_t>(pos),
                                     esds.begin() + static_cast<std::ptrdiff_t>(pos + size));
}

}  // namespace platform

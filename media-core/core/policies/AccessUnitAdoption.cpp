#include "core/policies/AccessUnitAdoption.hpp"

#include "core/policies/BitstreamLayout.hpp"
#include "io/AccessUnitAnalysis.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/NalChainChecks.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <utility>

namespace qx {

namespace {

bool beginsWithStartCode(const std::uint8_t* p, std::size_t n) {
    return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) || (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// The fields both analyses share.
template <class Analysis>
void take(Analysis&& r, AccessUnitAdoption& a) {
    a.ok = r.ok;
    a.layout = r.layout;
    a.configRecord = std::move(r.configRecord);
    a.spsCount = r.spsCount;
    a.ppsCount = r.ppsCount;
}

}  // namespace

bool extradataFramesPacket(int codecId, const std::uint8_t* extradata, int extradataSize, const std::uint8_t* packet,
                           std::size_t packetSize) {
    const bool hevc = codecId == AV_CODEC_ID_HEVC;
    if ((codecId != AV_CODEC_ID_H264 && !hevc) || !packet || packetSize == 0) return true;
    const std::size_t size = extradata ? static_cast<std::size_t>(std::max(extradataSize, 0)) : 0;
    const BitstreamLayout layout = bitstreamLayoutFor(codecId, extradata, size);
    switch (layout.kind) {
    case 1:
        if (!(hevc ? hevcConfigRecordValid(extradata, size) : avcConfigRecordValid(extradata, size))) return false;
        return checkNalLengthChain(packet, packetSize, layout.nalLengthSize, hevc).verdict == kNalChainClean;
    case 2: return beginsWithStartCode(packet, packetSize);
    default: return false;  // extradata that is neither a record nor parameter sets
    }
}

AccessUnitAdoption analyseFirstAccessUnit(int codecId, const std::uint8_t* extradata, int extradataSize,
                                          const std::uint8_t* packet, std::size_t packetSize) {
    AccessUnitAdoption a;
    if (!packet || packetSize < kAccessUnitAnalysisMinBytes) return a;
    if (codecId == AV_CODEC_ID_H264) {
        take(analyzeH264AccessUnit(packet, packetSize, extradata, extradataSize), a);
    } else if (codecId == AV_CODEC_ID_HEVC) {
        HevcAccessUnitAnalysis r = analyzeHevcAccessUnit(packet, packetSize, extradata, extradataSize);
        a.vpsCount = r.vpsCount;
        take(std::move(r), a);
    }
    if (a.configRecord.empty()) a.ok = false;
    return a;
}

}  // namespace qx

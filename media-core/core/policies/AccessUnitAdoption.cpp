/*
 * Chooses the analysis that matches the codec, runs it on the first packet and copies its outcome
 * into one common result through take. Only the HEVC branch fills vpsCount, since take copies just
 * the shared fields.
 */
#include "core/policies/AccessUnitAdoption.hpp"

#include "io/AccessUnitAnalysis.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <algorithm>
#include <utility>

namespace qx {

namespace {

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
    // Success without a configuration record would leave nothing to use as extradata, so ok then
    // becomes false.
    if (a.configRecord.empty()) a.ok = false;
    return a;
}

}  // namespace qx

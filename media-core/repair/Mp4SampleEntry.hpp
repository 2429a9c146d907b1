// The sample description a sample-table repair can reason about: one plain
// "avc1", "avc3", "hvc1" or "hev1" entry whose media lie in the same file,
// not encrypted, with exactly one configuration record of its own codec that
// carries one progressive SPS and one PPS (and, for HEVC, a VPS). The copies
// of those parameter sets let a repair check in-band ones byte for byte.
//
// Pure functions of the reader; any thread. Records are at most
// kSampleEntryMaxRecord bytes and each parameter set at most
// kParamSetMaxBytes.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"

#include <cstdint>
#include <vector>

namespace qxresil {

inline constexpr std::int64_t kSampleEntryMaxRecord = 65536;
inline constexpr std::size_t kParamSetMaxBytes = 512;

struct Mp4SampleEntryInfo {
    bool isHevc = false;
    int nalLengthSize = 0;  // 1 to 4
    int spsId = -1;
    int ppsId = -1;
    // Whole NAL units with their headers; the VPS only for HEVC.
    std::vector<std::uint8_t> sps, pps, vps;
};

bool parseSampleEntry(const qx::PositionalReader& reader, const Mp4TrackBoxes& track, Mp4SampleEntryInfo& out,
                      const AbortTest* abort);

}  // namespace qxresil

// qxresil::TsPsiMap: the program description of an MPEG transport stream
// that the strict PSI walker (repair/TsPsiWalker.hpp) accepted, in the form
// the transport stream repairs keep it between calls: which PIDs carry video
// and audio, the PAT and PMT as found and where they lie.
#pragma once

#include "io/TsGeometry.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace qxresil {

// What a strict walk accepted. Offsets are relative to the start of the reader
// walked. The default value (pmtValid false) is the answer "nothing trusted".
struct TsPsiMap {
    std::map<std::int32_t, std::uint8_t> videoPids;  // PID → stream type 0x1B or 0x24
    bool hasVideo = false;
    std::map<std::int32_t, std::uint8_t> audioPids;  // PID → 0x03, 0x04, 0x0F, 0x81 or 0x87
    bool pmtValid = false;
    TsGeometry geometry;
    std::int32_t transportStreamId = -1;
    std::int32_t programNumber = -1;
    std::int32_t pmtPid = -1;
    std::int32_t patVersion = -1;
    std::int32_t pmtVersion = -1;
    std::int32_t pcrPid = -1;
    std::vector<std::uint8_t> patSection;  // header to CRC
    std::vector<std::uint8_t> pmtSection;
    std::int64_t patOffset = -1;  // the packet (prefix included) in which the PAT begins
    std::int64_t pmtEnd = -1;     // just past the packet in which the PMT ends
};

}  // namespace qxresil

// What the NAL units of one access unit hold: its parameter sets, which
// parameter sets its slices name, and whether they form a whole a decoder can
// start from (qx::H264ParameterSetCensus, qx::HevcParameterSetCensus). The
// access-unit analysis fills one census per framing it tries.
//
// Value objects; one per thread. Each unit costs the few RBSP bytes its
// identifiers take (an HEVC SPS is read whole) and constant-time look-ups.
#pragma once

#include "platform/SequenceParameterSet.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qx {

using NalUnitBytes = std::vector<std::uint8_t>;

struct H264ParameterSetCensus {
    struct Sps {
        std::int32_t id = 0;  // seq_parameter_set_id
        NalUnitBytes bytes;   // the whole unit, header included
    };
    std::vector<Sps> sps;
    std::vector<std::pair<std::int32_t, std::int32_t>> ppsRefs;  // (pic_parameter_set_id, seq_parameter_set_id)
    std::vector<NalUnitBytes> pps;                               // same order as ppsRefs
    std::int32_t idrSlices = 0;
    std::int32_t slices = 0;
    std::int32_t unresolvedSlices = 0;

    // unit: one NAL unit without its length prefix or start code.
    void addNal(const std::uint8_t* unit, std::size_t length);
    // An SPS, a PPS, an IDR slice, every slice's PPS known and every PPS's SPS known.
    bool isComplete() const;

private:
    // Identifiers are matched, not range checked: kept as read (32 bits).
    std::unordered_set<std::uint32_t> spsIds_;
    std::unordered_set<std::uint32_t> ppsIds_;
};

struct HevcParameterSetCensus {
    std::vector<NalUnitBytes> vps;
    std::vector<NalUnitBytes> sps;
    std::vector<NalUnitBytes> pps;
    std::vector<platform::SequenceHeaderInfo> spsInfo;           // one per accepted SPS
    std::vector<std::pair<std::int32_t, std::int32_t>> ppsRefs;  // (pps id, sps id)
    std::int32_t irapSlices = 0;
    std::int32_t slices = 0;
    std::int32_t badUnits = 0;
    std::int32_t malformedUnits = 0;

    void addNal(const std::uint8_t* unit, std::size_t length);
    // A VPS, an SPS, a PPS, an IRAP slice, no bad or malformed unit, every
    // PPS's SPS known.
    bool isComplete() const;

private:
    std::uint64_t ppsIds_ = 0;  // bit per pps id (0 to 63)
    std::uint16_t spsIds_ = 0;  // bit per sps id (0 to 15)
};

}  // namespace qx

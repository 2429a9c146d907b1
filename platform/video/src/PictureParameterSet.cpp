/*
 * Reads the first fields of H.264 and HEVC picture parameter sets, enough to link a PPS to its SPS
 * and to know which optional slice header fields exist. A wrong NAL type or an id out of range
 * yields nullopt.
 */
#include "platform/PictureParameterSet.hpp"

#include "platform/BitReader.hpp"
#include "platform/NalUnitHeader.hpp"

namespace platform {
namespace {

constexpr std::uint32_t kH264MaxPpsId = 255;
constexpr std::uint32_t kHevcMaxPpsId = 63;

}  // namespace

std::optional<PictureParameterSetHeader> parseH264PictureParameterSetHeader(ParameterSet pps) {
    if (pps.size() < 2 || (pps[0] & 0x1F) != 8) return std::nullopt;
    BitReader r = BitReader::rbsp(pps.subspan(1));
    PictureParameterSetHeader h;
    h.ppsId = r.ue();
    h.spsId = r.ue();
    if (r.error() || h.ppsId > kH264MaxPpsId || h.spsId > kH264MaxSpsId) return std::nullopt;
    // Taken before the read, so it locates the flag itself within the payload behind the NAL
    // header byte.
    h.entropyCodingModeBit = r.position();
    h.entropyCodingMode = r.bit() != 0;
    h.bottomFieldPicOrderInFramePresent = r.bit() != 0;
    h.numSliceGroupsMinus1 = r.ue();
    // Data that ends after the ids still returns a header; callers must test this before using the
    // later fields.
    h.flagsRead = !r.error();
    return h;
}

std::optional<PictureParameterSetHeader> parseHevcPictureParameterSetHeader(ParameterSet pps) {
    if (pps.size() < 3 || platform::hevcNalType(pps[0]) != 34) return std::nullopt;
    BitReader r = BitReader::rbsp(pps.subspan(2));
    PictureParameterSetHeader h;
    h.ppsId = r.ue();
    h.spsId = r.ue();
    if (r.error() || h.ppsId > kHevcMaxPpsId || h.spsId > kHevcMaxSpsId) return std::nullopt;
    h.dependentSliceSegmentsEnabled = r.bit() != 0;
    h.outputFlagPresent = r.bit() != 0;
    h.numExtraSliceHeaderBits = r.bits(3);
    h.flagsRead = !r.error();
    return h;
}

}  // namespace platform

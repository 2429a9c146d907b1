/*
 * Sorts H.264 and HEVC NAL units by type, copies the parameter sets and notes which identifiers
 * have been seen. The order of addNal calls matters for slices: each is checked against the PPS
 * ids seen so far, so a PPS that comes later does not help it. The link from PPS to SPS waits
 * until isComplete, so those two may arrive in either order.
 */
#include "io/ParameterSetCensus.hpp"

#include "platform/BitReader.hpp"
#include "platform/NalUnitHeader.hpp"
#include "platform/PictureParameterSet.hpp"
#include "platform/SequenceParameterSet.hpp"

namespace qx {

namespace {

constexpr std::uint32_t kHevcMaxPpsId = 63;

NalUnitBytes copyUnit(const std::uint8_t* unit, std::size_t length) { return NalUnitBytes(unit, unit + length); }

}  // namespace

void H264ParameterSetCensus::addNal(const std::uint8_t* unit, std::size_t length) {
    // A null or header-only unit is skipped without a count, whereas the HEVC census counts a null
    // or one-byte unit as malformed.
    if (!unit || length <= 1) return;
    const int type = unit[0] & 0x1F;
    if (type == 8) {
        const auto header = platform::parseH264PictureParameterSetHeader({unit, length});
        if (!header) return;
        ppsRefs.emplace_back(static_cast<std::int32_t>(header->ppsId), static_cast<std::int32_t>(header->spsId));
        pps.push_back(copyUnit(unit, length));
        ppsIds_.insert(header->ppsId);
    } else if (type == 7) {
        auto r = platform::BitReader::rbsp(unit + 1, length - 1);
        r.bits(24);  // profile_idc, constraint flags, level_idc
        const std::uint32_t spsId = r.ue();
        if (r.error()) return;
        sps.push_back({static_cast<std::int32_t>(spsId), copyUnit(unit, length)});
        spsIds_.insert(spsId);
    } else if (type >= 1 && type <= 5) {
        ++slices;
        if (type == 5) ++idrSlices;
        auto r = platform::BitReader::rbsp(unit + 1, length - 1);
        r.ue();  // first_mb_in_slice
        r.ue();  // slice_type
        const std::uint32_t ppsId = r.ue();
        if (r.error() || ppsIds_.count(ppsId) == 0) ++unresolvedSlices;
    }
}

bool H264ParameterSetCensus::isComplete() const {
    if (sps.empty() || ppsRefs.empty() || idrSlices == 0 || unresolvedSlices != 0) return false;
    for (const auto& ref : ppsRefs) {
        // Large ids were stored as negative numbers; the cast back restores them, so 4294967294,
        // kept as -2, still matches.
        if (spsIds_.count(static_cast<std::uint32_t>(ref.second)) == 0) return false;
    }
    return true;
}

void HevcParameterSetCensus::addNal(const std::uint8_t* unit, std::size_t length) {
    // The masks test forbidden_zero_bit and nuh_temporal_id_plus1, which H.265 forbids to be 0.
    if (!unit || length < 2 || (unit[0] & 0x80) != 0 || (unit[1] & 0x07) == 0) {
        ++malformedUnits;
        return;
    }
    const int type = platform::hevcNalType(unit[0]);
    if (type == 34) {
        if (length == 2) {
            ++badUnits;
            return;
        }
        const auto header = platform::parseHevcPictureParameterSetHeader({unit, length});
        if (!header) {
            ++badUnits;
            return;
        }
        ppsRefs.emplace_back(static_cast<std::int32_t>(header->ppsId), static_cast<std::int32_t>(header->spsId));
        pps.push_back(copyUnit(unit, length));
        ppsIds_ |= std::uint64_t{1} << header->ppsId;
    } else if (type == 33) {
        const auto info = platform::parseHevcSequenceParameterSet({unit, length});
        if (!info) {
            ++badUnits;
            return;
        }
        spsInfo.push_back(*info);
        sps.push_back(copyUnit(unit, length));
        spsIds_ = static_cast<std::uint16_t>(spsIds_ | (1u << info->spsId));
    } else if (type == 32) {
        vps.push_back(copyUnit(unit, length));
    } else if (type < 32) {
        ++slices;
        // Counted before the payload is read, so a damaged slice can raise both irapSlices and
        // badUnits.
        if (type >= 16 && type <= 21) ++irapSlices;
        if (length == 2) {
            ++badUnits;
            return;
        }
        auto r = platform::BitReader::rbsp(unit + 2, length - 2);
        r.bit();                                // first_slice_segment_in_pic_flag
        // Types 22 and 23 carry the flag too, though they are not counted above; leaving its bit
        // unread would shift the id that follows.
        if (type >= 16 && type <= 23) r.bit();  // no_output_of_prior_pics_flag
        const std::uint32_t ppsId = r.ue();
        // The range test must come before the shift: shifting a 64-bit value by an id of 64 is
        // undefined.
        if (r.error() || ppsId > kHevcMaxPpsId || (ppsIds_ & (std::uint64_t{1} << ppsId)) == 0) ++badUnits;
    }
}

bool HevcParameterSetCensus::isComplete() const {
    if (vps.empty() || spsInfo.empty() || ppsRefs.empty() || irapSlices == 0 || badUnits != 0 ||
        malformedUnits != 0)
        return false;
    for (const auto& ref : ppsRefs) {
        // An id from 16 to 31 finds no bit in the 16-bit mask and so counts as unknown.
        if ((spsIds_ & (1u << ref.second)) == 0) return false;
    }
    return true;
}

}  // namespace qx

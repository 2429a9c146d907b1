// The NAL unit arrays of an HEVC decoder configuration record (ISO/IEC
// 14496-15 8.3.3.1, the payload of an 'hvcC' box): numOfArrays at byte 22,
// then per array one byte whose low six bits are the NAL type, a big-endian
// 16-bit unit count and the units, each behind a big-endian 16-bit length.
// Every reader of a record's parameter sets walks them here, so the bounds
// are checked in one place: an array header needs its three bytes and a unit
// its length (at least 2, the NAL header) inside the record.
//
// Pure; any thread.
#pragma once

#include "platform/ByteOrder.hpp"
#include "platform/NalUnitHeader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qx {

// The fixed part of the record, before the arrays.
inline constexpr std::size_t kHevcRecordHeaderBytes = 23;
// The smallest unit an array may hold: the two-byte NAL header.
inline constexpr std::size_t kHevcRecordMinUnitBytes = 2;

using platform::hevcNalType;

// Walks the numOfArrays arrays of `record` (at least kHevcRecordHeaderBytes
// long), calling visit(arrayType, unit) for every unit in order; a visit that
// returns false ends the walk as a failure. True when every array was read
// whole; *end (may be null) then receives the offset just past the last one,
// which a strict reader compares with the record's length.
template <class Visit>
bool walkHevcConfigArrays(std::span<const std::uint8_t> record, Visit&& visit, std::size_t* end = nullptr) {
    if (record.size() < kHevcRecordHeaderBytes) return false;
    const std::size_t length = record.size();
    const int arrays = record[22];
    std::size_t pos = kHevcRecordHeaderBytes;
    for (int a = 0; a < arrays; ++a) {
        if (length - pos < 3) return false;
        const int type = record[pos] & 0x3F;
        const std::uint32_t units = platform::readBe16(record.data() + pos + 1);
        pos += 3;
        for (std::uint32_t u = 0; u < units; ++u) {
            if (length - pos < 2) return false;
            const std::size_t unit = platform::readBe16(record.data() + pos);
            pos += 2;
            if (unit < kHevcRecordMinUnitBytes || unit > length - pos) return false;
            if (!visit(type, record.subspan(pos, unit))) return false;
            pos += unit;
        }
    }
    if (end) *end = pos;
    return true;
}

}  // namespace qx

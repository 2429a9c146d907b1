// The parameter-set lists of an H.264 decoder configuration record (ISO/IEC
// 14496-15 5.3.3.1, the payload of an 'avcC' box): the NAL length size in
// byte 4's low two bits, the SPS count in byte 5's low five bits and the SPS,
// then a count byte and the PPS, each unit behind a big-endian 16-bit length.
// Every reader of a record's parameter sets walks them here, so the bounds
// are checked in one place: a unit needs its length (at least 1, the NAL
// header) inside the record, and the PPS count byte must be there.
//
// Pure; any thread.
#pragma once

#include "platform/ByteOrder.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qx {

// The fixed part before the SPS: version, profile, compatibility, level,
// length size and SPS count.
inline constexpr std::size_t kAvcRecordHeaderBytes = 6;
// The list types the walk reports: the NAL types the lists must hold.
inline constexpr int kAvcRecordSpsList = 7;
inline constexpr int kAvcRecordPpsList = 8;

// The NAL length size the record declares (1 to 4); the record holds at
// least kAvcRecordHeaderBytes.
inline int avcRecordLengthSize(std::span<const std::uint8_t> record) { return (record[4] & 3) + 1; }

// Walks the SPS and then the PPS of `record`, calling visit(listType, unit)
// for every unit in order, listType kAvcRecordSpsList or kAvcRecordPpsList; a
// visit that returns false ends the walk as a failure. True when both lists
// were read whole; *end (may be null) then receives the offset just past the
// last PPS. Counts of zero walk as empty lists: callers that need a set count
// what they were shown.
template <class Visit>
bool walkAvcConfigSets(std::span<const std::uint8_t> record, Visit&& visit, std::size_t* end = nullptr) {
    if (record.size() <= kAvcRecordHeaderBytes) return false;
    const std::size_t length = record.size();
    std::size_t pos = kAvcRecordHeaderBytes;
    const auto list = [&](int listType, int count) {
        for (int i = 0; i < count; ++i) {
            if (length - pos < 2) return false;
            const std::size_t unit = platform::readBe16(record.data() + pos);
            pos += 2;
            if (unit == 0 || unit > length - pos) return false;
            if (!visit(listType, record.subspan(pos, unit))) return false;
            pos += unit;
        }
        return true;
    };
    if (!list(kAvcRecordSpsList, record[5] & 0x1F) || pos >= length) return false;
    const int ppsCount = record[pos++];
    if (!list(kAvcRecordPpsList, ppsCount)) return false;
    if (end) *end = pos;
    return true;
}

}  // namespace qx

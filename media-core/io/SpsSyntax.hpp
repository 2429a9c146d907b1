// Syntax pieces the H.264 and H.265 sequence parameter set readers share:
// signed Exp-Golomb codes, the H.264 profiles with chroma and scaling fields
// and their scaling lists, and the VUI fields ahead of the timing information
// (the same in H.264 E.1.1 and H.265 E.2.1).
//
// Pure; any thread.
#pragma once

#include "io/RbspBitReader.hpp"

#include <cstdint>

namespace qx {

// One signed Exp-Golomb code (se(v)).
inline std::int32_t readSe(RbspBitReader& r) {
    const std::uint32_t k = r.readUe();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
}

// One H.264 scaling_list() of size 16 or 64 (7.3.2.1.1.1).
inline void skipH264ScalingList(RbspBitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.overrun(); ++j) {
        // delta_scale is -128 to 127 in a conforming stream; a hostile one may
        // hold any 32-bit value, so the sum is taken wide and wrapped into 0..255.
        if (next != 0) next = static_cast<int>(((last + std::int64_t{readSe(r)}) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

// Reads past aspect_ratio_info .. chroma_loc_info; an overrun shows in r.
inline void skipVuiDisplayFields(RbspBitReader& r) {
    if (r.readBits(1)) {                           // aspect_ratio_info_present_flag
        if (r.readBits(8) == 255) r.readBits(32);  // extended SAR
    }
    if (r.readBits(1)) r.readBits(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.readBits(1)) {               // video_signal_type_present_flag
        r.readBits(4);                 // video_format, video_full_range_flag
        if (r.readBits(1)) r.readBits(24);  // colour description
    }
    if (r.readBits(1)) {  // chroma_loc_info_present_flag
        r.readUe();
        r.readUe();
    }
}

// The H.264 profiles whose SPS carries chroma format, bit depths and scaling
// lists (7.3.2.1.1).
inline bool h264HighProfile(std::uint32_t profileIdc) {
    switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

}  // namespace qx

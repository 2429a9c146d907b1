#include "io/H264SpsTiming.hpp"

#include "io/RbspBitReader.hpp"

namespace qx {

namespace {

// The RBSP bytes read after the NAL header: enough for any SPS up to its VUI timing.
constexpr std::size_t kSpsByteLimit = 512;

std::int32_t readSe(RbspBitReader& r) {
    const std::uint32_t k = r.readUe();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
}

void skipScalingList(RbspBitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.overrun(); ++j) {
        // delta_scale is -128 to 127 in a conforming stream; a hostile one may
        // hold any 32-bit value, so the sum is taken wide and wrapped into 0..255.
        if (next != 0) next = static_cast<int>(((last + std::int64_t{readSe(r)}) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

bool highProfile(std::uint32_t p) {
    switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

}  // namespace

H264SpsTiming parseH264SpsTiming(const std::uint8_t* sps, std::size_t length) {
    H264SpsTiming t;
    if (!sps || length < 4 || (sps[0] & 0x1F) != 7) return t;
    RbspBitReader r(sps + 1, length - 1, kSpsByteLimit);
    const std::uint32_t profile = r.readBits(8);
    r.readBits(16);
    r.readUe();
    if (highProfile(profile)) {
        t.chromaFormatIdc = static_cast<int>(r.readUe());
        if (t.chromaFormatIdc == 3) r.readBits(1);
        r.readUe();
        r.readUe();
        r.readBits(1);
        if (r.readBits(1)) {
            const int lists = t.chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.overrun(); ++i)
                if (r.readBits(1)) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.readUe();
    const std::uint32_t pocType = r.readUe();
    if (pocType == 0) {
        r.readUe();
    } else if (pocType == 1) {
        r.readBits(1);
        readSe(r);
        readSe(r);
        const std::uint32_t cycle = r.readUe();
        if (cycle >= 256) return t;
        for (std::uint32_t i = 0; i < cycle && !r.overrun(); ++i) readSe(r);
    }
    r.readUe();
    r.readBits(1);
    t.widthInMbs = static_cast<int>(r.readUe() + 1);
    t.heightInMapUnits = static_cast<int>(r.readUe() + 1);
    t.frameMbsOnly = r.readBits(1) != 0;
    if (!t.frameMbsOnly) r.readBits(1);
    r.readBits(1);
    if (r.readBits(1)) {
        t.cropLeft = static_cast<int>(r.readUe());
        t.cropRight = static_cast<int>(r.readUe());
        t.cropTop = static_cast<int>(r.readUe());
        t.cropBottom = static_cast<int>(r.readUe());
    }
    if (r.overrun()) return t;
    t.parsed = true;
    if (!r.readBits(1)) return t;  // vui_parameters_present_flag
    if (r.readBits(1)) {           // aspect_ratio_info_present_flag
        if (r.readBits(8) == 255) r.readBits(32);
    }
    if (r.readBits(1)) r.readBits(1);  // overscan
    if (r.readBits(1)) {               // video signal type
        r.readBits(4);
        if (r.readBits(1)) r.readBits(24);
    }
    if (r.readBits(1)) {  // chroma location
        r.readUe();
        r.readUe();
    }
    if (r.readBits(1)) {  // timing_info_present_flag
        const std::uint32_t units = r.readBits(32);
        const std::uint32_t scale = r.readBits(32);
        if (!r.overrun() && units != 0 && scale != 0) {
            t.timingPresent = true;
            t.numUnitsInTick = units;
            t.timeScale = scale;
        }
    }
    return t;
}

}  // namespace qx

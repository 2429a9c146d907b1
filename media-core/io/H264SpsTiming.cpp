/*
 * Steps through an H.264 SPS field by field, because most fields ahead of the size and timing have
 * variable length and can only be passed by reading them. The results gather in one struct that
 * every exit returns, so an early return hands back the defaults plus whatever was filled in so
 * far. The parsed flag vouches for the geometry and timingPresent for the two timing values.
 */
#include "io/H264SpsTiming.hpp"

#include "io/RbspBitReader.hpp"
#include "io/SpsSyntax.hpp"

namespace qx {

namespace {

// The RBSP bytes read after the NAL header: enough for any SPS up to its VUI timing.
constexpr std::size_t kSpsByteLimit = 512;

}  // namespace

H264SpsTiming parseH264SpsTiming(const std::uint8_t* sps, std::size_t length) {
    H264SpsTiming t;
    if (!sps || length < 4 || (sps[0] & 0x1F) != 7) return t;
    RbspBitReader r(sps + 1, length - 1, kSpsByteLimit);
    const std::uint32_t profile = r.readBits(8);
    r.readBits(16);
    r.readUe();
    if (h264HighProfile(profile)) {
        t.chromaFormatIdc = static_cast<int>(r.readUe());
        if (t.chromaFormatIdc == 3) r.readBits(1);
        r.readUe();
        r.readUe();
        r.readBits(1);
        if (r.readBits(1)) {
            // Chroma format 3 has six 8x8 lists instead of two, hence 12 flags rather than 8. The
            // first six lists hold 16 coefficients, the rest 64.
            const int lists = t.chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.overrun(); ++i)
                if (r.readBits(1)) skipH264ScalingList(r, i < 6 ? 16 : 64);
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
        // The count drives the loop below, so 256 or more ends the parse with parsed still false.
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
    // Checked before the VUI, so geometry that was read whole stays valid even when the timing
    // runs out of data.
    if (r.overrun()) return t;
    t.parsed = true;
    if (!r.readBits(1)) return t;  // vui_parameters_present_flag
    skipVuiDisplayFields(r);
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

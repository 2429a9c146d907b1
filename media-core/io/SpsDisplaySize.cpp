/*
 * Turns a parsed H.264 or HEVC parameter set into the size to display by subtracting the cropped
 * edges from the coded size. Both functions do the arithmetic in 64 bits and write the outputs
 * only after the result has passed its checks.
 */
#include "io/SpsDisplaySize.hpp"

#include "io/H264SpsTiming.hpp"
#include "io/HevcSps.hpp"

namespace qx {

namespace {

constexpr int kMaxH264SizeInMbs = 1024;
constexpr std::int64_t kMaxDisplayDimension = 16384;

}  // namespace

bool h264SpsDisplaySize(const std::uint8_t* sps, std::size_t length, std::int32_t& width, std::int32_t& height) {
    const H264SpsTiming t = parseH264SpsTiming(sps, length);
    if (!t.parsed || t.chromaFormatIdc < 0 || t.chromaFormatIdc >= 4) return false;
    if (t.widthInMbs < 1 || t.widthInMbs > kMaxH264SizeInMbs || t.heightInMapUnits < 1 ||
        t.heightInMapUnits > kMaxH264SizeInMbs)
        return false;
    // Crop offsets count chroma samples, so they are scaled to luma: two across for 4:2:0 and
    // 4:2:2, one for monochrome and 4:4:4.
    const std::int64_t cropUnitX = (t.chromaFormatIdc == 0 || t.chromaFormatIdc == 3) ? 1 : 2;
    // When fields are allowed, a map unit covers two macroblock rows of the frame, which doubles
    // both the height and the vertical crop step.
    const std::int64_t fieldFactor = t.frameMbsOnly ? 1 : 2;
    const std::int64_t cropUnitY = fieldFactor * (t.chromaFormatIdc == 1 ? 2 : 1);
    // Crop offsets are ue(v) values that may have wrapped to negative ints;
    // widen them unsigned so a hostile offset only ever shrinks the size.
    auto offset = [](int v) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(v)); };
    const std::int64_t w = 16 * static_cast<std::int64_t>(t.widthInMbs) -
                           cropUnitX * (offset(t.cropLeft) + offset(t.cropRight));
    // For progressive 4:2:0 with 68 map units and a bottom crop of 4, this gives 16 * 68 - 2 * 4 =
    // 1080.
    const std::int64_t h = 16 * static_cast<std::int64_t>(t.heightInMapUnits) * fieldFactor -
                           cropUnitY * (offset(t.cropTop) + offset(t.cropBottom));
    if (w < 1 || w > kMaxDisplayDimension || h < 1 || h > kMaxDisplayDimension) return false;
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    return true;
}

bool hevcSpsDisplaySize(const std::uint8_t* sps, std::size_t length, std::int32_t& width, std::int32_t& height) {
    if (!isHevcSpsUnit(sps, length)) return false;
    const HevcSpsInfo info = parseHevcSps(sps, length);
    if (!info.sizeValid) return false;
    const std::int64_t subWidth = (info.chromaFormatIdc == 1 || info.chromaFormatIdc == 2) ? 2 : 1;
    const std::int64_t subHeight = info.chromaFormatIdc == 1 ? 2 : 1;
    // Here the coded size is already in luma samples and only the window offsets need scaling:
    // 1088 lines less 2 * 4 gives 1080 in 4:2:0.
    const std::int64_t w = info.width - subWidth * (std::int64_t{info.confWinLeft} + info.confWinRight);
    const std::int64_t h = info.height - subHeight * (std::int64_t{info.confWinTop} + info.confWinBottom);
    if (w < 1 || h < 1) return false;
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    return true;
}

}  // namespace qx

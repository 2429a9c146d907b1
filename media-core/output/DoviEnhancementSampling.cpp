/*
 * Decides whether an enhancement picture has a layout that can be sampled, and writes its texture
 * coordinate offsets into the parameter block. The offsets are fractions of the picture size, and
 * each early return keeps whatever the block held at that point.
 */
#include "output/DoviEnhancementSampling.hpp"

#include "dovi/DoviGpuLayout.hpp"

#include "platform/PixelFormat.hpp"

#include <string>
#include <variant>

namespace qx {

bool doviEnhancementLayerUsable(const platform::PixelBuffer& el) {
    const platform::OSType f = el.pixelFormatType();
    return el.planeCount() == 2 && (f == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                                    f == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
                                    f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                                    f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange);
}

void doviSetEnhancementOffsets(float* block, int baseWidth, const platform::PixelBuffer& el) {
    using namespace dovi_gpu;
    const int w = el.width(), h = el.height();
    if (w <= 0 || h <= 0 || baseWidth != 2 * w) return;
    // Half a base pixel: 0.5 / 3840 for a 1920-wide layer. The vertical chroma slot is written
    // only once a siting matches.
    block[ElLumaOffsetX] = block[ElChromaOffsetX] = 0.5f / static_cast<float>(baseWidth);
    const auto top = el.attachments().get(platform::kCVImageBufferChromaLocationTopFieldKey);
    const auto bottom = el.attachments().get(platform::kCVImageBufferChromaLocationBottomFieldKey);
    const auto* siting = top ? std::get_if<std::string>(&*top) : nullptr;
    if (!siting) return;
    // A missing bottom tag is accepted, and the top siting then holds for both fields.
    if (bottom && (!std::holds_alternative<std::string>(*bottom) || std::get<std::string>(*bottom) != *siting)) return;
    struct Siting {
        const char* name;
        float x, y;
    };
    // Shifts in layer luma pixels, opposite to where the chroma sample sits: left-sited chroma is
    // looked up half a pixel further right. With w = 1920, X becomes 0.5 / 3840 + 0.5 / 1920.
    // Unlisted sitings add no shift.
    static constexpr Siting kSitings[] = {
        {platform::kCVImageBufferChromaLocation_Left, 0.5f, 0.0f},
        {platform::kCVImageBufferChromaLocation_TopLeft, 0.5f, 0.5f},
        {platform::kCVImageBufferChromaLocation_Top, 0.0f, 0.5f},
        {platform::kCVImageBufferChromaLocation_BottomLeft, 0.5f, -0.5f},
        {platform::kCVImageBufferChromaLocation_Bottom, 0.0f, -0.5f},
    };
    for (const Siting& c : kSitings) {
        if (*siting != c.name) continue;
        block[ElChromaOffsetX] += c.x / static_cast<float>(w);
        block[ElChromaOffsetY] = c.y / static_cast<float>(h);
        return;
    }
}

}  // namespace qx

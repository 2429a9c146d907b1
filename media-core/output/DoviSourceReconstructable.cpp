/*
 * Checks a frame's attachments in order, parameter block, reconstructed flag, then enhancement
 * layer, and answers false at the first mismatch.
 */
#include "output/DoviSourceReconstructable.hpp"

#include "output/FrameDrawPass.hpp"
#include "output/VideoUniforms.hpp"

#include "platform/PixelFormat.hpp"

#include <cstring>

namespace qx {

bool doviSourceReconstructable(const platform::PixelBuffer& frame) {
    using namespace platform;
    const auto metadata = frame.attachments().get(kDoviMetadataAttachmentKey);
    const auto* bytes = metadata ? std::get_if<AttachmentBytes>(&*metadata) : nullptr;
    // The exact size has to be settled first, as the copies below read at fixed offsets inside the
    // block.
    if (!bytes || !*bytes || (*bytes)->size() != sizeof(DoviUniforms)) return false;
    float valid = 0.0f, needsEnhancement = 0.0f;
    std::memcpy(&valid, (*bytes)->data() + dovi_gpu::Valid * sizeof(float), sizeof(float));
    std::memcpy(&needsEnhancement, (*bytes)->data() + dovi_gpu::NeedsEnhancement * sizeof(float), sizeof(float));
    if (valid != 1.0f) return false;
    if (const auto done = frame.attachments().get(kDoviReconstructedAttachmentKey)) {
        // Only a bool holding true rejects the frame; a false flag or another type lets it
        // continue.
        if (const bool* flag = std::get_if<bool>(&*done); flag && *flag) return false;
    }
    const auto el = frame.attachments().get(kDoviEnhancementAttachmentKey);
    const auto* layer = el ? std::get_if<std::shared_ptr<PixelBuffer>>(&*el) : nullptr;
    // An attachment holding a null pointer counts as no layer.
    const bool hasLayer = layer && *layer;
    // A layer the block does not ask for also makes the frame unsuitable.
    if (needsEnhancement == 0.0f) return !hasLayer;
    // The request flag must be exactly 0 or 1, so 0.5 or NaN is refused here.
    if (needsEnhancement != 1.0f || !hasLayer || (*layer)->planeCount() != 2) return false;
    const OSType format = (*layer)->pixelFormatType();
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
           format == kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
}

}  // namespace qx

// The image attachments that describe how a picture is to be read and shown
// rather than what it shows: two frames of an interpolated pair must agree on
// all of them, and a generated frame carries the first frame's values.
#pragma once

#include "platform/Attachments.hpp"

#include <array>

namespace qx {

inline constexpr std::array<const char*, 18> kMotionStaticImageAttachmentKeys = {
    platform::kCVImageBufferCGColorSpaceKey,
    platform::kCVImageBufferCleanApertureKey,
    platform::kCVImageBufferPreferredCleanApertureKey,
    platform::kCVImageBufferFieldCountKey,
    platform::kCVImageBufferFieldDetailKey,
    platform::kCVImageBufferPixelAspectRatioKey,
    platform::kCVImageBufferDisplayDimensionsKey,
    platform::kCVImageBufferGammaLevelKey,
    platform::kCVImageBufferICCProfileKey,
    platform::kCVImageBufferYCbCrMatrixKey,
    platform::kCVImageBufferColorPrimariesKey,
    platform::kCVImageBufferTransferFunctionKey,
    platform::kCVImageBufferChromaLocationTopFieldKey,
    platform::kCVImageBufferChromaLocationBottomFieldKey,
    platform::kCVImageBufferChromaSubsamplingKey,
    platform::kCVImageBufferMasteringDisplayColorVolumeKey,
    platform::kCVImageBufferContentLightLevelInfoKey,
    platform::kCVImageBufferAmbientViewingEnvironmentKey,
};

}  // namespace qx

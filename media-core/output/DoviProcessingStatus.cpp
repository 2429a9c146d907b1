/*
 * Builds the status text in two steps: states with a fixed message return early, and frames drawn
 * from metadata get a layer path plus the metadata used.
 */
#include "output/DoviProcessingStatus.hpp"

#include "dovi/DoviGpuBlock.hpp"

#include "platform/Bundle.hpp"

namespace qx {

namespace {

// The metadata the display mapping used; empty when there is nothing to add.
std::string metadataPart(const DoviProcessingStatus& s) {
    switch (s.selection) {
    case kDoviTrimsLevel2: return "L1 + L2";
    case kDoviTrimsCm4: return "CM4 (L1 + L3)";
    case kDoviTrimsCm4Level8: return platform::localizedString("dovi.status.cm4Basic");
    case kDoviTrimsCm4Unusable: return platform::localizedString("dovi.status.invalidCM4");
    case kDoviTrimsInvalid: return platform::localizedString("dovi.status.unavailableTarget");
    // Other selections name level 1 if the frame had it; an empty result drops the separator too.
    default: return s.hasLevel1 ? "L1" : "";
    }
}

}  // namespace

std::string doviProcessingText(const DoviProcessingStatus& s, std::uint64_t currentEpoch) {
    // The epoch test makes a status recorded in another session read as pending even if nothing
    // has reset it.
    if (s.mode == DoviFrameMode::pending || s.epoch != currentEpoch)
        return platform::localizedString("dovi.status.pending");
    switch (s.mode) {
    case DoviFrameMode::missingEnhancement: return platform::localizedString("dovi.status.missingEL");
    case DoviFrameMode::fixedIpt: return platform::localizedString("dovi.status.fixed");
    case DoviFrameMode::baseLayer: return platform::localizedString("dovi.status.base");
    default: break;
    }
    const std::string path = s.mode == DoviFrameMode::metadataEnhancement ? "BL + EL + RPU" : "BL + RPU";
    const std::string part = metadataPart(s);
    return part.empty() ? path : path + " \u00b7 " + part;
}

}  // namespace qx

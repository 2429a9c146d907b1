// DoviProcessingStatus: what the renderer did with the Dolby Vision data of
// the last frame it committed, and the text the media information shows for
// it. The renderer owns one, guarded by its configuration lock: the draw pass
// records each committed frame, opening a session resets it.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// How the last committed frame was drawn.
enum class DoviFrameMode : std::int32_t {
    pending = 0,             // nothing committed yet this session
    baseLayer = 1,           // no usable metadata: ordinary video
    fixedIpt = 2,            // an IPT stream's frame without metadata: the default block
    metadata = 3,            // metadata used, no enhancement layer needed
    metadataEnhancement = 4, // metadata used with the enhancement layer
    missingEnhancement = 5,  // the enhancement layer was needed but missing
};

struct DoviProcessingStatus {
    std::uint64_t epoch = 0;  // the session epoch of the recorded frame
    DoviFrameMode mode = DoviFrameMode::pending;
    std::int32_t selection = 0;  // doviPrepareDisplay's result for the frame
    bool hasLevel1 = false;
};

// The media information's text for `status` while the renderer's session
// epoch is `currentEpoch`: "dovi.status.pending" until a frame of that
// session was committed.
std::string doviProcessingText(const DoviProcessingStatus& status, std::uint64_t currentEpoch);

}  // namespace qx

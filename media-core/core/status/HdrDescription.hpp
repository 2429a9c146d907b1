// The multi-line HDR detail text the application shows in its information
// panel: the codec and decoder line, the static HDR facts of the stream, the
// Dolby Vision processing status when the session maps Dolby Vision, and the
// renderer's output mode, joined by our bundle's line format. Pure function;
// any thread (the core calls it on the main thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qx {

struct HdrDetailInputs {
    std::optional<std::string> staticDetail;          // none: no HDR facts (no video stream)
    std::optional<std::string> codecName;
    std::optional<std::string> decoderName;           // the published one
    std::optional<std::string> preparedDecoderName;   // used while none is published
    std::optional<std::string> doviStatus;            // only when the session maps Dolby Vision
    std::string outputModeDescription;
};

std::optional<std::string> hdrDetailDescription(const HdrDetailInputs& in);

// Replaces each "%@" of format, in order, with the next argument; the
// arguments are inserted as text and never read as formats themselves.
std::string substituteObjects(const std::string& format, const std::vector<std::string>& args);

}  // namespace qx

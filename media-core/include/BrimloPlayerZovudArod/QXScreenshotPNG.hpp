// Screenshots: a presented picture turned into an sRGB PNG at its native
// resolution, upright (the stream's turns and mirror applied), converted with
// the picture's colour tags (matrix, range, transfer, primaries); HDR pictures
// are tone-mapped to SDR the way the renderer maps them for an SDR display.
//
// Threads: any thread; the work takes a while on large pictures, so callers
// run it off the main thread.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The PNG bytes, or none with a reason in *error (no picture, a pixel format
// that cannot be read, an encoding failure).
std::optional<std::vector<std::uint8_t>> QXScreenshotPNG(const QXPlayerCore::PresentedPicture& picture,
                                                         std::string* error = nullptr);

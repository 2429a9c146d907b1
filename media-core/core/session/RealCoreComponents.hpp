// The engine's own components behind the core's interfaces: the hardware-path
// QXVideoDecoder, the software QXFFmpegDecoder, QXAudioDecoder, QXAudioOutput
// (the platform's default output unit: a device, or the paced null unit on a
// host without one) and QXMetalRenderer. Cores constructed without components
// of their own use these.
#pragma once

#include "core/threads/CoreComponents.hpp"

namespace qx {

std::shared_ptr<CoreComponents> makeRealCoreComponents();

}  // namespace qx

// The engine's own components behind the core's interfaces: the hardware-path
// QXVideoDecoder, QXAudioDecoder, QXAudioOutput (the platform's default output
// unit: a device, or the paced null unit on a host without one) and
// QXMetalRenderer. Cores constructed without components of their own use these.
//
// The software decoder factory answers null until the software decoder is part
// of the engine: streams the hardware path cannot take then fail over to the
// audio-only and alternate-track paths of the preparation.
#pragma once

#include "core/session/CoreComponents.hpp"

namespace qx {

std::shared_ptr<CoreComponents> makeRealCoreComponents();

}  // namespace qx

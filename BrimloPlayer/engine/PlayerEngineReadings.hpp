// The readings a window takes from its engine at one moment (main thread):
// the transport's place, rate and sound, the picture's dynamic range and
// interpolation, and the media's kind and frame rate.
#pragma once

#include "engine/PlayerCoreReadings.hpp"
#include "engine/PlayerMediaStatus.hpp"
#include "engine/PlayerPicture.hpp"
#include "engine/PlayerTransport.hpp"

PlayerCoreReadings readingsOf(const PlayerTransport& transport, const PlayerPicture& picture,
                              const PlayerMediaStatus& media);

// The readings a window takes from its engine at one moment (main thread).
#pragma once

#include "engine/PlayerEngine.hpp"
#include "player/PlayerCoreReadings.hpp"

PlayerCoreReadings readingsOf(const PlayerEngine& engine);

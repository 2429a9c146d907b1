/*
 * Keeps the engine's answer in a static that C++ initialises once, even under concurrent first
 * calls.
 */
#include "controls/AppFullFeatureTier.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

bool appFullFeatureTier() {
    static const bool tier = QXPlayerCore::fullFeatureTier();
    return tier;
}

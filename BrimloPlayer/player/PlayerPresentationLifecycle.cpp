/*
 * Maps engine state numbers to the lifecycle the controls show, through one table shared by two
 * entry points. They differ only for state 6, which the refresh form reports as failed.
 */
#include "player/PlayerPresentationLifecycle.hpp"

namespace {

PlayerPresentationLifecycle lifecycleOfSessionState(int engineState) {
    switch (engineState) {
    case 0: return PlayerPresentationLifecycle::idle;
    case 1: return PlayerPresentationLifecycle::opening;
    case 2: return PlayerPresentationLifecycle::paused;  // never produced by the engine
    case 3: return PlayerPresentationLifecycle::playing;
    case 4: return PlayerPresentationLifecycle::paused;
    case 5: return PlayerPresentationLifecycle::ended;
    default: return PlayerPresentationLifecycle::idle;
    }
}

}  // namespace

PlayerPresentationLifecycle presentationLifecycleForState(bool hasMediaSession, int engineState) {
    // Goes before the table, so state 3 without a session is empty, not playing.
    if (!hasMediaSession) return PlayerPresentationLifecycle::empty;
    return lifecycleOfSessionState(engineState);
}

PlayerPresentationLifecycle refreshLifecycleForState(bool hasMediaSession, int engineState) {
    // Must come first: the call below would turn 6 into idle or empty.
    if (engineState == 6) return PlayerPresentationLifecycle::failed;
    return presentationLifecycleForState(hasMediaSession, engineState);
}

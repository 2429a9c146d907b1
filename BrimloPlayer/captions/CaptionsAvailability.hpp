// Whether this build can make captions: speech recognition and translation
// services are present. Every captions entry point of the interface (the menu
// item, its actions, the quit check, the welcome line) asks this one question.
// Here the services are the platform's speech and translation stand-ins, which
// are always built, so the answer is yes unless a test says otherwise.
//
// Main thread.
#pragma once

#include <optional>

bool captionsAvailable();

// Tests close or open the captions paths; none restores the build's answer.
void overrideCaptionsAvailable(std::optional<bool> available);

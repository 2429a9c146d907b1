/*
 * Answers the player window's settings from environment variables. The two functions ending in
 * From decide on a value passed in, and the others fetch the variable themselves. Those with a
 * function-local static keep their first answer, so a later change of the environment reaches only
 * newControlBar and fullscreenRequested.
 */
#include "player/PlayerEnvironment.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

namespace player_environment {

// An unset or empty variable, or "Legacy" with a capital, gives the new bar.
bool newControlBarFrom(const std::optional<std::string>& qxUI) { return !(qxUI && *qxUI == "legacy"); }

std::optional<std::string> captionsAutomationRequestFrom(bool automationMode, const std::optional<std::string>& value) {
    if (!automationMode || !value || value->empty()) return std::nullopt;
    return value;
}

bool newControlBar() { return newControlBarFrom(platform::env::value("QX_UI")); }

bool pinnedControls() {
    static const bool value = platform::env::present("QX_UI_PIN");
    return value;
}

bool backstepFixDisabled() {
    static const bool value = platform::env::present("QX_NO_BACKSTEP_FIX");
    return value;
}

bool detectableAutoRepeatDeclined() {
    static const bool value = platform::env::present("QX_NO_DETECTABLE_REPEAT");
    return value;
}

const std::optional<std::string>& captionsAutomationRequest() {
    // The automation mode is frozen together with the text at the first call.
    static const std::optional<std::string> value =
        captionsAutomationRequestFrom(platform::log::automationEnabled(), platform::env::value("QX_CAPTIONS_AUTO"));
    return value;
}

bool fullscreenRequested() { return platform::env::present("QX_FULLSCREEN"); }

}  // namespace player_environment

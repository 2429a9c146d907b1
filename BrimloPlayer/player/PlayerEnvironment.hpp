// The environment switches the player window reads. Each cached switch is read
// on first use and kept for the process; the pure forms decide from a given
// value so tests need not touch the environment. Any thread.
#pragma once

#include <optional>
#include <string>

namespace player_environment {

// QX_UI: the new control bar unless the value is exactly "legacy".
bool newControlBarFrom(const std::optional<std::string>& qxUI);
// QX_CAPTIONS_AUTO: its text, only in automation mode and only when not empty.
std::optional<std::string> captionsAutomationRequestFrom(bool automationMode, const std::optional<std::string>& value);

// QX_UI, read afresh at each control-bar installation.
bool newControlBar();

// Cached for the process.
bool pinnedControls();  // QX_UI_PIN present
// QX_NO_BACKSTEP_FIX present: a backward relative seek counts from its base
// even when the last coarse seek landed short of it.
bool backstepFixDisabled();
// QX_NO_DETECTABLE_REPEAT present: the X server is not asked for detectable
// auto-repeat, so it keeps sending a release and a press for every repeat of
// a held key (as a server that refuses does).
bool detectableAutoRepeatDeclined();
const std::optional<std::string>& captionsAutomationRequest();

// QX_FULLSCREEN present; read afresh on every call (at each appearance until applied).
bool fullscreenRequested();

}  // namespace player_environment

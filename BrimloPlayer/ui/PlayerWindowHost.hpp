// What a player window's collaborators see of the window itself: the
// session state it publishes and the few requests it answers. The view
// controller implements it; PlayerWindowCollaborators connects the
// collaborators through it and never reaches further into the controller.
// Main thread.
#pragma once

#include "engine/PlayerEngine.hpp"
#include "player/MotionPresentation.hpp"
#include "player/PlayerPresentationEvent.hpp"
#include "ui/PlayerCommandExecutor.hpp"

#include "platform/Url.hpp"

#include <cstdint>
#include <optional>
#include <string>

class QWidget;

// The window's session as its collaborators read it; written only by the
// view controller.
struct PlayerWindowSession {
    bool hasMediaSession = false;
    // The standardized path of the file the session plays.
    std::optional<std::string> openMediaPath;
    // The last file the window was asked to open (what a retry opens again).
    std::optional<platform::Url> lastOpenRequestURL;
    // The window is going away: nothing new shows in it.
    bool windowClosing = false;
};

class PlayerWindowHost {
public:
    virtual const PlayerWindowSession& session() const = 0;
    // The window's engine; null until it is made (or when none can be).
    virtual PlayerEngine* engine() const = 0;
    // The window's root view, loaded on first use.
    virtual QWidget* view() = 0;
    // The top-level window; null while the view is in none.
    virtual QWidget* hostWindow() const = 0;

    // The entry of every open request.
    virtual void open(const platform::Url& url) = 0;
    // The presentation the controls show.
    virtual void applyPresentation(const PlayerPresentationEvent& event) = 0;
    virtual void refreshPresentation() = 0;
    virtual void presentationChanged(PlayerCommandEffect effect) = 0;
    virtual MotionPresentation motionPresentation() const = 0;
    // The root view changed size: the views inside follow it.
    virtual void layoutViews() = 0;
    // The key (by the player's key code) is already up where the platform
    // can tell, while its release has not reached the window yet.
    virtual bool keyReleasedAhead(std::uint16_t keyCode) const = 0;
    // The welcome screen's clear-history link.
    virtual void confirmClearHistory() = 0;

protected:
    ~PlayerWindowHost() = default;
};

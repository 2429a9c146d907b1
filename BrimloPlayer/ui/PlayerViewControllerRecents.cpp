// The window's side of opening recent plays (PlayerRecentOpener): where the
// existence checks run, what an open and a notice reach in the window.
// Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "recents/RecentPlaysWarmer.hpp"

#include <QWidget>

PlayerRecentOpener::Environment PlayerViewController::recentOpenerEnvironment() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerRecentOpener::Environment environment;
    environment.executor = mainExecutor();
    environment.probeQueue = deps_.recentProbeQueue;
    environment.defaults = &defaults();
    environment.window = [weak]() -> QWidget* {
        auto self = weak.lock();
        return self ? self->hostWindow() : nullptr;
    };
    environment.interaction = [weak] {
        auto self = weak.lock();
        if (self && self->deps_.gate) self->deps_.gate->extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    };
    environment.open = [weak](const platform::Url& url) {
        if (auto self = weak.lock()) self->open(url);
    };
    environment.welcome = [weak]() -> WelcomeScreen* {
        auto self = weak.lock();
        return self ? self->welcome_.get() : nullptr;
    };
    return environment;
}

void PlayerViewController::openRecent(const std::string& path) {
    // The file being opened keeps its warm-up going while playback starts.
    if (deps_.recentWarmer) deps_.recentWarmer->setRecentOpenTargetPath(path);
    recentOpener_->openRecent(path);
}

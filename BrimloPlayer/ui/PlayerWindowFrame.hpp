// A player window's frame: its size (fixed at the small size while the
// welcome screen shows, fitted to the video's shape when playback starts, in
// a 0.22 s animation; the content keeps the video's shape when the person
// resizes it, where the window system allows: WindowAspectLock),
// full screen with its transition, and its title, which the welcome screen
// hides and which shows again when the welcome screen goes. The fit is of the
// content below the window's menu bar.
//
// One per window, owned by its PlayerViewController; it reaches the window
// only through its environment. Main thread; the full-screen fallback holds
// it weakly.
#pragma once

#include "ui/WindowAspectLock.hpp"

#include "platform/MainExecutor.hpp"

#include <QPointer>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QPropertyAnimation;
class QWidget;

class PlayerWindowFrame : public std::enable_shared_from_this<PlayerWindowFrame> {
public:
    struct Environment {
        // The full-screen transition's fallback; null: a transition ends with the next resize only.
        std::shared_ptr<platform::MainExecutor> executor;
        // The top-level window; null while the view is in none.
        std::function<QWidget*()> window;
        // A full-screen transition began (true) or ended (false).
        std::function<void(bool transitioning)> fullScreenTransition;
    };

    static std::shared_ptr<PlayerWindowFrame> create(Environment environment);
    PlayerWindowFrame(const PlayerWindowFrame&) = delete;
    PlayerWindowFrame& operator=(const PlayerWindowFrame&) = delete;

    // The welcome screen's one size, not resizable; centred on the screen
    // when the window is not shown yet or nothing has played in it.
    void fixForWelcome(bool everStartedPlayback);
    // Resizable again, not below the minimum content size.
    void makeResizable();
    // The window takes the video's shape (the first fit of a file may also
    // grow it), animated over 0.22 s; a new fit retargets one in flight. None in full screen.
    void fitToVideo(double videoWidth, double videoHeight);
    // The running fit animation; null when none runs.
    QPropertyAnimation* fitAnimation() const;
    // The content keeps this shape while the person resizes the window.
    void setContentAspectRatio(double width, double height);
    const std::optional<QSize>& contentAspectRatio() const { return aspectLock_.aspect(); }
    bool awaitingFirstMediaFit() const { return awaitingFirstMediaFit_; }

    void toggleFullScreen();
    bool isFullScreen() const;
    // The window took its new size: a full-screen transition ends.
    void resized();

    void setTitle(const std::string& title);
    std::string title() const;
    void setTitleHidden(bool hidden);
    bool titleHidden() const { return hiddenTitle_.has_value(); }

private:
    explicit PlayerWindowFrame(Environment environment) : env_(std::move(environment)) {}
    QWidget* window() const { return env_.window ? env_.window() : nullptr; }
    void endTransition();
    void stopFitAnimation();

    Environment env_;
    bool awaitingFirstMediaFit_ = true;
    // Between a full-screen request and the window taking its new size (or
    // the fallback): the pointer stays shown meanwhile.
    bool transition_ = false;
    std::uint64_t transitionSeq_ = 0;
    std::optional<std::string> hiddenTitle_;  // the title while the window shows none
    QPointer<QPropertyAnimation> fitAnimation_;  // a child of the window; deleted when it ends
    WindowAspectLock aspectLock_;
};

// The preview controller: plays one file at a time inside the preview window
// with a core of its own in preview mode, drawing into a PreviewPlayerView
// with a PreviewControlsView over it, and keeps the display awake while video
// plays.
//
// A request (preparePreviewOfFileAtURL) is answered exactly once through its
// handler. Every request counts up `generation`; everything an older request
// left running (its display-size probe, its 0.6 s deadline, its handler)
// compares the generation (and the probe's token) and does nothing once a
// newer request came. Before the view has a window, a request measures the
// picture in the background so the host can size its window to it, and is
// answered by that measure or at the latest 0.6 s after it came; the file is
// opened when the view appears. With a window the file opens at once.
//
// An orphan watchdog ticks every 10 s from the first request on: two ticks
// in a row without a visible window tear the preview down (its engine is
// released), and from the third such tick the process ends with status 0 when
// this controller took the latest request or that controller is gone.
//
// Threads: every member runs on the main thread (and may assert it); only the
// display-size probe runs on a global user-initiated queue, touching nothing
// but its token, and hands its answer back to the main queue. Blocks and
// timers hold the controller weakly.
#pragma once

#include "PreviewControlsView.hpp"
#include "PreviewPlayerView.hpp"

#include "engine/EngineHostView.hpp"
#include "player/QXPlaybackSleepController.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCoreDelegate.hpp"
#include "BrimloPlayerZovudArod/QXProbeCancellationToken.hpp"

#include "platform/Error.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/Url.hpp"

#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform::ui {
class Label;
}

class QuickLookPreviewViewController final : public QXPlayerCoreDelegate,
                                             public std::enable_shared_from_this<QuickLookPreviewViewController> {
public:
    // Answers a request: no error, or why it was refused or cancelled.
    using PrepareHandler = std::function<void(const std::optional<platform::Error>&)>;

    // What the controller uses of the system, replaceable by tests.
    struct Environment {
        // The display size of the file's picture (blocking, any thread); zero
        // when cancelled or when there is none.
        std::function<QXSize(const platform::Url&, const QXProbeCancellationToken*)> probeDisplaySize;
        // The main screen's visible area in points; none without a screen.
        std::function<std::optional<QXSize>()> mainScreenVisibleSize;
        // Ends the process at once with the status given.
        std::function<void(int)> exitProcess;
        // The idle-display-sleep assertion (none: the process's default).
        std::optional<QXPlaybackSleepOperations> sleepOperations;
        // The control bar kept on screen (QX_UI_PIN, as in the player): it
        // appears when playback starts and never fades while playing, so a
        // run can measure playback with the bar shown.
        bool controlsPinned = false;
    };
    static Environment systemEnvironment();

    static std::shared_ptr<QuickLookPreviewViewController> create(Environment environment = systemEnvironment());
    ~QuickLookPreviewViewController() override;
    QuickLookPreviewViewController(const QuickLookPreviewViewController&) = delete;
    QuickLookPreviewViewController& operator=(const QuickLookPreviewViewController&) = delete;

    // ---- Called by the host -----------------------------------------------------
    // Builds the view tree: the bar over the player view, their closures and
    // the pointer tracking.
    void loadView();
    void preparePreviewOfFileAtURL(const platform::Url& url, PrepareHandler handler);
    void viewDidAppear();
    void viewWillDisappear();
    void mouseMoved();
    void mouseEntered();
    // What the control bar's idle timer runs after the last pointer move:
    // the bar fades out while playing, unless it is pinned.
    void hideControlsIfPlaying();

    // The view the host puts in its window. The controller owns it; the host
    // takes it out of its window (setParent(nullptr)) before the window goes.
    PreviewPlayerView& playerView() const { return *playerView_; }
    PreviewControlsView& controls() const { return *controls_; }
    // The size the host should give the view; none until a probe measured one.
    std::optional<QXSize> preferredContentSize() const { return preferredContentSize_; }

    // ---- QXPlayerCoreDelegate -----------------------------------------------------
    void playerCoreDidUpdatePosition(QXPlayerCore& core, double position, double duration) override;
    void playerCoreDidChangeState(QXPlayerCore& core, QXPlayerState state) override;
    void playerCoreDidFailWithError(QXPlayerCore& core, const platform::Error& error) override;

    // ---- Readings (the host's exit status, tests) --------------------------------------
    std::int64_t generation() const { return generation_; }
    QXPlayerCore* core() const { return core_.get(); }
    const std::optional<platform::Url>& pendingURL() const { return pendingURL_; }
    bool displaySizeProbeRunning() const { return displaySizeProbeToken_ != nullptr; }
    std::int64_t orphanIdleTicks() const { return orphanIdleTicks_; }
    // The failure text on screen (whole, however the label shortens it);
    // none while no failure is shown.
    std::optional<std::string> shownFailureText() const;
    static std::shared_ptr<QuickLookPreviewViewController> latestPreviewController();
    // The label the failure text shows in; null before the first failure.
    const platform::ui::Label* errorLabel() const { return errorLabel_.get(); }

    // The window size for a picture: reduced (never enlarged) to fit 0.9 of
    // the screen's visible area, 1600 x 1000 without a screen; each side
    // rounded to the nearest integer, halves away from zero.
    static QXSize preferredSizeForDisplaySize(double width, double height, std::optional<QXSize> screenVisibleSize);

    static constexpr std::chrono::milliseconds kPrepareDeadline{600};
    static constexpr std::chrono::milliseconds kHideControlsDelay{2500};
    static constexpr std::chrono::seconds kOrphanTick{10};

private:
    explicit QuickLookPreviewViewController(Environment environment);

    void probeDisplaySize(const platform::Url& url, std::shared_ptr<QXProbeCancellationToken> token, std::int64_t g);
    void applyProbedDisplaySize(double width, double height, const std::shared_ptr<QXProbeCancellationToken>& token,
                                std::int64_t g);
    void prepareDeadlinePassed(std::int64_t g);
    void openPendingURL();
    void teardown();
    void startOrphanWatchdog();
    void orphanWatchdogTick();
    void disablePrimaryClickDelays();
    void revealControls();
    void showPlaybackError(const std::string& text);
    void answerPendingPrepare(const std::optional<platform::Error>& error);
    void cancelDisplaySizeProbe();
    void layoutOverlays();

    Environment environment_;
    QPointer<PreviewPlayerView> playerView_;  // owned; deleted with the controller
    std::shared_ptr<PreviewControlsView> controls_;
    std::unique_ptr<QXPlayerCore> core_;
    std::shared_ptr<EngineHostView> coreHostView_;  // the core's view of playerView; outlives core_
    std::unique_ptr<QXPlaybackSleepController> playbackSleep_;
    std::int64_t generation_ = 0;
    std::optional<platform::Url> pendingURL_;
    std::unique_ptr<platform::MainTimer> hideControlsTimer_;
    PrepareHandler pendingPrepareHandler_;
    std::shared_ptr<QXProbeCancellationToken> displaySizeProbeToken_;
    std::unique_ptr<platform::MainTimer> orphanExitTimer_;
    std::int64_t orphanIdleTicks_ = 0;
    std::shared_ptr<platform::ui::Label> errorLabel_;
    std::string errorText_;  // the whole text; the label may show it shortened
    bool specificFailureShown_ = false;
    std::optional<QXSize> preferredContentSize_;
    bool viewLoaded_ = false;
};

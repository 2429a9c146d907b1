// A player window's control bar: its deferred installation above the
// picture, the closures and providers it is wired to, the seek-track gestures
// (coarse seeks while scrubbing, the sound muted meanwhile), hover hints and
// timeline previews, and the bar's visibility: shown by pointer activity and
// commands, hidden after 2.5 s idle, toggled by a plain click on the picture
// (a press that drags the window is no click), hidden when the pointer leaves
// the window.
//
// One per window, owned by its PlayerViewController; it drives the engine
// through the transport, thumbnail and media-status roles it is handed and
// reaches the rest of the window only through its environment. Main thread;
// its timers and delayed steps hold it weakly.
#pragma once

#include "engine/PlayerMediaStatus.hpp"
#include "engine/PlayerThumbnails.hpp"
#include "engine/PlayerTransport.hpp"
#include "player/LegacyChromeAdapter.hpp"
#include "player/PlayerCommand.hpp"
#include "ui/ClassicControlBar.hpp"
#include "ui/PlayerWindowSelfTests.hpp"

#include "platform/MainExecutor.hpp"

#include <QPoint>
#include <QPointF>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class PlayerChromePresenting;
class PlayerView;
class QMouseEvent;
class QWidget;
class QXChromeView;
class QXTrailingPreviewRequest;

class PlayerControlBar : public std::enable_shared_from_this<PlayerControlBar> {
public:
    struct Environment {
        // Delayed installation, the idle hide and the scrub and preview pacing;
        // null: none of them runs.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine, by role; null while the window has none.
        std::function<PlayerTransport*()> transport;
        std::function<PlayerThumbnails*()> thumbnails;
        std::function<PlayerMediaStatus*()> media;
        // The view whose controls host takes the bar.
        QPointer<PlayerView> view;
        // The top-level window of the view; null while it is in none.
        std::function<QWidget*()> window;
        std::function<bool()> hasMediaSession;
        // No speed-up gesture runs: the seek track may move playback.
        std::function<bool()> turboIdle;
        // The bar's buttons, as commands of the window.
        std::function<void(const PlayerCommand& command)> perform;
        // Every playback interaction of the bar (background work waits).
        std::function<void()> interaction;
        // The bar was just installed: the window renders its presentation into it.
        std::function<void()> installed;
        // The first bar: the application's main menu comes with it.
        std::function<void()> installMainMenu;
        // The bar showed or hid (the pointer follows it).
        std::function<void(bool visible)> visibilityChanged;
        // A coarse seek of the track replaced the window's relative seek memory.
        std::function<void()> coarseSeekIssued;
        // The scrub ended: the timeline shows the engine's place again.
        std::function<void()> scrubEnded;
        // The sound changed under the bar (the scrub's mute released).
        std::function<void()> volumeChanged;
        // The volume control was pushed past 100 %.
        std::function<void()> volumeBoostIntent;
    };

    static std::shared_ptr<PlayerControlBar> create(Environment environment);
    ~PlayerControlBar();
    PlayerControlBar(const PlayerControlBar&) = delete;
    PlayerControlBar& operator=(const PlayerControlBar&) = delete;

    // Installation: 0.3 s after an open starts, or on the engine's next state
    // or position report, whichever comes first; once, and only in a window.
    void scheduleInstall();
    void flushInstall();
    void completePendingInstall();
    void installIfNeeded();
    void layout();

    // Visibility.
    void show();
    void hide();
    // A mouse press, its release and the pointer leaving the picture.
    void mouseDown(const QMouseEvent& event);
    void mouseUp(const QMouseEvent& event);
    void pointerLeft();

    // The seek track's gestures and providers.
    void scrubBegan(double seconds);
    void scrubCoarse(double seconds);
    void scrubEnded(double seconds, bool moved);
    void hoverTime(double seconds);
    void hoverPreviewRequest(double seconds);
    void hoverPreviewCommit(double seconds);
    void hoverExit();
    double duration() const;

    // A session boundary: drags and hover end, the scrub is over.
    void cancelInteractions();
    // A new timeline thumbnail, dust or damage: the card and bands pick it up.
    void refreshTimelinePreview();
    // The volume control shows the boost range the next press opens.
    void playBoostHint();

    // The bar's view: the control bar, or with QX_UI=legacy the classic bar (one of them, once installed).
    // The automation self-tests on this bar (installed control bar only; the
    // classic bar runs none); called at install with the environment's requests.
    void startSelfTests(const PlayerWindowSelfTests::Requests& requests);
    PlayerWindowSelfTests* selfTests() const { return selfTests_.get(); }

    QXChromeView* view() const { return chrome_.get(); }
    ClassicControlBar* classicView() const { return classic_; }
    PlayerChromePresenting* presenter() const { return presenter_; }
    bool installed() const { return installed_; }
    bool isVisible() const { return visible_; }
    bool isScrubbing() const { return scrubbing_; }

private:
    explicit PlayerControlBar(Environment environment);

    void install();
    void installClassic();
    // The classic bar's slider: press and release mark the scrub; each change
    // seeks coarsely, at most once per 0.05 s with the last place sought.
    void classicSliderPressed();
    void classicSliderChanged(double fraction);
    void classicSliderReleased();
    void armHideTimer(double seconds);
    void hideTimerFired();
    void hideIfIdle();
    void singleClick();
    void issueCoarseScrubSeek(double seconds);
    void flushPendingScrubSeek();
    std::shared_ptr<QXTrailingPreviewRequest> makeTrailingPreviewRequest();
    void trailingPreviewSend(double seconds);
    void after(double seconds, void (PlayerControlBar::*step)());
    platform::MainTimer* timer(std::unique_ptr<platform::MainTimer>& slot, void (PlayerControlBar::*fire)());

    Environment env_;
    std::shared_ptr<QXChromeView> chrome_;
    QPointer<ClassicControlBar> classic_;  // a child of the view; deleted with this object
    std::unique_ptr<LegacyChromeAdapter> classicAdapter_;
    std::shared_ptr<PlayerWindowSelfTests> selfTests_;  // ends with the bar, its timer with it
    PlayerChromePresenting* presenter_ = nullptr;  // the bar in use; null until installed
    bool installed_ = false;
    bool installPending_ = false;
    bool visible_ = false;
    double hideDeadline_ = 0;  // uptime seconds
    std::unique_ptr<platform::MainTimer> hideTimer_;
    std::unique_ptr<platform::MainTimer> scrubTimer_;
    std::optional<double> pendingScrubTarget_;
    bool scrubbing_ = false;
    double lastCoarseTarget_ = -1;
    double lastCoarseSeekAt_ = 0;  // uptime seconds
    bool scrubMuteAllowed_ = false;
    bool scrubMuteEngaged_ = false;
    double lastHoverHintAt_ = 0;  // uptime seconds
    double lastHoverHintSec_ = -1000;
    double lastThumbReqAt_ = 0;  // uptime seconds
    std::shared_ptr<QXTrailingPreviewRequest> thumbTrailingRequest_;  // made on the first preview request
    struct ClickCandidate {
        QPoint origin;    // the window's place at the press
        QPointF pointer;  // the pointer, in global coordinates
    };
    std::optional<ClickCandidate> clickCandidate_;
};

// qx::PictureOutput: the picture on screen. Every decoded picture reaches the
// renderer here, under the render lock: the tick's due frame, a seek's
// preview and landing, a stepped picture, and the session's first queued
// picture, shown as soon as the decode thread queued it (the video pipeline
// posts that to the coordinator, which hands it on). It keeps the record of
// the picture last presented through the video pipeline's presenter (the
// picture drawn again by redraws, the refused one retried by the tick, the
// comparison source while interpolation is on), the viewport the renderer
// draws at (the view's size in pixels, handed over when it changed) and the
// subtitle overlay, the tracks role's subtitle renderer's texture for the
// picture's time, drawn over the picture.
//
// Threads: the main thread; every entry checks it
// (platform/MainThreadCheck.hpp; presenter through the video pipeline's own
// check of its presenter) except requestOverlayRefresh
// (any thread: the subtitle renderer's publisher and the subtitle feed ask
// for one coalesced refresh, posted to the main thread while the core lives),
// clearOverlay (also a refused session start on the open queue, before any
// thread of the session exists; the renderer takes its texture under its own
// lock) and renderLock. The render lock (a leaf) keeps every draw here apart
// from the first-frame race's draw, which takes it on a global queue.
//
// Publishes: to the renderer its viewport, the overlay's texture and
// rectangle and the pictures; to the coordinator, through its Host on the
// main thread, every picture handed over (its time: the clock's picture on
// screen, the position, the duration grown by content) and the first
// picture of a session on screen; the first picture's decode signals
// (firstFramePending, seekFramePending) to the decode thread.
//
// Reset: forgetViewport, called by an open's request (the next picture hands
// the view's size over again); the presenter starts over for each open
// generation (VideoPipeline::presenter).
#pragma once

#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

class CoreRenderer;
class FramePresenter;
class InterpolationHandoff;
class QXFrameBudgetGenerator;
class QXSubtitleRenderer;
class SessionFacts;
class VideoPipeline;
struct DecodedFrame;
struct PresentedFrameRecord;
struct SharedSignals;

class PictureOutput {
public:
    // What the output asks of the core that holds it (main thread).
    class Host {
    public:
        // The view's bounds in pixels (empty without a view).
        virtual QXSize outputViewportPx() const = 0;
        // The renderer is set up for the current open.
        virtual bool outputRendererSetUp() const = 0;
        // The picture role's motion-compare view is on.
        virtual bool outputCompareWanted() const = 0;
        // A picture of this time was handed to the renderer (accepted or refused).
        virtual void pictureHandedOver(std::int64_t ptsUs) = 0;
        // The session's first picture is on screen (accepted: not refused);
        // landsSeek: it is the picture of the seek pending since before it.
        virtual void firstPictureShown(std::int64_t ptsUs, bool accepted, bool landsSeek) = 0;

    protected:
        ~Host() = default;
    };

    // What the output draws with, bound once the core is owned; each outlives it.
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // The session's facts: whether playback runs (the display link's
        // ticks then draw the overlay with each picture), the open generation.
        const SessionFacts* facts = nullptr;
        // Null without components: nothing is drawn.
        std::shared_ptr<CoreRenderer> renderer;
        // The tracks role's subtitle renderer (null: no overlay).
        std::shared_ptr<QXSubtitleRenderer> subtitles;
        // The presenter's owner and the first picture's queue.
        VideoPipeline* video = nullptr;
        // Interpolation's hand-off and generator (null without components).
        std::shared_ptr<InterpolationHandoff> interpolation;
        std::shared_ptr<QXFrameBudgetGenerator> generator;
        SharedSignals* signals = nullptr;
        // The core's own lifetime: a posted refresh reaches the output only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    PictureOutput() = default;
    PictureOutput(const PictureOutput&) = delete;
    PictureOutput& operator=(const PictureOutput&) = delete;
    // Once the core is owned and the tracks role made its subtitle renderer.
    void bind(Links links) { links_ = std::move(links); }
    // Any thread, from construction on: the render lock (a leaf).
    platform::Mutex& renderLock() { return renderLock_; }

    // --- presentation ---
    // The presenter of the current open (its record, its retry, the
    // comparison view), counting for the generator and keeping the picture
    // role's comparison choice.
    FramePresenter& presenter();
    const PresentedFrameRecord& lastPresented();
    // Hands a frame to the renderer and records it; false when refused or
    // the renderer is not set up for this open (the frame stays with the caller).
    bool present(const DecodedFrame& frame);
    // Puts the session's first queued picture on screen now (the motion-frame
    // queue's while interpolation is committed on).
    void presentFirstQueuedPicture();
    // The recorded refused picture handed over again; true when accepted.
    bool retryRefused();
    // The recorded picture drawn again as it is (true when the renderer took it);
    // fitViewport: the view's size handed over first.
    bool redrawPresented(bool fitViewport);
    // Interpolation turned off: the comparison source goes.
    void releaseCompare();
    // The motion-compare view turned on or off; drawn again now when not playing.
    void setMotionCompare(bool enabled);

    // --- the viewport ---
    // Hands the view's current size to the renderer when it changed since it
    // was last handed over: on every tick, and before every picture handed to
    // the renderer outside the ticks (the first picture, a paused seek's, a
    // paused subtitle change), which a paused link never brings.
    void fitRendererToView();
    // An open's request: the next picture hands the view's size over again.
    void forgetViewport();
    // The layout gave the drawable a new size in pixels: the recorded
    // picture is drawn again at it, its overlay laid out anew (nothing when
    // the size did not change or no picture was presented).
    void redrawForNewLayout();
    // Tests: the view's size in pixels as the next hand-over gives it to the renderer.
    QXSize viewportForTesting() const { return links_.host ? links_.host->outputViewportPx() : QXSize{}; }

    // --- the subtitle overlay ---
    // The overlay for the picture at ptsUs (taken off when the track has no
    // subtitles), handed to the renderer before the picture.
    void drawOverlayAt(std::int64_t ptsUs);
    // Takes the overlay off the picture (see Threads).
    void clearOverlay();
    // Draws the recorded picture again with the current overlay (not while playing).
    void refreshOverlay();
    // Any thread: one coalesced refreshOverlay on the main thread.
    void requestOverlayRefresh();

private:
    // The bodies of fitRendererToView and drawOverlayAt, for the draws that checked their thread already.
    void fitToView();
    void drawOverlayFor(std::int64_t ptsUs);
    bool interpolationCommittedOn() const;

    Links links_;
    platform::Mutex renderLock_;
    QXSize lastViewportPx_{};  // the size last handed to the renderer
    std::atomic<bool> refreshPending_{false};
};

}  // namespace qx

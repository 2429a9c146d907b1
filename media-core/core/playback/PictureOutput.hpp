// qx::PictureOutput: what is drawn on screen over the picture renderer: the
// viewport the renderer draws at (the view's size in pixels, handed over
// when it changed) and the subtitle overlay, the tracks role's subtitle
// renderer's texture for the picture's time, drawn over the picture.
//
// Threads: the main thread; every entry checks it
// (platform/MainThreadCheck.hpp) except requestOverlayRefresh (any thread:
// the subtitle renderer's publisher and the subtitle feed ask for one
// coalesced refresh, posted to the main thread while the core lives) and
// clearOverlay (also a refused session start on the open queue, before any
// thread of the session exists; the renderer takes its texture under its own
// lock). Draws that hand a picture to the renderer take the render lock
// (Links::renderLock), which keeps them apart from the first-frame race's
// draw.
//
// Publishes nothing of its own: it hands the renderer its viewport, the
// overlay's texture and rectangle, and the recorded picture drawn again.
// What it reads of the session (the view's size, whether playback runs, the
// record of the picture last presented) it asks through its Host.
//
// Reset: forgetViewport, called by an open's request (the next picture hands
// the view's size over again).
#pragma once

#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

class CoreRenderer;
class QXSubtitleRenderer;
struct PresentedFrameRecord;

class PictureOutput {
public:
    // What the output asks of the core that holds it (main thread).
    class Host {
    public:
        // The view's bounds in pixels (empty without a view).
        virtual QXSize outputViewportPx() const = 0;
        // Playback runs: the display link's ticks draw the overlay with each picture.
        virtual bool outputSessionPlaying() const = 0;
        // The record of the picture last handed to the renderer.
        virtual const PresentedFrameRecord& outputLastPresented() = 0;

    protected:
        ~Host() = default;
    };

    // What the output draws with, bound once the core is owned; each outlives it.
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // Null without components: nothing is drawn.
        std::shared_ptr<CoreRenderer> renderer;
        // The tracks role's subtitle renderer (null: no overlay).
        std::shared_ptr<QXSubtitleRenderer> subtitles;
        platform::Mutex* renderLock = nullptr;
        // The core's own lifetime: a posted refresh reaches the output only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    PictureOutput() = default;
    PictureOutput(const PictureOutput&) = delete;
    PictureOutput& operator=(const PictureOutput&) = delete;
    // Once the core is owned and the tracks role made its subtitle renderer.
    void bind(Links links) { links_ = std::move(links); }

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

    Links links_;
    QXSize lastViewportPx_{};  // the size last handed to the renderer
    std::atomic<bool> refreshPending_{false};
};

}  // namespace qx

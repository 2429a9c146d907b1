// QXPictureControls: the player core's picture role, handed out by
// QXPlayerCore::picture(). How the picture is shaped (aspect, crop, rotation,
// mirror) and coloured (brightness, contrast, saturation, gamma), SDR boost
// and the screen the window is on, the display link's rate, whether the
// window can be seen, the window-drag effect, and frame interpolation's mode
// and status.
//
// Threads: the main thread. Every entry the application calls checks it
// (platform/MainThreadCheck.hpp: counted and logged in the shipped build,
// fatal in debug and sanitizer builds). The renderer keeps the picture's
// values; the role makes sure the picture on screen shows them: at once while
// paused, ended or stepped, at the next tick while opening or playing.
//
// Publishes, for any thread: the display link's rate (the render tick's frame
// selection and the interpolation generator read it) and whether the window
// can be seen (the demux pump's index prefetch and the background readiness
// read it); to the delegate, on the main thread:
// playerCoreDidChangeXDRAvailability and playerCoreDidChangeFrameInterpolation.
//
// It resets itself when an open asks for it (resetForOpen): no interpolation,
// no SDR boost, no forced or crop aspect, rotation or mirror. What it needs of
// the core reaches it through its Host interface and its Links, never the
// core itself; nothing of the core includes the role's sources.
#pragma once

#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class DisplayLink;
}

namespace qx {
class CoreRenderer;
class InterpolationHandoff;
class MediaClock;
class PictureOutput;
class QXFrameBudgetGenerator;
class SessionFacts;
class VideoPipeline;
}  // namespace qx

class QXPictureControls {
public:
    // The open video as the role sees it (main thread; zeros and none before
    // an open completes and without video).
    struct VideoFacts {
        int width = 0;
        int height = 0;
        double fps = 0;
        // The short HDR format name ("SDR", "HDR10" ...).
        std::optional<std::string> hdrDescription;
        // The session's video as interpolation's bypass sees it (written by the session start).
        bool interlaced = false;
        bool dynamicHDRUnsafe = false;
    };

    // What the role asks of the core that holds it: the open video's facts,
    // the view's screen and display link, what a new
    // interpolation mode starts over, the delegate. Implemented by the core;
    // main thread unless stated.
    class Host {
    public:
        virtual VideoFacts pictureVideoFacts() const = 0;
        virtual std::optional<QXScreenValues> pictureScreenValues() const = 0;
        // Null before the first open made one.
        virtual platform::DisplayLink* pictureDisplayLink() = 0;
        // Interpolation's mode changed: the presented frame rate starts over
        // and the decode thread puts the change into effect.
        virtual void interpolationModeChanged() = 0;
        // Any thread: the delegate hears playerCoreDidChangeFrameInterpolation (on the main thread).
        virtual void announceFrameInterpolationChange() = 0;
        virtual void announceXdrAvailabilityChange() = 0;

    protected:
        ~Host() = default;
    };

    // What the role works on, bound once while the core is made; each outlives it.
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // Null without components (then every setter changes nothing).
        std::shared_ptr<qx::CoreRenderer> renderer;
        std::shared_ptr<qx::InterpolationHandoff> interpolation;
        std::shared_ptr<qx::QXFrameBudgetGenerator> generator;
        // Keeps the role's direct draws apart from the first-frame race's (a leaf lock).
        platform::Mutex* renderMutex = nullptr;
        // The picture on screen (drawn again, its overlay made again, the
        // comparison view and its source) and the render tick's redraw
        // request (the video pipeline's).
        qx::PictureOutput* output = nullptr;
        qx::VideoPipeline* video = nullptr;
        // The media clock: the playback rate in effect (any thread).
        const qx::MediaClock* clock = nullptr;
        // The session's facts: its state, audio only (any thread).
        const qx::SessionFacts* facts = nullptr;
    };

    QXPictureControls() = default;
    QXPictureControls(const QXPictureControls&) = delete;
    QXPictureControls& operator=(const QXPictureControls&) = delete;
    // While the core is made, before any entry is called.
    void bind(Links links);

    // --- the picture's shape and colour --------------------------------------------------
    // The values are kept across opens, except that every open clears the
    // forced and crop aspect, rotation and mirror. Floating values that are
    // not finite, or beyond a float, change nothing.
    // Aspect mode 4 fills the view (cropping), any other fits it.
    void setAspectMode(int mode);
    // Kept when between 0.1 and 10, else off (0).
    void setForcedAspect(double aspect);
    void setCropAspect(double aspect);
    // Degrees, in quarter turns; mirror 0 none, 1 horizontal, 2 vertical.
    void setRotation(int degrees);
    void setMirror(int mirror);
    // Colour adjustments, unclamped (neutral: 0, 1, 1, 1).
    void setBrightness(double value);
    void setContrast(double value);
    void setSaturation(double value);
    void setGamma(double value);

    // --- SDR boost and the screen ---------------------------------------------------------
    // SDR boost: SDR content shown in the screen's extended range, switched
    // off by every open. Available for SDR video on a screen with extended
    // range, not while idle or failed, nor for audio only.
    void setXdrEnabled(bool enabled);
    bool xdrEnabled() const;
    bool xdrAvailable() const;
    double displayEDRHeadroom() const;  // at least 1
    bool displayEDRCapable() const;
    // The window moved to another screen, or its screen's extended-range state
    // changed: the host view's screen values are read again (the display
    // link's rate, the renderer's output mode), the picture is drawn again and
    // the delegate hears playerCoreDidChangeXDRAvailability.
    void displayScreenChanged();
    // The refresh rate the display link was last given (any thread; 60 before the first open).
    double displayMaximumFps() const { return displayMaximumFps_.load(); }

    // --- the window -------------------------------------------------------------------------
    // Black on screen until the next session presents a picture.
    void clearVideoSurface();
    // Hidden: pictures wait in the renderer (the newest kept) and nothing is
    // drawn; shown: the waiting picture is drawn at once.
    void setWindowVisibleForRendering(bool visible);
    bool windowVisibleForRendering() const { return windowVisible_.load(); }  // any thread
    // The layout changed while not playing: the picture is drawn again when
    // the drawable's size in pixels changed.
    void notePausedLayoutChange();
    // While the user drags the window: the depth effect's pipelines built
    // ahead of the first drag; its strength and colour strength (0-1; anything
    // else is 0, 0 draws the video directly) and the pointer in drawable
    // pixels. A picture not playing is drawn again at once.
    void prewarmWindowDragEffect();
    void setWindowDragEffectStrength(double strength, double colorStrength, double anchorXPx, double anchorYPx);

    // --- frame interpolation ------------------------------------------------------------------
    // 1 doubles the frame rate where this system, the engine and the video
    // allow it, any other value turns it off; every open turns it off.
    // playerCoreDidChangeFrameInterpolation tells of every change of what follows.
    void setFrameInterpolationMode(int mode);
    int frameInterpolationMode() const;  // the mode in effect: 1 on, 0 off
    bool frameInterpolationAvailable() const;
    bool frameInterpolationActive() const;      // synthetic pictures are being shown (any thread)
    double frameInterpolationCoverage() const;  // share of shown pictures that are synthetic; 0 while off
    // Why interpolation cannot run for the video as it plays now: 0 nothing,
    // 3 dynamic HDR, 4 interlaced, 5 faster than 1x, 6 a display too slow
    // for twice the frame rate, 20 pictures above 4096 × 2160.
    std::int32_t staticInterpolationBypassCode() const;
    bool frameInterpolationContentBypassed() const;  // the video itself is the reason
    // Localised: why it is not used (empty: no reason), and its status.
    std::string frameInterpolationUnavailableDescription() const;
    std::string frameInterpolationStatus() const;
    // The comparison view: the last real picture drawn beside each generated one (kept across opens).
    void setMotionCompareEnabled(bool enabled);

    // --- the core's side (main thread) ----------------------------------------------------------
    // An open's request: no interpolation, no SDR boost, the picture's transform cleared.
    void resetForOpen();
    // The completion of an open: the display link follows the view's screen (60 Hz without one).
    void applyDisplayLinkRate();
    // The generator could not keep up: off, with a status that says why.
    void interpolationCannotKeepUp();
    // The comparison view the application asked for (main thread).
    bool motionCompareEnabled() const { return motionCompare_; }
    // The generator's live state points at the display rate (any thread reads it).
    const std::atomic<double>& displayMaximumFpsValue() const { return displayMaximumFps_; }

private:
    // A picture setter's tail: the overlay and the picture on screen follow.
    void pictureChanged();
    // A display change: the next tick redraws while opening or playing;
    // otherwise the picture on screen is drawn again now.
    void redrawForDisplayChange();
    // A picture value the renderer takes as a float (ignored when not finite or beyond a float).
    void setRendererPictureValue(void (qx::CoreRenderer::*set)(float), double value);
    bool playingOrOpening() const;

    Links links_;
    std::atomic<double> displayMaximumFps_{60.0};  // written on the main thread; any thread reads
    std::atomic<bool> windowVisible_{true};        // written on the main thread; any thread reads
    bool motionCompare_ = false;                   // main thread
};

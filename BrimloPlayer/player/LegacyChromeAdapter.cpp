/*
 * Passes a presentation on to the bar's closures by comparing it with a stored copy of the last
 * one. With no copy yet, each group counts as changed. A closure that is not set is skipped, and
 * so are show, hide and layout requests without one.
 */
#include "player/LegacyChromeAdapter.hpp"

namespace {

bool isPlaying(const ChromePresentation& p) { return p.lifecycle == PlayerPresentationLifecycle::playing; }

}  // namespace

void LegacyChromeAdapter::render(const ChromePresentation& p) {
    const ChromePresentation* last = lastRenderedModel_ ? &*lastRenderedModel_ : nullptr;
    if ((!last || isPlaying(*last) != isPlaying(p)) && handlers_.renderPlaying) handlers_.renderPlaying(isPlaying(p));
    if ((!last || last->position != p.position || last->duration != p.duration ||
         last->playbackRate != p.playbackRate) &&
        handlers_.renderTimeline) {
        handlers_.renderTimeline(p.position, p.duration, p.playbackRate);
    }
    if ((!last || last->volumePercent != p.volumePercent || last->isMuted != p.isMuted ||
         last->volumeBoost != p.volumeBoost) &&
        handlers_.renderVolume) {
        handlers_.renderVolume(p.volumePercent, p.isMuted, p.volumeBoost);
    }
    // Stored last because `last` points into this member: assigning before the comparisons would
    // make them see equal values and skip changes.
    lastRenderedModel_ = p;
}

void LegacyChromeAdapter::show() {
    if (handlers_.show) handlers_.show();
}

void LegacyChromeAdapter::hide() {
    if (handlers_.hide) handlers_.hide();
}

void LegacyChromeAdapter::layout(const ChromeBounds& bounds) {
    if (handlers_.layout) handlers_.layout(bounds);
}

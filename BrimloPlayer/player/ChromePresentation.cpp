#include "player/ChromePresentation.hpp"

#include "player/PlayerChromePresenting.hpp"

#include <algorithm>
#include <type_traits>

namespace {

using Lifecycle = PlayerPresentationLifecycle;
namespace ev = presentation_event;

// Position and duration only follow the engine while a session is neither
// absent nor failed: late timeline reports of a closed session must not show.
bool isLive(const ChromePresentation& p) {
    return p.lifecycle != Lifecycle::empty && p.lifecycle != Lifecycle::failed;
}

bool isPrepared(Lifecycle l) {
    return l == Lifecycle::playing || l == Lifecycle::paused || l == Lifecycle::ended;
}

// Clears what belongs to the media: position, duration, HDR texts, motion, XDR.
void resetMedia(ChromePresentation& p) {
    p.position = 0;
    p.duration = 0;
    p.hdrDescription.reset();
    p.hdrDetail.reset();
    p.motion = MotionPresentation::noMedia();
    p.xdr = XDRPresentation::none();
}

void takeAudioAndRate(ChromePresentation& p, const PlayerPresentationSnapshot& s) {
    p.playbackRate = s.playbackRate;
    p.volumePercent = s.volumePercent;
    p.isMuted = s.isMuted;
    p.volumeBoost = s.volumeBoost;
}

void takeAll(ChromePresentation& p, const PlayerPresentationSnapshot& s) {
    p.position = s.position;
    p.duration = s.duration;
    takeAudioAndRate(p, s);
    p.hdrDescription = s.hdrDescription;
    p.hdrDetail = s.hdrDetail;
    p.motion = s.motion;
    p.xdr = s.xdr;
}

void failWith(ChromePresentation& p, Lifecycle lifecycle, const PlayerPresentationSnapshot& s) {
    p.lifecycle = lifecycle;
    resetMedia(p);
    takeAudioAndRate(p, s);
}

void apply(ChromePresentation& p, const ev::StateChanged& e) {
    switch (e.lifecycle) {
    case Lifecycle::playing:
    case Lifecycle::paused:
    case Lifecycle::ended:
        p.lifecycle = e.lifecycle;
        takeAll(p, e.snapshot);
        break;
    case Lifecycle::idle:
    case Lifecycle::opening:
        // A session that is not prepared yet has no time or HDR to show, whatever
        // the core still reports from the previous one.
        p.lifecycle = e.lifecycle;
        takeAll(p, e.snapshot);
        p.position = 0;
        p.duration = 0;
        p.hdrDescription.reset();
        p.hdrDetail.reset();
        break;
    case Lifecycle::empty:
    case Lifecycle::failed:
        failWith(p, e.lifecycle, e.snapshot);
        break;
    }
}

void apply(ChromePresentation& p, const ev::TimelineChanged& e) {
    if (!isLive(p)) return;
    p.position = e.position;
    p.duration = e.duration;
    p.playbackRate = e.rate;
}

void apply(ChromePresentation& p, const ev::PlaybackRateChanged& e) { p.playbackRate = e.rate; }

void apply(ChromePresentation& p, const ev::VolumeChanged& e) {
    p.volumePercent = e.percent;
    p.isMuted = e.muted;
    p.volumeBoost = e.boost;
}

void apply(ChromePresentation& p, const ev::HdrChanged& e) {
    if (!isPrepared(p.lifecycle)) return;
    p.hdrDescription = e.description;
    p.hdrDetail = e.detail;
}

void apply(ChromePresentation& p, const ev::MotionChanged& e) {
    if (isLive(p)) p.motion = e.motion;
}

void apply(ChromePresentation& p, const ev::XdrChanged& e) {
    if (isLive(p)) p.xdr = e.xdr;
}

void apply(ChromePresentation& p, const ev::TerminalFailure& e) { failWith(p, Lifecycle::failed, e.snapshot); }

void apply(ChromePresentation& p, const ev::SessionClosed&) {
    p.lifecycle = Lifecycle::empty;
    resetMedia(p);
    // A boost belongs to the session it was unlocked in: the next file starts at
    // no more than 100 % and must be unlocked again.
    p.volumePercent = std::min(p.volumePercent, 100.0);
    p.volumeBoost = VolumeBoostPresentation::normal;
}

void apply(ChromePresentation&, const ev::RecoverableWarning&) {}

}  // namespace

ChromePresentation ChromePresentation::reduce(const ChromePresentation& state, const PlayerPresentationEvent& event) {
    ChromePresentation next = state;
    std::visit([&next](const auto& e) { apply(next, e); }, event);
    return next;
}

void applyPresentationEvent(ChromePresentation& stored, const PlayerPresentationEvent& event,
                            PlayerChromePresenting* presenter) {
    stored = ChromePresentation::reduce(stored, event);
    if (presenter) presenter->render(stored);
}

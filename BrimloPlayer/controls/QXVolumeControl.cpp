/*
 * Turns pointer drags and accessibility steps into a percentage and draws it as two adjoining
 * tracks, a knob and a rolling readout. Input passes through dragUpdate or the increment and
 * decrement handlers into setVolumePercent, which stores the value and then refreshes expansion,
 * geometry, colours, hints and accessibility from it before it tells the receiver. The boost's
 * look depends on three separate flags: unlocked (the range is allowed), prompted (the user has
 * been asked) and visually expanded (the track is open). Delayed steps check the current state
 * when they run, because a drag or a new value may have come in between.
 */
#include "controls/QXVolumeControl.hpp"

#include "controls/ControlBarDrawing.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/HoverTracking.hpp"
#include "support/LocalizedText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace platform::ui;

namespace {
// The boost track's width: 400 % over 56 points.
constexpr double kBoostWidth = 56;
// Across the control: 8 points of margin, the normal track (80, or 44 when compact), 56 of boost
// track and 8 of margin, which gives 152 or 116. The normal track therefore ends at x = 88 or 52.
constexpr double kLeft = 8;      // where the normal track starts
constexpr double kTrackY = 18;   // the tracks' centre line
// The knob's diameter. Centred on the track line its top is at 18 - 6.5 = 11.5, the figure layout
// uses.
constexpr double kKnob = 13;
// The reveal's curve: fast out, soft landing.
constexpr TimingFunction kRevealCurve{0.2, 0.9, 0.25, 1.0};
constexpr double kStatusIdleSeconds = 0.9;
constexpr int kAnnouncementPriorityHigh = 90;

// Makes a layer whose listed properties change at once, without implicit animation. Otherwise the
// knob and fills would trail behind the pointer during a drag; motion here comes from animations
// added explicitly.
std::shared_ptr<Layer> quietLayer(LayerKind kind) {
    auto l = Layer::make(kind);
    l->disableActions({"bounds", "position", "transform", "opacity", "backgroundColor", "borderColor", "borderWidth",
                       "cornerRadius", "colors"});
    return l;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::string percentText(int v) { return std::to_string(v) + "%"; }
}  // namespace

// Runs f on this control after the delay, or not at all if the control is gone by then. Returns
// null while no shared_ptr owns the control, which is the case throughout the constructor, so
// callers must expect a missing item.
template <class F>
std::shared_ptr<platform::MainWorkItem> QXVolumeControl::later(double seconds, F f) {
    std::weak_ptr<View> weak = weak_from_this();
    if (weak.expired()) return nullptr;  // not owned yet (creation): nothing to come back to
    const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
    return platform::MainWorkItem::schedule(delay, [weak, f] {
        if (auto self = std::static_pointer_cast<QXVolumeControl>(weak.lock())) f(*self);
    });
}

// Sets the fixed look of the layers, then brings geometry, hints, accessibility and readout in
// line with the starting value of 100 %. What belongs to the boost starts at opacity 0.
QXVolumeControl::QXVolumeControl()
    : normalRemain_(quietLayer(LayerKind::plain)), normalFill_(quietLayer(LayerKind::plain)), boostRemain_(quietLayer(LayerKind::gradient)),
      hintSweep_(quietLayer(LayerKind::gradient)), boostFill_(quietLayer(LayerKind::gradient)), boundary_(quietLayer(LayerKind::plain)),
      knob_(quietLayer(LayerKind::gradient)), statusContainer_(quietLayer(LayerKind::plain)), statusLabel_(QXRollingDigitLabel::make()),
      chevronLow_(quietLayer(LayerKind::shape)), chevronHigh_(quietLayer(LayerKind::shape)) {
    normalRemain_->setBackgroundColor(ControlBarPalette::trackRemain());
    normalFill_->setBackgroundColor(Color::white());
    boostRemain_->setStartPoint({0, 0.5});
    boostRemain_->setEndPoint({1, 0.5});
    // Anchored at the left edge, so that the scale animation in updateBoostVisibility grows the
    // track rightwards from the boundary instead of from its middle. boostFill_ needs the same
    // anchor.
    boostRemain_->setAnchorPoint({0, 0.5});
    boostRemain_->setColors(heatGradient(0.45, 1, 0.28));
    boostRemain_->setOpacity(0);
    hintSweep_->setStartPoint({0, 0.5});
    hintSweep_->setEndPoint({1, 0.5});
    // A soft white band, clear at both ends. playBoostHint moves it by animating the gradient's
    // locations while the layer itself stays in place.
    hintSweep_->setColors({Color::white(1, 0), Color::white(1, 0.38), Color::white(1, 0)});
    hintSweep_->setLocations({0, 0.5, 1});
    hintSweep_->setMasksToBounds(true);
    hintSweep_->setOpacity(0);
    boostFill_->setStartPoint({0, 0.5});
    boostFill_->setEndPoint({1, 0.5});
    boostFill_->setAnchorPoint({0, 0.5});
    boostFill_->setOpacity(0);
    boundary_->setBackgroundColor(Color::white(1, 0.72));
    boundary_->setOpacity(0);
    knob_->setStartPoint({0, 0});
    knob_->setEndPoint({1, 1});
    knob_->setColors({Color::white(), Color::white()});
    knob_->setCornerRadius(kKnob / 2);
    knob_->setBorderColor(Color::white(1, 0.68));
    knob_->setBorderWidth(0.5);
    statusContainer_->setOpacity(0);
    statusLabel_->disableActions({"bounds", "position", "transform", "opacity", "backgroundColor", "borderColor", "borderWidth",
                                  "cornerRadius", "colors"});
    statusContainer_->addSublayer(statusLabel_);
    for (const auto& chevron : {chevronLow_, chevronHigh_}) {
        Path p;
        p.moveTo({0, 0}).lineTo({5.5, 4.5}).lineTo({11, 0});
        chevron->setPath(p);
        chevron->setBounds({0, 0, 11, 4.5});
        chevron->setStrokeColor(ControlBarPalette::turboOrange());
        chevron->setFillColor(std::nullopt);
        chevron->setLineWidth(2);
        chevron->setLineCap(LineCap::round);
        chevron->setLineJoin(LineJoin::round);
        chevron->setOpacity(0);
    }
    // The order of adding is the stacking order: the fills cover the remaining tracks, and the
    // knob covers both fills and the boundary.
    for (const auto& l : {normalRemain_, normalFill_, boostRemain_, hintSweep_, boostFill_, boundary_, knob_, statusContainer_, chevronLow_,
                          chevronHigh_})
        layer().addSublayer(l);
    setFrame({0, 0, kWidth, kHeight});
    layout();
    updateBoostHints(false, false);
    accessibilityElement = true;
    accessibilityRole = AccessibilityRole::slider;
    accessibilityLabel = localizedText("chrome.volume.a11y.label");
    updateAccessibility();
    // Needed here because setVolumePercent(100) would return early on an unchanged value and leave
    // the readout without text.
    refreshLevelAppearance();
}

// ---- Geometry ---------------------------------------------------------------------

double QXVolumeControl::percentAt(double x) const {
    // The normal track is linear over its width and the boost track linear over 56 points. With
    // the wide layout and the boost unlocked, x = 48 gives 40 / 80 = 50 %, and x = 116 gives 100 +
    // 400 * 28 / 56 = 300 %. While locked, everything past the end counts as 100 %.
    const double n = trackWidth();
    const double local = x - kLeft;
    if (local > n && boostUnlocked_) {
        const double t = (local - n) / kBoostWidth;
        return t >= 1 ? 500 : 100 + 400 * std::max(t, 0.0);
    }
    return std::clamp(local / n * 100, 0.0, 100.0);
}

// Places every layer from the value and the hover, drag and compact flags alone, so it can be run
// again at any time. The tracks thicken from 4 to 6 points on hover and to 7 while dragging,
// around the same centre line.
void QXVolumeControl::layout() {
    const double n = trackWidth();
    const double h = dragging_ ? 7 : hovering_ ? 6 : 4;
    const double r = h / 2;
    const double p = volumePercent_;
    const double boostFillWidth = kBoostWidth * clamp01((p - 100) / 400);
    TransactionScope quiet(true);
    normalRemain_->setFrame({kLeft, kTrackY - r, n, h});
    normalRemain_->setCornerRadius(r);
    normalFill_->setFrame({kLeft, kTrackY - r, n * clamp01(p / 100), h});
    normalFill_->setCornerRadius(r);
    // Bounds and position instead of a frame: with the anchor at the left edge, the position is
    // the boundary point itself, and a running reveal scale does not disturb it.
    boostRemain_->setBounds({0, 0, kBoostWidth, h});
    boostRemain_->setPosition({n + kLeft, kTrackY});
    boostRemain_->setCornerRadius(r);
    boostFill_->setBounds({0, 0, boostFillWidth, h});
    boostFill_->setPosition({n + kLeft, kTrackY});
    boostFill_->setCornerRadius(r);
    boundary_->setFrame({n + 7.5, 12, 1, 12});
    // The knob's centre sits at the end of whichever fill is in use. At 300 % on the wide track
    // the boost fill is 28 points wide, so the centre is at 88 + 28 = 116, the x that percentAt
    // maps back to 300.
    const double k = p <= 100 ? kLeft + n * clamp01(p / 100) : n + kLeft + boostFillWidth;
    knob_->setFrame({k - kKnob / 2, 11.5, kKnob, kKnob});
    statusContainer_->setFrame({kLeft, 0, n, 11});
    const Rect labelBounds{0, 0, n, 11};
    // The digits are laid out again only when their frame has changed, since layout runs on every
    // step of a drag.
    if (statusLabel_->frame() != labelBounds) {
        statusLabel_->setFrame(labelBounds);
        statusLabel_->relayout();
    }
    hintSweep_->setFrame({n + kLeft, kTrackY - r, kBoostWidth, h});
    hintSweep_->setCornerRadius(r);
    chevronLow_->setPosition({n + 36, 15.25});
    chevronHigh_->setPosition({n + 36, 20.75});
}

// Changes the normal track's length but not the value or the view's own frame, which the owner has
// to set. The layout runs at once so that percentAt and the drawn knob agree straight away.
void QXVolumeControl::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    setNeedsLayout();
    layout();
}

// ---- Value ----------------------------------------------------------------------

void QXVolumeControl::setVolumePercent(double percent, bool sendAction, bool quiet) {
    // Infinities count as 0 too, so a broken value mutes instead of jumping to the maximum. The
    // upper limit follows the lock at this moment; a caller that unlocks must do so before it sets
    // a value above 100.
    double x = std::isfinite(percent) ? percent : 0;
    x = std::clamp(x, 0.0, boostUnlocked_ ? 500.0 : 100.0);
    // An unchanged value ends here, so onAction does not run either, for instance when a drag
    // continues beyond the end of the range.
    if (std::abs(x - volumePercent_) <= 0.0001) return;
    volumePercent_ = x;
    // A prompt makes sense only at 100 %, so turning the volume down withdraws it.
    if (x < 100) clearBoostPrompt();
    updateExpansion(quiet);
    layout();
    refreshLevelAppearance();
    updateBoostHints(true, false);
    updateAccessibility();
    // Runs last, so that a receiver reading the control, or setting it again from inside the
    // action, finds it fully updated.
    if (sendAction && onAction) onAction(*this);
}

void QXVolumeControl::refreshLevelAppearance() {
    const double t = clamp01((volumePercent_ - 100) / 400);
    // Heat is 0 up to 100 % and starts at 0.45 just above it, so that entering the boost is
    // visible at once. From there it climbs along a curve that rises faster at first: 300 % gives
    // about 0.77 and 500 % gives 1.
    const double level = t > 0 ? std::pow(t, 0.8) * 0.55 + 0.45 : 0;
    const Color knobColour = heatColor(level);
    const bool contrast = InterfaceSettings::increaseContrast();
    {
        TransactionScope quiet(true);
        applyBoostColors(*this, knobColour, contrast, level);
    }
    const Color readout = volumePercent_ > 100 ? knobColour : Color::white(1, contrast ? 1.0 : 0.82);
    // volumePercent_ is finite and within 0...500 here, so the rounding cannot overflow.
    setStatus(static_cast<int>(std::lround(volumePercent_)), readout);
    // Must follow setStatus, which looks at whether the readout is already visible: a hidden one
    // gets its new text without a roll and only then appears.
    updateStatusVisibility(true, true);
}

// ---- Readout ----------------------------------------------------------------------

void QXVolumeControl::cancelStatusSteps() {
    for (auto& item : statusTweenWorkItems_)
        if (item) item->cancel();
    statusTweenWorkItems_.clear();
}

// Chooses how the digits change: at once under reduced motion or while dragging, in a few quick
// steps after a press that jumps 15 or more, and with a roll when the value changes while the
// readout is visible and no drag is running. Unchanged text only takes the new colour.
void QXVolumeControl::setStatus(int value, const Color& colour) {
    const std::string text = percentText(value);
    if (text == statusText_) {
        statusLabel_->setTextColor(colour);
        return;
    }
    const int old = statusValue_;
    statusValue_ = value;
    statusText_ = text;
    // Steps still waiting from an earlier jump would otherwise overwrite the newer number.
    cancelStatusSteps();
    const bool rising = value > old;
    const bool shown = statusContainer_->opacity() > 0;
    if (InterfaceSettings::reduceMotion()) {
        statusLabel_->setText(text, colour, rising, false);
    } else if (dragJustStarted_) {
        if (!shown) {
            statusLabel_->setText(text, colour, rising, false);
        } else if (std::abs(value - old) >= 15) {
            playStatusSteps(old, value, colour);
        } else {
            // A press counts as a running drag: the small jump is set at once.
            statusLabel_->setText(text, colour, rising, false);
        }
    } else {
        statusLabel_->setText(text, colour, rising, shown && !dragging_);
    }
}

// Shows a jump as up to three numbers at 0, 45 and 90 ms. The fractions are eased with 1 - (1 -
// f)², giving about 0.70, 0.96 and 1, so the digits cover most of the way first. From 20 to 80 the
// readout shows 62, 78 and 80. The last fraction is exactly 1, so it ends on the target.
void QXVolumeControl::playStatusSteps(int from, int to, const Color& colour) {
    const double fractions[] = {0.45, 0.8, 1.0};
    int previous = from;
    for (int i = 0; i < 3; ++i) {
        const double f = fractions[i];
        const int step = from + static_cast<int>(std::lround((1 - (1 - f) * (1 - f)) * (to - from)));
        // Small jumps can round two steps to the same number, and rolling to the number already
        // shown would be pointless.
        if (step == previous) continue;
        const bool up = step > previous;
        previous = step;
        auto item = later(i * 0.045, [step, up, colour](QXVolumeControl& self) {
            // Each step records what it shows, so a change that comes in midway takes its
            // direction and starting number from the digits on screen.
            self.statusValue_ = step;
            self.statusText_ = percentText(step);
            self.statusLabel_->setText(self.statusText_, colour, up, true);
        });
        if (item) statusTweenWorkItems_.push_back(std::move(item));
    }
}

// Keeps the readout up while the control is engaged and otherwise restarts the 0.9 s wait before
// it fades. With flash a hidden readout is first brought up, but only when the view is in a host.
// Every state change that affects engaged() should be followed by a call to this, or the readout
// may stay or vanish wrongly.
void QXVolumeControl::updateStatusVisibility(bool animated, bool flash) {
    const bool isEngaged = engaged();
    if (flash && isInHost() && statusContainer_->opacity() == 0 && !isEngaged) setStateOpacity(*statusContainer_, animated, 1);
    if (isEngaged) setStateOpacity(*statusContainer_, animated, 1);
    platform::cancelMainWorkItem(statusIdleWorkItem_);
    if (!isEngaged) {
        statusIdleWorkItem_ = later(kStatusIdleSeconds, [](QXVolumeControl& self) {
            if (!self.engaged()) setStateOpacity(*self.statusContainer_, true, 0);
        });
    }
}

// ---- Boost ----------------------------------------------------------------------

void QXVolumeControl::sendBoostIntent() {
    // Sets the prompt to match the position, on at 100 % and off below, and then reports the ask.
    // The callback runs last and may unlock the boost before it returns; dragUpdate relies on
    // that.
    if (boostUnlocked_) return;
    const bool atTop = volumePercent_ >= 100;
    if (atTop != boostPrompted_) {
        boostPrompted_ = atTop;
        updateBoostHints(true, boostPrompted_);
        updateStatusVisibility(true, false);
        updateAccessibility();
    }
    if (onBoostIntent) onBoostIntent();
}

void QXVolumeControl::setBoostPrompted(bool prompted) {
    boostPrompted_ = prompted;
    updateBoostHints(true, false);
    updateStatusVisibility(true, false);
    updateAccessibility();
}

void QXVolumeControl::clearBoostPrompt() {
    if (!boostPrompted_) return;
    boostPrompted_ = false;
    updateBoostHints(true, false);
    updateStatusVisibility(true, false);
    updateAccessibility();
}

void QXVolumeControl::setBoostUnlocked(bool unlocked) {
    if (unlocked == boostUnlocked_) return;
    // Stored before the value is touched, because setVolumePercent reads it for its upper limit.
    boostUnlocked_ = unlocked;
    if (!unlocked) {
        // A drag that was past the end stays out of the boost range.
        if (dragging_) boostIntentSentForDrag_ = true;
        // Locking pulls the value back to 100 % without running onAction, so whoever locks the
        // boost has to apply the lower volume itself.
        if (volumePercent_ > 100) setVolumePercent(100, false, false);
    } else {
        clearBoostPrompt();
    }
    updateBoostHints(true, false);
    updateAccessibility();
}

// Opens the boost track as soon as the value passes 100 % but closes it only after a delay, so
// that hovering around the boundary does not make it flap. During a drag nothing is scheduled;
// mouseUp and cancelDrag do it afterwards.
void QXVolumeControl::updateExpansion(bool quiet) {
    if (volumePercent_ > 100) {
        platform::cancelMainWorkItem(collapseWorkItem_);
        setExpanded(true, quiet ? dragging_ : true);
    } else if (isVisuallyExpanded_ && !dragging_) {
        scheduleCollapse(quiet ? 0.18 : 0.32);
    }
}

void QXVolumeControl::scheduleCollapse(double delaySeconds) {
    platform::cancelMainWorkItem(collapseWorkItem_);
    collapseWorkItem_ = later(delaySeconds, [](QXVolumeControl& self) {
        if (self.volumePercent_ <= 100 && !self.dragging_) self.setExpanded(false, true);
    });
}

void QXVolumeControl::setExpanded(bool expanded, bool animated) {
    if (expanded == isVisuallyExpanded_) return;
    // Set before clearBoostPrompt, so that updateBoostHints sees an expanded track and leaves its
    // opacity to updateBoostVisibility below.
    isVisuallyExpanded_ = expanded;
    if (expanded) clearBoostPrompt();
    if (onExpansionChanged) onExpansionChanged(expanded, animated && !InterfaceSettings::reduceMotion());
    layout();
    updateBoostVisibility(animated);
}

void QXVolumeControl::updateBoostVisibility(bool animated) {
    // Fully visible when expanded, half visible as a preview while prompting, otherwise hidden.
    // The fill appears only with a value above 100 %.
    const double track = isVisuallyExpanded_ ? 1 : boostPrompted_ ? 0.5 : 0;
    setStateOpacity(*boostRemain_, animated, track);
    setStateOpacity(*boundary_, animated, track);
    setStateOpacity(*boostFill_, animated, isVisuallyExpanded_ && volumePercent_ > 100 ? 1 : 0);
    if (!(isVisuallyExpanded_ && animated && !InterfaceSettings::reduceMotion())) return;
    BasicAnimation reveal("transform.scale.x");
    reveal.fromValue = 0.001;
    reveal.toValue = 1.0;
    reveal.duration = 0.2;
    reveal.timingFunction = kRevealCurve;
    boostRemain_->addAnimation(reveal, "boostReveal");
    boostFill_->addAnimation(reveal, "boostReveal");
    BasicAnimation entry("transform.scale");
    entry.fromValue = 0.78;
    entry.toValue = 1.0;
    entry.duration = 0.18;
    entry.timingFunction = kRevealCurve;
    knob_->addAnimation(entry, "boostEntry");
}

void QXVolumeControl::updateBoostHints(bool animated, bool cascade) {
    const bool asking = boostPrompted_ && !boostUnlocked_ && volumePercent_ >= 100;
    toolTip = asking ? localizedText("chrome.volume.boost.prompt") : std::string();
    // The chevrons show fully while prompting and as a faint 0.1 trace when the pointer is over a
    // locked control at 100 %, hinting that there is more.
    const double d = boostPrompted_ ? 1 : (!boostUnlocked_ && volumePercent_ >= 100 && hovering_) ? 0.1 : 0;
    if (!isVisuallyExpanded_) {
        const double track = boostPrompted_ ? 0.5 : 0;
        setStateOpacity(*boostRemain_, animated, track);
        setStateOpacity(*boundary_, animated, track);
    }
    const bool reduceMotion = InterfaceSettings::reduceMotion();
    const double now = currentMediaTime();
    int i = 0;
    for (const auto& chevron : {chevronLow_, chevronHigh_}) {
        if (cascade && animated && !reduceMotion) {
            chevron->removeAnimation("hintFade");
            chevron->removeAnimation("hintRise");
            {
                TransactionScope quiet(true);
                chevron->setOpacity(d);
            }
            // The second chevron starts 60 ms after the first. The backwards fill holds it at its
            // first keyframe until then; without it, it would flash at full opacity before its
            // entrance.
            const double begin = i > 0 ? now + i * 0.06 : 0;
            KeyframeAnimation rise("transform.translation.y");
            rise.values = {-4.0, 0.8, 0.0};
            rise.keyTimes = {0, 0.7, 1};
            rise.duration = 0.22;
            rise.beginTime = begin;
            rise.fillMode = FillMode::backwards;
            rise.timingFunction = TimingFunction::easeOut();
            chevron->addAnimation(rise, "hintRise");
            BasicAnimation fade("opacity");
            fade.fromValue = 0.0;
            fade.toValue = 1.0;
            fade.duration = 0.18;
            fade.beginTime = begin;
            fade.fillMode = FillMode::backwards;
            fade.timingFunction = TimingFunction::easeOut();
            chevron->addAnimation(fade, "hintFade");
        } else {
            // Read before the animations are removed, so that a fade interrupted midway continues
            // from the opacity on screen instead of jumping to the stored one.
            const double presented = numberOf(chevron->presentationValue("opacity"));
            chevron->removeAnimation("hintFade");
            chevron->removeAnimation("hintRise");
            {
                TransactionScope quiet(true);
                chevron->setOpacity(d);
            }
            if (animated && !reduceMotion && std::abs(presented - d) > 0.001) {
                BasicAnimation fade("opacity");
                fade.fromValue = presented;
                fade.toValue = d;
                fade.duration = d > presented ? 0.16 : 0.12;
                fade.timingFunction = TimingFunction::easeOut();
                chevron->addAnimation(fade, "hintFade");
            }
        }
        ++i;
    }
}

void QXVolumeControl::playBoostHint() {
    hintSweep_->removeAnimation("sweep");
    hintSweep_->removeAnimation("sweepFade");
    BasicAnimation sweep("locations");
    // The band is 0.6 of the track wide and starts and ends wholly outside it. The layer's own
    // opacity stays 0, so once the fade animation ends nothing of the band remains.
    sweep.fromValue = NumberList{-0.6, -0.3, 0.0};
    sweep.toValue = NumberList{1.0, 1.3, 1.6};
    sweep.duration = 0.35;
    sweep.timingFunction = TimingFunction::easeInEaseOut();
    hintSweep_->addAnimation(sweep, "sweep");
    KeyframeAnimation fade("opacity");
    fade.values = {0.0, 1.0, 1.0, 0.0};
    fade.keyTimes = {0, 0.25, 0.75, 1};
    fade.duration = 0.35;
    hintSweep_->addAnimation(fade, "sweepFade");
}

// ---- Pointer ----------------------------------------------------------------------

void QXVolumeControl::mouseDown(const MouseEvent& e) {
    if (!enabled_) return;
    dragging_ = true;
    // Each press starts with a clean slate: it may ask for the boost once more, and positions
    // remembered from the last drag no longer count.
    boostIntentSentForDrag_ = false;
    boostDragAnchorX_.reset();
    boostExitReleaseX_.reset();
    setNeedsLayout();
    updateStatusVisibility(true, false);
    // True only for the press itself, so that setStatus can tell a jump to the pressed point from
    // the small moves that follow.
    dragJustStarted_ = true;
    dragUpdate(e.locationIn(*this).x);
    dragJustStarted_ = false;
}

void QXVolumeControl::mouseDragged(const MouseEvent& e) {
    if (dragging_) dragUpdate(e.locationIn(*this).x);
}

// Maps the pointer to a value by one of four rules, tested in this order: on the way out of the
// boost, inside an unlocked boost, inside a boost unlocked during this very drag, and locked. A
// press beyond the end from below 100 % first sets 100, and the next event there, even the
// release, asks for the boost.
void QXVolumeControl::dragUpdate(double x) {
    // Maps the stretch from the track's start to c onto 0 to 100 %. With c = 85, x = 46.5 gives
    // 38.5 / 77 = 50 %. The special case for a tiny span avoids dividing by almost nothing.
    const auto ramp = [](double x, double c) {
        if (x >= c) return 100.0;
        const double span = c - kLeft;
        return (span <= 1 ? clamp01(x - kLeft) : clamp01((x - kLeft) / span)) * 100;
    };
    const auto apply = [this](double v) { setVolumePercent(v, true, true); };
    // Once set, this rule holds until the drag ends: the value stays within 0 to 100 %, and
    // reaching the boost again takes a new press.
    if (boostExitReleaseX_) {
        apply(ramp(x, *boostExitReleaseX_));
    } else if (boostUnlocked_ && !boostDragAnchorX_) {
        const double v = percentAt(x);
        if (v > 100) {
            apply(v);
        } else {
            // Three points short of the boundary: coming back out of the boost
            // the value reaches 100 % just before the track's end.
            boostExitReleaseX_ = compact_ ? 49 : 85;
            boostIntentSentForDrag_ = true;
            apply(ramp(x, *boostExitReleaseX_));
        }
    } else if (boostUnlocked_) {
        // Counts from the point where the boost was unlocked, so the value does not leap. Unlocked
        // at x = 95 with 100 %, the pointer at 109 gives 100 + 14 / 56 * 400 = 200 %, whereas
        // percentAt would already have given 150 % at 95.
        const double v = boostDragAnchorValue_ + (x - *boostDragAnchorX_) / kBoostWidth * 400;
        if (v > 100) {
            apply(std::min(v, 500.0));
        } else {
            // The point where this drag's value falls to 100 %, less three points. With the anchor
            // at 95 and 100 %, that is 92, and moving back to x = 50 gives 42 / 84 = 50 %.
            boostExitReleaseX_ = *boostDragAnchorX_ + (100 - boostDragAnchorValue_) / 400 * kBoostWidth - 3;
            boostIntentSentForDrag_ = true;
            apply(ramp(x, *boostExitReleaseX_));
        }
    } else if (volumePercent_ >= 100 && x - kLeft > (compact_ ? 48 : 84)) {
        // Four points past the end of the normal track: ask for the boost once per drag.
        if (!boostIntentSentForDrag_) {
            boostIntentSentForDrag_ = true;
            sendBoostIntent();
            // True when the callback unlocked the boost before returning. The same drag then
            // carries on into the boost from here.
            if (boostUnlocked_) {
                boostDragAnchorX_ = x;
                boostDragAnchorValue_ = volumePercent_;
            }
        }
    } else {
        apply(percentAt(x));
    }
}

void QXVolumeControl::endDrag() {
    dragging_ = false;
    boostDragAnchorX_.reset();
    boostExitReleaseX_.reset();
    setNeedsLayout();
}

void QXVolumeControl::mouseUp(const MouseEvent& e) {
    if (!dragging_) return;
    // The release position counts as a last move and must be applied while the drag state is still
    // in place, since endDrag discards the anchors.
    dragUpdate(e.locationIn(*this).x);
    endDrag();
    updateStatusVisibility(true, false);
    if (boostPrompted_ && !boostUnlocked_ && !InterfaceSettings::reduceMotion()) playBoostHint();
    if (volumePercent_ <= 100 && isVisuallyExpanded_) scheduleCollapse(0.18);
}

void QXVolumeControl::cancelDrag() {
    if (!dragging_) return;
    endDrag();
    boostIntentSentForDrag_ = false;
    cancelStatusSteps();
    updateStatusVisibility(true, false);
    // The collapse was held back while dragging, so it has to be scheduled now if the value is no
    // longer above 100 %.
    if (volumePercent_ <= 100 && isVisuallyExpanded_) scheduleCollapse(0.18);
}

void QXVolumeControl::mouseEntered(const MouseEvent&) {
    hovering_ = true;
    setNeedsLayout();
    updateBoostHints(true, false);
    updateStatusVisibility(true, false);
}

void QXVolumeControl::mouseExited(const MouseEvent&) {
    hovering_ = false;
    // While dragging the tracks keep their drag height whatever the hover state, and endDrag
    // requests the layout afterwards.
    if (!dragging_) setNeedsLayout();
    updateBoostHints(true, false);
    updateStatusVisibility(true, false);
}

void QXVolumeControl::updateTrackingAreas() { replaceHoverArea(*this, trackingArea_); }

void QXVolumeControl::viewDidChangeBackingProperties() {
    const double scale = backingScaleFactor();
    for (const auto& slot : statusLabel_->digitSlots()) {
        slot.a->setContentsScale(scale);
        slot.b->setContentsScale(scale);
    }
    chevronLow_->setContentsScale(scale);
    chevronHigh_->setContentsScale(scale);
}

// ---- Accessibility ------------------------------------------------------------------

void QXVolumeControl::updateAccessibility() {
    std::string description = percentText(static_cast<int>(std::lround(volumePercent_)));
    if (volumePercent_ > 100) description += " \u00b7 " + localizedText("chrome.volume.boost.active");
    accessibilityValue = description;
    // The maximum follows the lock, which is why setBoostUnlocked has to refresh this even when
    // the value stays the same.
    accessibilityRange = AccessibilityRange{volumePercent_, kAccessibilityMinimum, accessibilityMaximum(), 5};
    if (boostPrompted_ && !boostUnlocked_ && volumePercent_ >= 100) {
        accessibilityHelp = localizedText("chrome.volume.boost.prompt");
    } else if (volumePercent_ >= 500) {
        accessibilityHelp = localizedText("chrome.volume.boost.max");
    } else if (volumePercent_ > 100) {
        accessibilityHelp = localizedText("chrome.volume.boost.active");
    } else {
        accessibilityHelp.clear();
    }
}

void QXVolumeControl::accessibilityPerformIncrement() {
    if (!enabled_) return;
    // Below the limit this adds 5 %. At 100 % with the boost locked it asks for the boost instead,
    // as pushing past the end does; if that unlocks it, the value stays put and the next increment
    // gives 105 %.
    if (boostUnlocked_ || volumePercent_ < 100) {
        setVolumePercent(volumePercent_ + 5, true, true);
        return;
    }
    // Remembered so that the prompt is announced only when this step brought it up, not on every
    // repeated ask.
    const bool wasPrompted = boostPrompted_;
    sendBoostIntent();
    if (!wasPrompted && boostPrompted_)
        postAccessibilityAnnouncement(localizedText("chrome.volume.boost.prompt"), kAnnouncementPriorityHigh);
}

void QXVolumeControl::accessibilityPerformDecrement() {
    if (!enabled_) return;
    setVolumePercent(volumePercent_ - 5, true, true);
}

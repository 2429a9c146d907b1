/*
 * Builds a player window's control bar, lays it out and keeps it in step with the model. Values
 * come in through render(), which compares each model with the previous one, stores what changed
 * and draws it unless the bar is hidden; show() then replays the stored values before fading in.
 * Gestures go the other way: child controls call hooks set in construct(), and these forward to
 * the callbacks in `actions`, so a tap changes the play state, rate or mute symbol only once a new
 * model arrives. Layout places the left group from the column's left edge and chains the rest
 * leftwards from the full-screen button.
 */
#include "controls/QXChromeView.hpp"

#include "controls/AppFullFeatureTier.hpp"
#include "controls/ControlBarPalette.hpp"
#include "player/PlaybackTime.hpp"
#include "player/TimelineStyle.hpp"
#include "support/AppNotificationNames.hpp"
#include "support/LocalizedText.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Transaction.hpp"
#include "platform/ui/ViewHost.hpp"

#include <algorithm>
#include <cmath>

using namespace platform::ui;

namespace {
// Caps the centred column. A 1000-point window gives a 960-point column starting at 20; a
// 1400-point window gives 1120 points starting at 140.
constexpr double kMaxContentWidth = 1120;
constexpr double kSideMargin = 40;  // twice the smallest margin
constexpr double kShowSeconds = 0.14;
constexpr double kHideSeconds = 0.22;
constexpr TimingFunction kVolumeCurve{0.2, 0.9, 0.25, 1.0};
const char* const kMinus = "\xE2\x88\x92";  // U+2212

// Drops the fraction and floors at zero, so 59.9 gives 59 and -3.2 gives 0. The clamp comes before
// the cast because converting a double outside the integer's range is undefined behaviour; NaN and
// infinity are caught even earlier.
std::int64_t wholeSeconds(double s) {
    if (!std::isfinite(s)) return 0;
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::clamp(s, -9.0e15, 9.0e15)), 0);
}

// The environment is read on the first call only; setting the variable later in the run has no
// effect.
bool auditEnabled() {
    static const bool enabled = platform::env::present("QX_UI_AUDIT");
    return enabled;
}
}  // namespace

// Construction takes two steps because construct() calls shared_from_this(), which works only once
// a shared_ptr owns the object.
std::shared_ptr<QXChromeView> QXChromeView::make() {
    std::shared_ptr<QXChromeView> bar(new QXChromeView());
    bar->construct();
    return bar;
}

// Only creates the parts. Hooks, subviews and layers are attached in construct(), where a weak
// pointer to the bar can be had.
QXChromeView::QXChromeView()
    : scrim_(Layer::make(LayerKind::gradient)), playBtn_(std::make_shared<QXPlayPauseButton>(44)),
      backBtn_(std::make_shared<QXSpinIconButton>("gobackward.5", localizedText("menu.play.backward5"), 17, 32)),
      fwdBtn_(std::make_shared<QXSpinIconButton>("goforward.5", localizedText("menu.play.forward5"), 17, 32)),
      muteBtn_(std::make_shared<QXIconButton>("speaker.wave.2.fill", 17, 32)),
      fsBtn_(std::make_shared<QXIconButton>("arrow.up.left.and.arrow.down.right", 17, 32)),
      volSlider_(std::make_shared<QXVolumeControl>()), rateChip_(std::make_shared<QXChipButton>(48)),
      hdrLabel_(std::make_shared<Label>()), motionChip_(std::make_shared<QXChipButton>(116)),
      xdrChip_(std::make_shared<QXChipButton>(48)), track_(std::make_shared<QXProgressView>()),
      curLabel_(std::make_shared<Label>()), remLabel_(std::make_shared<Label>()),
      bubble_(std::make_shared<QXHoverBubble>()), previewCard_(std::make_shared<QXHoverPreviewCard>()),
      glowA_(Layer::make()), glowB_(Layer::make()), turboRing_(Layer::make(LayerKind::shape)) {}

// Cancels a still-hover work item that may be pending, so it does not stay scheduled after its bar
// is gone.
QXChromeView::~QXChromeView() {
    if (hoverStillTimer_) hoverStillTimer_->cancel();
}

void QXChromeView::construct() {
    identifier = "chrome";
    // Gives duration() a value of 0 until the window sets a real provider; handleScrub ignores
    // gestures while the duration is 0.
    actions.durationProvider = [] { return 0.0; };
    // Read once here. It decides whether the motion chip becomes a subview at all, and the layout
    // code relies on the same stored value, so the two cannot disagree.
    fullFeatureTier_ = appFullFeatureTier();
    hdrLabel_->accessibilityRole = AccessibilityRole::staticText;
    hdrLabel_->identifier = "hdrLabel";
    // Placeholder texts. The cached seconds start at -1, which wholeSeconds never returns, so the
    // first updateTimeLabels call always gets past its early exit.
    curLabel_->setText("0:00");
    remLabel_->setText(std::string(kMinus) + "0:00");
    muteBtn_->accessibilityLabel = localizedText("chrome.mute.a11y.label");
    fsBtn_->accessibilityLabel = localizedText("chrome.fullscreen.a11y.label");
    playBtn_->identifier = "play";
    backBtn_->identifier = "back";
    fwdBtn_->identifier = "forward";
    muteBtn_->identifier = "mute";
    fsBtn_->identifier = "fullscreen";
    rateChip_->identifier = "rate";
    motionChip_->identifier = "motion";
    xdrChip_->identifier = "xdr";

    // Scrim: darkest at the bottom edge, clear at the top.
    scrim_->name = "scrim";
    scrim_->setColors({Color::black(0.84), Color::black(0.76), Color::black(0.62), Color::black(0.26), Color::black(0.0)});
    // One location for each of the five colours, in rising order. On the 150-point bar the black
    // is still 0.62 at 102 points up, then fades to clear over the top 48.
    scrim_->setLocations({0.0, 0.4, 0.68, 0.86, 1.0});
    scrim_->setStartPoint({0.5, 0});
    scrim_->setEndPoint({0.5, 1});
    // Without this, implicit animations would make the gradient trail behind the bar while the
    // window is resized.
    scrim_->disableActions({"bounds", "position"});
    layer().insertSublayer(scrim_, 0);

    // Turbo ring just above the scrim.
    turboRing_->name = "turboRing";
    turboRing_->setBounds({0, 0, 44, 44});
    // The inset keeps the stroke inside the 44-point box: half of the 2.5 line is 1.25, which
    // leaves 0.25 to spare outside the ellipse.
    turboRing_->setPath(Path().addEllipse({1.5, 1.5, 41, 41}));
    turboRing_->setFillColor(std::nullopt);
    turboRing_->setStrokeColor(ControlBarPalette::turboOrange());
    turboRing_->setLineWidth(2.5);
    // The ring rests invisible. animateTurboRing shows it through animations alone and leaves this
    // value as it is.
    turboRing_->setOpacity(0);
    turboRing_->disableActions({"bounds", "position", "opacity", "transform", "lineWidth"});
    layer().insertSublayerAbove(turboRing_, scrim_.get());

    // The hooks below are stored in controls that the bar itself owns, so a strong pointer in them
    // would form a cycle and the bar would never be freed.
    std::weak_ptr<QXChromeView> weak = std::static_pointer_cast<QXChromeView>(shared_from_this());
    // Turns a member function into a button handler. Locking the weak pointer also keeps the bar
    // alive until the handler returns.
    auto weakly = [weak](void (QXChromeView::*method)()) {
        return [weak, method](Button&) {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    playBtn_->onAction = weakly(&QXChromeView::playTapped);
    backBtn_->onAction = weakly(&QXChromeView::backTapped);
    fwdBtn_->onAction = weakly(&QXChromeView::fwdTapped);
    muteBtn_->onAction = weakly(&QXChromeView::muteTapped);
    fsBtn_->onAction = weakly(&QXChromeView::fsTapped);
    volSlider_->onAction = [weak](QXVolumeControl&) {
        if (auto self = weak.lock()) self->volChanged();
    };
    volSlider_->onBoostIntent = [weak] {
        if (auto self = weak.lock(); self && self->actions.onVolumeBoostIntent) self->actions.onVolumeBoostIntent();
    };
    // The first flag is unused: the layout pass takes compactness from the column width and works
    // out the frames again.
    volSlider_->onExpansionChanged = [weak](bool, bool animated) {
        if (auto self = weak.lock()) self->layoutTrailingControls(animated);
    };

    rateChip_->setTitle("1\xC3\x97", Color::white());
    rateChip_->toolTip = localizedText("chrome.rate.tooltip");
    rateChip_->onAction = weakly(&QXChromeView::rateTapped);
    hdrLabel_->setHidden(true);

    if (fullFeatureTier_) {
        motionChip_->onAction = weakly(&QXChromeView::motionSmoothingTapped);
        motionChip_->accessibilityLabel = localizedText("chrome.memc.a11y.label");
        if (!motionChip_->lamp()) motionChip_->attachLamp(QXChipLampModel::Kind::orbit);
        renderMotionChip();
    }
    xdrChip_->onAction = weakly(&QXChromeView::xdrTapped);
    xdrChip_->accessibilityLabel = localizedText("chrome.xdr.a11y.label");
    if (!xdrChip_->lamp()) xdrChip_->attachLamp(QXChipLampModel::Kind::moon);
    // Draws the starting state here because render() does not redraw this chip when the first
    // model still equals the initial none().
    renderXDRChip();
    prepareChipMetrics();

    // Digits of equal width keep the text from jittering as the seconds change.
    curLabel_->setFont(Font::monospacedDigitSystem(13, FontWeight::medium));
    curLabel_->setTextColor(ControlBarPalette::primaryText());
    curLabel_->setAlignment(TextAlignment::left);
    remLabel_->setFont(Font::monospacedDigitSystem(13, FontWeight::regular));
    remLabel_->setTextColor(ControlBarPalette::secondaryText());
    remLabel_->setAlignment(TextAlignment::right);

    // The start and the later moves of a drag share one handler; the flag only selects which
    // callback hears about it.
    track_->onBegan = [weak](double ratio) {
        if (auto self = weak.lock()) self->handleScrub(ratio, true);
    };
    track_->onScrub = [weak](double ratio) {
        if (auto self = weak.lock()) self->handleScrub(ratio, false);
    };
    track_->onEnded = [weak](double ratio, bool moved) {
        if (auto self = weak.lock()) self->handleScrubEnded(ratio, moved);
    };
    // Translates the bar's hover intents into two separate facts: whether the pointer moved, and
    // what to request. A commit counts as no movement, while movedNoRequest follows the pointer
    // without asking for a picture.
    track_->onHover = [weak](std::optional<double> x, double ratio, QXProgressView::HoverIntent intent) {
        auto self = weak.lock();
        if (!self) return;
        switch (intent) {
        case QXProgressView::HoverIntent::moved:
            self->updateHover(x, ratio, true, HoverRequest::preview);
            break;
        case QXProgressView::HoverIntent::movedNoRequest:
            self->updateHover(x, ratio, true, HoverRequest::none);
            break;
        case QXProgressView::HoverIntent::commit:
            self->updateHover(x, ratio, false, HoverRequest::commit);
            break;
        }
    };

    // The order of adding is the stacking order. The bubble and the preview card come last so that
    // they lie over the other controls.
    addSubview(track_);
    addSubview(playBtn_);
    addSubview(backBtn_);
    addSubview(fwdBtn_);
    if (fullFeatureTier_) addSubview(motionChip_);
    addSubview(xdrChip_);
    addSubview(hdrLabel_);
    addSubview(rateChip_);
    addSubview(muteBtn_);
    addSubview(volSlider_);
    addSubview(fsBtn_);
    addSubview(curLabel_);
    addSubview(remLabel_);
    addSubview(bubble_);
    addSubview(previewCard_);

    styleObserver_ = platform::NotificationCenter::defaultCenter().observe(
        kTimelineStyleChangedNotification, nullptr, platform::mainQueue(), [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->timelineStyleChanged();
        });

    // Decided once, at construction; turning reduced motion off later does not install the glow
    // from here.
    if (!InterfaceSettings::reduceMotion()) installGlow();
}

// ---- Layout ---------------------------------------------------------------------

void QXChromeView::layout(const ChromeBounds& b) { layoutControls({b.x, b.y, b.width, b.height}); }

// Uses only the width of the given rectangle; the origin is fixed at zero and the height at
// kHeight. The time labels are placed before the progress bar, which fills what they leave. At a
// width of 1000 they start at 20 and 916, so the bar starts at 96 and is 808 wide.
void QXChromeView::layoutControls(const Rect& content) {
    setFrame({0, 0, content.size.width, kHeight});
    {
        TransactionScope scope(true);
        scrim_->setFrame(bounds());
    }
    // Hover positions were measured against the old width, so the hover ends before anything
    // moves.
    endHover(false);
    resetGlow();
    const double W = bounds().size.width;
    const double cw = std::min(W - kSideMargin, kMaxContentWidth);
    const double L = (W - cw) / 2;
    playBtn_->setFrame({L, 16, 44, 44});
    {
        TransactionScope scope(true);
        // A layer's position is its centre by default, so this is the middle of the play button:
        // half of 44 in from its corner at (L, 16).
        turboRing_->setPosition({L + 22, 16 + 22});
    }
    backBtn_->setFrame({L + 44 + 8, 22, 32, 32});
    fwdBtn_->setFrame({backBtn_->frame().maxX() + 8, 22, 32, 32});
    layoutTrailingControls(false);
    curLabel_->setFrame({L, 72, 64, 18});
    remLabel_->setFrame({L + cw - 64, 72, 64, 18});
    const double trackX = curLabel_->frame().maxX() + 12;
    track_->setFrame({trackX, 70, remLabel_->frame().minX() - 12 - trackX, 22});
}

// Chooses between the regular and the compact row, then places controls from right to left, each
// from the frame of its neighbour. Keep that order: a control placed too early would use its
// neighbour's old frame.
void QXChromeView::layoutTrailingControls(bool animated) {
    const double W = bounds().size.width;
    const double cw = std::min(W - kSideMargin, kMaxContentWidth);
    const double L = (W - cw) / 2;
    // The column width at which everything fits. 272 is full screen 32, gap 24, volume 152, gap 8,
    // mute 32, gap 24; 148 is the left group's 124 plus a gap of 24; the last 124 is the motion
    // chip's 116 plus 8. With 48-point chips and a 100-point HDR label in the full tier, the sum
    // is 772. The label's stored size counts even while the label is hidden. Change these sums
    // together with the frames below.
    const double need = (regularRateWidth_ + 272 + 148) + (regularXDRWidth_ + 8 + 24 + hdrLabelSize_.width) +
                        (fullFeatureTier_ ? 124 : 0);
    const bool compact = cw < need;
    motionCompact_ = compact;
    // Must come before the slider's width is chosen below, which reads isCompact() back from the
    // slider.
    if (volSlider_->isCompact() != compact) {
        volSlider_->setCompact(compact);
        volSlider_->setNeedsLayout();
    }
    volSlider_->setHidden(false);
    if (fullFeatureTier_) motionChip_->setHidden(compact);
    xdrChip_->setHidden(compact);
    hdrLabel_->setHidden(compact || !latestHDRDescription_);

    fsBtn_->setFrame({L + cw - 32, 22, 32, 32});
    const double vw = volSlider_->isCompact() ? 116 : 152;
    setVolumeFrame(animated, {fsBtn_->frame().minX() - 24 - vw, 20, vw, 28});
    muteBtn_->setFrame({fsBtn_->frame().minX() - 24 - vw - 8 - 32, 22, 32, 32});
    rateChip_->setFrame({muteBtn_->frame().minX() - 24 - regularRateWidth_, 28, regularRateWidth_, 20});
    // The chips and the HDR label are hidden in this mode, so their frames may stay stale until
    // the regular row returns.
    if (compact) return;
    double x = rateChip_->frame().minX() - 8;
    if (fullFeatureTier_) {
        // The motion chip may take the spare width, up to 240 points. With need at 772, a column
        // of 822 allows 166 and one of 960 would allow 304, cut to 240. Here cw is at least need,
        // so the limit never falls below the minimum of 116.
        const double mw = motionChip_->fittingWidth(116, std::min(cw + 116 - need, 240.0));
        motionChip_->setFrame({x - mw, 28, mw, 20});
        motionChip_->refreshTitleVariant();
        x = motionChip_->frame().minX() - 8;
    }
    xdrChip_->setFrame({x - regularXDRWidth_, 28, regularXDRWidth_, 20});
    // Rounded to whole points. 38 is the vertical centre of the row: the chips start at 28 and are
    // 20 high.
    hdrLabel_->setFrame({std::floor(xdrChip_->frame().minX() - 24 - hdrLabelSize_.width),
                         std::floor(38 - hdrLabelSize_.height / 2), std::ceil(hdrLabelSize_.width),
                         std::ceil(hdrLabelSize_.height)});
}

// The new frame takes effect at once and only the drawing glides, so neighbours can be placed from
// the final frame straight away. An unchanged frame returns early, which leaves a running glide
// undisturbed. A slider that has no width yet jumps into place.
void QXChromeView::setVolumeFrame(bool animated, const Rect& rect) {
    if (volSlider_->frame() == rect) return;
    const Rect from = volSlider_->frame();
    const bool animate = animated && volSlider_->superview() && from.size.width > 0 && !InterfaceSettings::reduceMotion();
    volSlider_->setFrame(rect);
    if (!animate) return;
    // The frame glides: the layer's position and bounds from where they were.
    BasicAnimation position("position");
    // Only the start is given, so the animation runs to the layer's current value; that is why the
    // frame is set first.
    position.fromValue = Value{from.origin};
    position.duration = 0.2;
    position.timingFunction = kVolumeCurve;
    // A fixed key makes a new glide replace the one still running instead of adding to it.
    volSlider_->layer().addAnimation(position, "frameOrigin");
    BasicAnimation size("bounds");
    size.fromValue = Value{Rect{0, 0, from.size.width, from.size.height}};
    size.duration = 0.2;
    size.timingFunction = kVolumeCurve;
    volSlider_->layer().addAnimation(size, "frameSize");
}

// ---- Render ---------------------------------------------------------------------

void QXChromeView::render(const ChromePresentation& m) {
    const std::optional<ChromePresentation>& last = lastRenderedModel_;
    // Without a previous model everything counts as changed. Each test below must check this flag
    // first, because it guards the access through `last`.
    const bool all = !last.has_value();
    if (all || m.position != last->position || m.duration != last->duration || m.playbackRate != last->playbackRate) {
        latestPosition_ = m.position;
        latestDuration_ = m.duration;
        currentRate_ = m.playbackRate;
        if (!isHidden()) renderTurboRate();
    }
    const bool playing = m.lifecycle == PlayerPresentationLifecycle::playing;
    // Only the step into or out of playing matters; a change between two other states leaves the
    // button alone.
    if (all || playing != (last->lifecycle == PlayerPresentationLifecycle::playing)) {
        latestPlaying_ = playing;
        if (!isHidden()) renderPlayButton(true);
    }
    // Handled before the percentage, in the same order as in show(), so the slider's unlocked
    // state is already current when the new volume reaches it.
    if (all || m.volumeBoost != last->volumeBoost) {
        latestVolumeBoost_ = m.volumeBoost;
        if (!isHidden()) renderVolumeBoost();
    }
    if (all || m.volumePercent != last->volumePercent || m.isMuted != last->isMuted) renderVolume(m.isMuted, m.volumePercent);
    if (all || m.hdrDescription != last->hdrDescription || m.hdrDetail != last->hdrDetail)
        renderHDR(m.hdrDescription, m.hdrDetail);
    if (all || !(m.motion == last->motion)) renderMotion(m.motion);
    if (all || !(m.xdr == last->xdr)) {
        if (!(m.xdr == xdrPresentation_)) {
            xdrPresentation_ = m.xdr;
            if (!isHidden()) renderXDRChip();
        }
    }
    // Must stay last: `last` is a reference to this member, so an earlier assignment would make
    // the remaining tests compare the model with itself.
    lastRenderedModel_ = m;
}

void QXChromeView::renderTurboRate() {
    const double d = latestDuration_;
    // During a drag the knob belongs to the pointer, so positions from the model must not pull it
    // back.
    if (!track_->isDragging()) {
        double v = 0;
        if (d > 0) {
            const double r = latestPosition_ / d;
            v = std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
        }
        // Redraws only after half a point of travel. On an 808-point bar showing 7200 seconds that
        // is about 4.5 seconds of playback. The stored value stays put meanwhile, so small steps
        // add up and are not lost.
        if (std::fabs(v - track_->value) * track_->bounds().size.width >= 0.5) {
            track_->value = v;
            track_->redraw(false, 0);
        }
    }
    updateTimeLabels(latestPosition_, latestDuration_);
    // The rate chip.
    if (rateRendered_ && currentRate_ == lastRenderedRate_ && latestTurbo_ == lastRenderedTurbo_) return;
    // This flag forces the first drawing whatever the cached values hold. Turbo belongs to the
    // comparison too, because it changes the title's colour even when the rate stays the same.
    rateRendered_ = true;
    lastRenderedRate_ = currentRate_;
    lastRenderedTurbo_ = latestTurbo_;
    rateChip_->setTitle(rateText(currentRate_), latestTurbo_ ? ControlBarPalette::turboOrange() : Color::white());
}

// Serves both playback and scrubbing. Text is formatted only when a whole second changes: position
// 61.4 of 125 gives 61 elapsed and 63 remaining, and nothing happens until one of them moves. A
// position past the end shows zero remaining.
void QXChromeView::updateTimeLabels(double p, double d) {
    const double r = std::max(d - p, 0.0);
    const std::int64_t cs = wholeSeconds(p);
    const std::int64_t rs = wholeSeconds(r);
    if (cs == lastCurSec_ && rs == lastRemSec_) return;
    lastCurSec_ = cs;
    lastRemSec_ = rs;
    const std::string t = formatPlaybackTime(p);
    if (t != lastCurText_) {
        lastCurText_ = t;
        curLabel_->setText(t);
    }
    const std::string u = std::string(kMinus) + formatPlaybackTime(r);
    if (u != lastRemText_) {
        lastRemText_ = u;
        remLabel_->setText(u);
    }
}

void QXChromeView::renderPlayButton(bool animated) {
    if (latestPlaying_ == playBtn_->showsPause) return;
    playBtn_->showsPause = latestPlaying_;
    playBtn_->accessibilityLabel = localizedText(latestPlaying_ ? "menu.play.pause" : "menu.play");
    // While a turbo phase is running only the flag and the spoken label change; the shape is left
    // alone.
    if (playBtn_->turboPhase() == QXTurboPhase::idle) playBtn_->applyShape(animated);
}

void QXChromeView::renderMuteSymbol(bool muted, double percent) {
    muteBtn_->setSymbol(muted || percent == 0 ? "speaker.slash.fill" : "speaker.wave.2.fill", 17);
}

// Stores the values before the hidden check, since show() draws from them.
void QXChromeView::renderVolume(bool muted, double percent) {
    latestVolumePct_ = percent;
    latestMuted_ = muted;
    if (isHidden()) return;
    volSlider_->setVolumePercent(percent, false, false);
    renderMuteSymbol(muted, percent);
}

void QXChromeView::renderVolumeBoost() {
    QXVolumeControl& v = *volSlider_;
    auto clearPrompt = [&v] {
        if (!v.isBoostPrompted()) return;
        v.setBoostPrompted(false);
        v.updateBoostHints(true, false);
        v.updateStatusVisibility(false, false);
        v.updateAccessibility();
    };
    switch (latestVolumeBoost_) {
    case VolumeBoostPresentation::normal:
        clearPrompt();
        if (v.isBoostUnlocked()) {
            v.setBoostUnlocked(false);
            // Losing the boost pulls the slider back into the normal range, for example from 140
            // to 100.
            if (v.volumePercent() > 100) v.setVolumePercent(100, false, false);
            v.updateBoostHints(true, false);
            v.updateAccessibility();
        }
        break;
    case VolumeBoostPresentation::prompted: {
        v.setBoostUnlocked(false);
        // The prompt appears only with the slider at 100 or more; below that, an earlier prompt is
        // withdrawn.
        const bool p = v.volumePercent() >= 100;
        if (p == v.isBoostPrompted()) break;
        v.setBoostPrompted(p);
        v.updateBoostHints(true, p);
        v.updateStatusVisibility(false, false);
        v.updateAccessibility();
        break;
    }
    case VolumeBoostPresentation::unlocked:
        if (!v.isBoostUnlocked()) {
            v.setBoostUnlocked(true);
            clearPrompt();
            v.updateBoostHints(true, false);
            v.updateAccessibility();
        }
        clearPrompt();
        break;
    }
}

// ---- Show and hide ------------------------------------------------------------

void QXChromeView::show() {
    // Makes the completion of an earlier hide stale, so it cannot hide the bar again.
    ++visibilityGeneration_;
    feedDustSnapshot();
    setHidden(false);
    resetGlow();
    // Set only around the catch-up renders. An early return added before the reset below would
    // leave it on for later updates.
    lampTransitionsSuppressed_ = true;
    renderTurboRate();
    renderPlayButton(false);
    renderVolumeBoost();
    volSlider_->setVolumePercent(latestVolumePct_, false, true);
    renderMuteSymbol(latestMuted_, latestVolumePct_);
    renderHDRLabel();
    renderMotionChip();
    renderXDRChip();
    // Follows the renders so that this pass settles which chips are hidden and where they sit.
    layoutTrailingControls(false);
    lampTransitionsSuppressed_ = false;
    animateAlphaValue(1, kShowSeconds);
}

// The bar is not marked hidden until the fade ends, so render() goes on drawing during it.
// Afterwards updates are only stored.
void QXChromeView::hide() {
    std::weak_ptr<View> weak = weak_from_this();
    const std::uint64_t generation = ++visibilityGeneration_;
    animateAlphaValue(0, kHideSeconds, [weak, generation] {
        auto self = std::static_pointer_cast<QXChromeView>(weak.lock());
        // A show during the fade wins (its refresh may run this completion
        // before it brings the alpha back).
        if (!self || self->visibilityGeneration_ != generation || self->alphaValue() != 0) return;
        self->setHidden(true);
        ++self->completedHides_;
        self->runInterfaceAudit();
    });
}

// Logs which layers beside the bar are still unhidden once it has gone. It looks at the hidden
// flag alone, so a fully transparent layer is listed too.
void QXChromeView::runInterfaceAudit() {
    if (!auditEnabled() || !superview()) return;
    std::string visible;
    for (const auto& l : superview()->layer().sublayers()) {
        if (l->isHidden()) continue;
        if (!visible.empty()) visible += ", ";
        visible += l->name.empty() ? std::string("Layer") : l->name;
    }
    platform::log::printf("[UI审计] chrome 隐藏后可见层: %s", visible.c_str());
}

// ---- Scrubbing, damage and dust -------------------------------------------------

void QXChromeView::handleScrub(double ratio, bool began) {
    const double d = duration();
    // Written as a negation so that NaN is rejected along with zero and negative durations.
    if (!(d > 0)) return;
    scrubTargetSec_ = ratio * d;
    // Shows the target time at once, without waiting for a seek: ratio 0.25 of 7200 seconds reads
    // as 1800.
    updateTimeLabels(scrubTargetSec_, d);
    const auto& callback = began ? actions.onScrubBegan : actions.onScrubCoarse;
    if (callback) callback(scrubTargetSec_);
}

// Computes the time afresh from the current duration. Unlike handleScrub it reports even when the
// duration is 0, and the time is then 0.
void QXChromeView::handleScrubEnded(double ratio, bool moved) {
    if (actions.onScrubEnded) actions.onScrubEnded(ratio * duration(), moved);
}

void QXChromeView::feedDustSnapshot() {
    if (!particleTimelineEnabled()) return;
    if (!track_->dust()) return;
    auto snapshot = actions.dustSnapshotProvider ? actions.dustSnapshotProvider() : nullptr;
    track_->dust()->setSnapshot(std::move(snapshot), duration());
}

// Rebuilds the bands only when the snapshot's generation moves; 0 stands for no snapshot. With 4
// stored, a snapshot of 4 returns at once and one of 5 rebuilds. A missing one yields 0, which
// differs, so the bands are built from null. Further calls without a snapshot return early once
// the bands are empty.
void QXChromeView::refreshDamageBands() {
    if (bubble_->stateLabels.partial.empty() && bubble_->stateLabels.none.empty()) {
        bubble_->stateLabels.partial = localizedText("timeline.damage.partial");
        bubble_->stateLabels.none = localizedText("timeline.damage.none");
    }
    auto s = actions.damageSnapshotProvider ? actions.damageSnapshotProvider() : nullptr;
    const std::uint64_t g = s ? s->generation() : 0;
    if (g == damageGen_) {
        if (s) return;
        if (damageBands_.empty()) return;
    }
    damageGen_ = g;
    damageBands_ = damageBandsFromSnapshot(s.get());
    track_->setDamageBands(damageBands_, duration());
}

// The switches come before the test of dust(), so that it is judged under the new style.
void QXChromeView::timelineStyleChanged() {
    track_->setBulgeEnabled(timelineStyleSetting() == QXTimelineStyle::tide);
    track_->setParticlesEnabled(particleTimelineEnabled());
    if (!track_->dust()) track_->redraw(false, 0);
    feedDustSnapshot();
}

void QXChromeView::cancelInteractions() {
    track_->cancelScrub();
    volSlider_->cancelDrag();
    endHover(false);
}

void QXChromeView::simulatePointer(int kind, double ratio) {
    // Bad ratios become a valid position, and the events then enter the progress bar directly and
    // come back through its usual hooks. Ratio 0.5 on an 808-point bar is x 404.
    const double r = std::isfinite(ratio) ? std::clamp(ratio, 0.0, 1.0) : 0.0;
    const double x = r * track_->bounds().size.width;
    switch (kind) {
    case 0: track_->pointerEntered(x); break;
    case 1: track_->pointerMoved(x); break;
    case 2: track_->pointerDown(x); break;
    case 3: track_->pointerDragged(x); break;
    case 4: track_->pointerUp(x); break;
    default: track_->pointerExited(x); break;
    }
}

// Empty areas of the bar report no hit, so clicks there are not taken by the bar; its child
// controls still get theirs.
View* QXChromeView::hitTest(Point p) {
    View* hit = View::hitTest(p);
    return hit == this ? nullptr : hit;
}

// ---- Target-action ---------------------------------------------------------------

void QXChromeView::playTapped() {
    if (actions.onPlayPause) actions.onPlayPause();
}
void QXChromeView::backTapped() {
    // The spin answers the tap right away, whether or not a seek callback is set.
    backBtn_->spin(false);
    if (actions.onSeekRelative) actions.onSeekRelative(-5);
}
void QXChromeView::fwdTapped() {
    fwdBtn_->spin(true);
    if (actions.onSeekRelative) actions.onSeekRelative(5);
}
void QXChromeView::muteTapped() {
    if (actions.onMute) actions.onMute();
}
void QXChromeView::fsTapped() {
    if (actions.onFullscreen) actions.onFullscreen();
}
void QXChromeView::volChanged() {
    if (actions.onVolume) actions.onVolume(volSlider_->volumePercent());
}
void QXChromeView::motionSmoothingTapped() {
    if (actions.onMotionSmoothingToggle) actions.onMotionSmoothingToggle();
}
void QXChromeView::xdrTapped() {
    if (actions.onXDRToggle) actions.onXDRToggle();
}

std::vector<QXChromeView::RateMenuItem> QXChromeView::rateMenuItems() const {
    std::vector<RateMenuItem> items;
    for (double rate : kPlaybackRateList) {
        // The rate travels as a whole number of hundredths, so 1.25 becomes 125 and rateMenuPicked
        // divides it back. Rounding matters because the product may land just below the integer.
        // The tolerance absorbs the same kind of error when marking the current rate.
        items.push_back({rateText(rate), static_cast<int>(std::lround(rate * 100)), std::fabs(rate - currentRate_) < 0.001});
    }
    return items;
}

void QXChromeView::rateTapped() {
    if (rateMenuPresenter) rateMenuPresenter(rateMenuItems(), rateChip_->convertRectToView(rateChip_->bounds(), nullptr));
}

void QXChromeView::rateMenuPicked(int tag) {
    if (actions.onRateSelected) actions.onRateSelected(tag / 100.0);
}

// ---- Turbo ---------------------------------------------------------------------

void QXChromeView::setTurboLocked(bool locked) {
    // Repeated calls must stop here, or a second lock would overwrite the motion state frozen by
    // the first.
    if (locked == turboLocked_) return;
    turboLocked_ = locked;
    // Only seeking by buttons and the rate are blocked, along with the progress bar below; play,
    // mute and volume stay usable.
    for (Button* b : {static_cast<Button*>(backBtn_.get()), static_cast<Button*>(fwdBtn_.get()),
                      static_cast<Button*>(rateChip_.get())}) {
        b->setEnabled(!locked);
        b->setAlphaValue(locked ? 0.4 : 1.0);
    }
    track_->interactionLocked = locked;
    if (locked) turboFrozenMotion_ = motionPresentation_;
    else turboFrozenMotion_.reset();
    // A hidden bar needs no drawing now, as show() renders the chips and lays them out.
    if (isHidden()) return;
    renderMotionChip();
    if (!locked) layoutTrailingControls(false);
}

void QXChromeView::setTurboActive(bool on) {
    if (on == latestTurbo_) return;
    latestTurbo_ = on;
    if (!isHidden()) renderTurboRate();
}

void QXChromeView::animateTurboRing() {
    if (InterfaceSettings::reduceMotion()) return;
    // Lets a second trigger start the shock from the beginning, even while the first is still
    // running.
    turboRing_->removeAllAnimations();
    auto scale = std::make_shared<BasicAnimation>("transform.scale");
    // The 44-point ring grows from about 24 to 92 points while its line thins and it fades.
    // Opacity reaches 0.7 at key time 0.45 and ends at 0, which matches the resting value, so the
    // ring does not flash when the animation is removed.
    scale->fromValue = Value{0.55};
    scale->toValue = Value{2.1};
    auto opacity = std::make_shared<KeyframeAnimation>("opacity");
    opacity->values = {Value{0.95}, Value{0.7}, Value{0.0}};
    opacity->keyTimes = {0, 0.45, 1};
    auto width = std::make_shared<BasicAnimation>("lineWidth");
    width->fromValue = Value{3.0};
    width->toValue = Value{0.5};
    AnimationGroup group;
    group.animations = {scale, opacity, width};
    group.duration = 0.5;
    group.timingFunction = TimingFunction::easeOut();
    turboRing_->addAnimation(group, "shock");
}

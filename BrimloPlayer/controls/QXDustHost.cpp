/*
 * Simulates a strip of grains along a timeline and hands them to a renderer. Setters store input
 * such as the snapshot, damage bands, size, playhead and pointer, then call requestFrame(), which
 * wakes a display link. On a link tick, tick() decides whether a frame is due, step() moves the
 * grains towards targets worked out from that input, and the renderer draws them. Once the grains
 * have settled and their frame is out, the link pauses until the next request. Nothing is drawn
 * before a renderer, a view and a size are present.
 */
#include "controls/QXDustHost.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Transaction.hpp"
#include "platform/ui/ViewHost.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

using namespace platform::ui;

// Starts from the current value, so changing the target midway causes no jump.
void QXDustTween::retarget(float target, float seconds) {
    from = value;
    to = target;
    dur = seconds;
    t = 0;
}

// A cubic ease-out: halfway through the time, k is 0.5 and the value has covered 1 - 0.125 = 87.5%
// of the way. The time is capped at the duration, where k reaches 0.
void QXDustTween::advance(float dt) {
    if (finished()) return;
    t = std::min(t + dt, dur);
    const float k = 1 - t / dur;
    value = from + (1 - k * k * k) * (to - from);
}

void QXDustTween::rest(float v) {
    value = from = to = v;
    t = dur;
}

namespace {
// The display link's target: reaches the host weakly; a tick for a host that
// is gone invalidates the link.
struct QXDustLinkProxy {
    // Both references are weak because the link's callback owns this proxy: a strong one to the
    // link would form a cycle, and one to the host would keep it alive.
    std::weak_ptr<QXDustHost> host;
    std::weak_ptr<platform::DisplayLink> link;
    void tick(const platform::DisplayLinkTick& t) const {
        if (auto h = host.lock()) {
            h->tick(t.targetTimestampSeconds());
        } else if (auto l = link.lock()) {
            l->invalidate();
        }
    }
};
}  // namespace

namespace {
// Seconds to whole microseconds; a duration that is not finite counts as none.
std::int64_t microseconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    // The clamp keeps the product at 9e18 or below, which still fits a signed 64-bit integer.
    return static_cast<std::int64_t>(std::clamp(seconds, -9.0e12, 9.0e12) * 1'000'000.0);
}
}  // namespace

// The host has to be owned by a shared pointer, since requestFrame() uses weak_from_this().
std::shared_ptr<QXDustHost> QXDustHost::make() { return std::shared_ptr<QXDustHost>(new QXDustHost()); }

QXDustHost::QXDustHost() : layer_(Layer::make()), tuning_(QXDustTuning::load()) {
    debug_ = platform::env::present("QX_DEBUG");
}

QXDustHost::~QXDustHost() {
    if (link_) link_->invalidate();
    if (debug_) platform::log::debug("[Dust] 宿主释放");
}

void QXDustHost::installRenderer(std::shared_ptr<QXDustRendering> renderer) {
    renderer_ = std::move(renderer);
    // The grain count may still be 0 here; seedGrains() asks for buffers again once the size is
    // known.
    if (renderer_) renderer_->ensureBuffers(n_);
    requestFrame();
}

void QXDustHost::setSnapshot(std::shared_ptr<const QXThumbDustSnapshot> snapshot, double durationSeconds) {
    const std::int64_t d = microseconds(durationSeconds);
    const std::uint64_t gen = snapshot ? snapshot->generation() : 0;
    // The same generation with the same duration changes nothing. No snapshot counts as generation
    // 0.
    if (gen == snapshotGen_ && d == durationUs_) return;
    snapshotGen_ = gen;
    durationUs_ = d;
    pendingSnapshot_ = std::move(snapshot);
    // Must come before rebuildBins(), which passes the births on to the model.
    registerSampleBirths(pendingSnapshot_.get());
    rebuildBins(true);
    requestFrame();
}

void QXDustHost::setDamageBands(std::vector<QXDamageBand> bands, double durationSeconds) {
    damageBands_ = std::move(bands);
    // A duration of zero or less leaves the known one in place.
    if (durationSeconds > 0) durationUs_ = microseconds(durationSeconds);
    rebuildDamageBins();
    requestFrame();
}

// Refuses an empty width and skips unchanged geometry once grains exist, because going on scatters
// the grains anew and restarts them from their first frame.
void QXDustHost::setBounds(const Rect& bounds, double backingScale) {
    if (!(bounds.size.width > 0)) return;
    if (bounds == viewBounds_ && static_cast<float>(backingScale) == scale_ && n_ > 0) return;
    viewBounds_ = bounds;
    scale_ = static_cast<float>(backingScale);
    W_ = static_cast<float>(bounds.size.width);
    H_ = tuning_.layerH;
    {
        TransactionScope scope(true);
        layer_->setContentsScale(backingScale);
        // The strip has its own height and is centred on the bar: for a bar of 20 and a strip of
        // 36 it starts at -8.
        layer_->setFrame(Rect(0, (bounds.size.height - H_) / 2, W_, H_));
    }
    seedGrains();
    rebuildBins(true);
    requestFrame();
}

void QXDustHost::setPlayhead(float x) {
    // Measured from the last accepted position, so small steps add up to a move. Until the first
    // frame has been stepped, every value is taken.
    if (std::fabs(x - split_) < 0.25f && !firstFrame_) return;
    split_ = x;
    requestFrame();
}

void QXDustHost::hoverStart(float x) {
    hovering_ = true;
    px_ = x;
    open_.retarget(1, 0.24f);
    if (renderer_) renderer_->setWantsExtendedDynamicRange(true);
    requestFrame();
}

void QXDustHost::pointerMoved(float x) {
    // A move without a preceding start opens the strip just as hoverStart() does.
    if (!hovering_) {
        hoverStart(x);
        return;
    }
    px_ = x;
    requestFrame();
}

// Closes the strip and drops the press at once, without easing. It requests no frame itself;
// hoverEnd() and endPress() do that.
void QXDustHost::pressEnded() {
    hovering_ = false;
    open_.retarget(0, 0.28f);
    press_.rest(0);
    rebound_ = 0;
}

void QXDustHost::hoverEnd() {
    pressEnded();
    requestFrame();
}

void QXDustHost::press(float x) {
    px_ = x;
    // Under reduced motion the press aims at 0, so it has no visible effect.
    press_.retarget(InterfaceSettings::reduceMotion() ? 0.0f : 1.0f, 0.12f);
    rebound_ = 0;
    requestFrame();
}

void QXDustHost::endPress(bool stillInside) {
    if (stillInside && InterfaceSettings::reduceMotion()) {
        press_.retarget(0, 0.18f);
    } else if (stillInside) {
        // A release inside swings slightly past zero to -0.2; rebound_ then tells step() to bring
        // the press back to 0.
        press_.retarget(-0.2f, 0.14f);
        rebound_ = 1;
    } else {
        press_.retarget(0, 0.18f);
        // Releasing outside also ends the hover, and pressEnded() then replaces the ease just set
        // with an immediate 0.
        if (hovering_) pressEnded();
    }
    requestFrame();
}

// Tells the renderer where in the window the strip lies. renderer_ must be set, which tick()
// checks before calling. Without a window target the placement is withdrawn.
void QXDustHost::placeInWindow(const platform::ui::View& view) {
    ViewHost* host = view.host();
    auto target = host ? host->windowTarget() : nullptr;
    if (!target) {
        renderer_->setWindowPlacement(nullptr, 0, 0);
        return;
    }
    // The layer's frame in the host's space (y up), turned into window
    // pixels counted from the top.
    const Rect r = view.convertRectToView(layer_->frame(), nullptr);
    const double s = host->backingScaleFactor() > 0 ? host->backingScaleFactor() : 1;
    // Flips the axis: in a host 600 high, a rectangle whose upper edge is at 40 begins 560 from
    // the top, or 1120 pixels at scale 2.
    const double top = host->size().height - r.maxY();
    const auto px = [s](double v) {
        const double p = std::round(v * s);
        // A position out of range, or not a number, becomes 0 before the conversion to int could
        // overflow.
        return p > -16384 && p < 16384 ? static_cast<int>(p) : 0;
    };
    // Frames drawn on the GPU no longer pass through the layer.
    if (layer_->contents()) {
        TransactionScope scope(true);
        layer_->setContents(nullptr);
    }
    renderer_->setWindowPlacement(std::move(target), px(r.minX()), px(top));
}

void QXDustHost::setVisible(bool visible) {
    visible_ = visible;
    if (!visible) {
        if (link_) link_->setPaused(true);
        if (renderer_) renderer_->setWindowPlacement(nullptr, 0, 0);
    } else {
        requestFrame();
    }
}

// Drops the link along with the view, so a later requestFrame() has to make a new one from the
// host of the view it then finds.
void QXDustHost::detach() {
    if (renderer_) renderer_->setWindowPlacement(nullptr, 0, 0);
    if (link_) link_->invalidate();
    link_.reset();
    view_.reset();
}

// Cheap to call after any change: it returns if something needed for drawing is absent, creates
// the link on first need, and otherwise just resumes a paused one.
void QXDustHost::requestFrame() {
    auto view = view_.lock();
    if (!visible_ || !renderer_ || !renderer_->ready() || n_ == 0 || !view) return;
    if (!link_) {
        if (!view->host()) return;
        auto proxy = std::make_shared<QXDustLinkProxy>();
        proxy->host = weak_from_this();
        link_ = view->host()->makeDisplayLink([proxy](const platform::DisplayLinkTick& t) { proxy->tick(t); });
        if (!link_) return;
        // Set afterwards because the link cannot be made without the callback that holds the
        // proxy.
        proxy->link = link_;
    }
    if (link_->isPaused()) {
        // Makes the first step after a pause 1/60 s long instead of as long as the pause.
        lastTs_ = 0;
        link_->setPaused(false);
    }
}

void QXDustHost::tick(double targetTimestamp) {
    auto view = view_.lock();
    if (!visible_ || !view || view->isHiddenOrHasHiddenAncestor()) {
        if (link_) link_->setPaused(true);
        if (renderer_) renderer_->setWindowPlacement(nullptr, 0, 0);
        return;
    }
    // Nothing but the playhead moving the grains (no pointer, no press, no
    // opening): the strip draws at its own calm rate rather than the screen's
    // (a playing film moves the playhead at every picture). A frame that
    // could not go out is tried again at the next tick.
    const bool resting = !hovering_ && open_.finished() && press_.finished() && rebound_ == 0;
    // An owed frame skips this limit, and so does the first tick after a pause, when lastTs_ is 0.
    if (resting && !frameOwed_ && lastTs_ > 0 && targetTimestamp - lastTs_ < kRestingFrameInterval) return;
    // A step whose frame could not go out yet is left for a later tick,
    // which steps over the time since the last step.
    if (renderer_ && renderer_->ready() && n_ > 0 && renderer_->holdsFrameBack()) {
        // lastTs_ stays as it is, so the next step also covers the time of this tick.
        frameOwed_ = true;
        return;
    }
    // A stall of 0.4 s advances the grains by 0.05 s under the pointer, which avoids a leap. The
    // resting limit is higher because its ticks are spaced further apart.
    const double dt = lastTs_ > 0 ? std::min(targetTimestamp - lastTs_, resting ? kRestingFrameInterval + 0.05 : 0.05)
                                  : 1.0 / 60.0;
    lastTs_ = targetTimestamp;
    ++steps_;
    const bool settled = step(static_cast<float>(std::max(dt, 0.0)));
    // A frame that could not go out is drawn at a later tick: the link keeps
    // running until the settled grains are on screen.
    bool drawn = true;
    if (renderer_ && renderer_->ready() && n_ > 0) {
        placeInWindow(*view);
        // With no renderer ready this is skipped and drawn stays true, so a settled strip can
        // still pause.
        drawn = renderer_->render(grains_.data(), n_, W_, H_, scale_, tuning_);
        if (drawn) ++frames_;
    }
    frameOwed_ = !drawn;
    if (settled && drawn) {
        if (link_) link_->setPaused(true);
        lastTs_ = 0;
    }
}

// Lays out the grains for the current width and resets their motion. The random numbers are seeded
// from the width, so the same width and tuning give the same pattern.
void QXDustHost::seedGrains() {
    const double want = static_cast<double>(tuning_.grainsPerPt) * W_;
    n_ = want > 0 ? static_cast<std::size_t>(want) : 0;
    for (auto* v : {&home_, &side_, &rest_, &j2_, &j3_, &u_}) {
        v->clear();
        v->reserve(n_);
    }
    ember_.clear();
    rail_.clear();
    ember_.reserve(n_);
    rail_.reserve(n_);
    const float R = std::clamp(tuning_.railFrac, 0.0f, 0.9f);
    // The lower limits keep the divisions below from dividing by zero, for instance when the rail
    // fraction is 0.
    const float A = std::max(1 - R, 0.001f);
    const float B = std::max(R, 0.001f);
    std::uint32_t s = static_cast<std::uint32_t>(static_cast<std::int64_t>(W_)) ^ 0x9E3779B9u;
    const auto draw = [&s] {
        // Takes the upper 24 bits of the state, which a float holds exactly, and scales them to
        // the range from 0 up to but not including 1.
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) * 0x1p-24f;
    };
    const float denom = static_cast<float>(std::max<std::size_t>(n_, 1));
    for (std::size_t i = 0; i < n_; ++i) {
        // The order of draws is part of the pattern: five for each grain, then a sixth for those
        // off the rail.
        const float a = draw(), b = draw(), c = draw(), d = draw(), e = draw();
        // Grain i falls somewhere inside the i-th of n equal cells, which spreads the grains
        // evenly without a visible grid.
        home_.push_back(W_ * (static_cast<float>(i) + a) / denom);
        side_.push_back(b < 0.5f ? -1.0f : 1.0f);
        j2_.push_back(c);
        j3_.push_back(d);
        u_.push_back(e);
        const bool rail = c < R;
        rail_.push_back(rail);
        if (rail) {
            ember_.push_back(false);
            // c is below the rail fraction here, so dividing by it spreads the rail grains over
            // the rail's half height.
            rest_.push_back(c / B * tuning_.railHalf);
        } else {
            const float f = draw();
            ember_.push_back(f < tuning_.emberP);
            // With a positive spreadBias, the distances run from 6% of the spread up to nearly all
            // of it.
            rest_.push_back(tuning_.spread * (std::pow((c - R) / A, tuning_.spreadBias) * 0.94f + 0.06f));
        }
    }
    xs_.assign(n_, 0);
    ys_.assign(n_, H_ / 2);
    born_.assign(n_, 0);
    approach_.clear();
    grains_.assign(n_, QXDustGrain{});
    firstFrame_ = true;
    if (renderer_) renderer_->ensureBuffers(n_);
}

void QXDustHost::rebuildBins(bool logging) {
    if (!(W_ > 0)) return;
    // One bin for two points of width, at least 8: a width of 600 gives 300 bins, a width of 10
    // gives 8.
    const int count = std::max(8, static_cast<int>(W_ * 0.5f));
    bins_ = QXDustModel::makeBins(pendingSnapshot_.get(), durationUs_, count, tuning_, InterfaceSettings::reduceMotion(),
                                  sampleBorn_, currentMediaTime());
    if (!damageBands_.empty()) rebuildDamageBins();
    // After a change of bin count the shown colours are carried over by position instead of
    // starting again from white. Going from 4 bins to 8, new bin 5 takes old bin 4 * 5 / 8 = 2.
    if (static_cast<std::size_t>(count) != colorCur_.size()) {
        if (!colorCur_.empty()) {
            std::vector<QXDustRGB> resampled(count);
            const std::size_t old = colorCur_.size();
            for (int i = 0; i < count; ++i)
                resampled[i] = colorCur_[std::min(old * static_cast<std::size_t>(i) / count, old - 1)];
            colorCur_ = std::move(resampled);
        } else {
            colorCur_.assign(count, QXDustModel::kWarmWhite);
        }
    }
    if (logging && debug_)
        platform::log::debug("[Dust] 桶 %d 覆盖 %d 动态范围 %.1f× 深度 %.2f 关键帧 %lu 覆盖区间 %lu", count,
                             bins_->coveredBins, static_cast<double>(bins_->dynRange), static_cast<double>(bins_->depth),
                             static_cast<unsigned long>(pendingSnapshot_ ? pendingSnapshot_->keyCount() : 0),
                             static_cast<unsigned long>(pendingSnapshot_ ? pendingSnapshot_->coverCount() : 0));
}

void QXDustHost::rebuildDamageBins() {
    // An empty result reads as no damage in step().
    damageBins_ = bins_ ? QXDustModel::damageBins(damageBands_, bins_->count, durationUs_) : std::vector<std::uint8_t>{};
}

// Notes when each key was first seen. Keys of the first call get a birth far in the past, so they
// do not count as new; keys that turn up later are born now, and known ones keep their time.
void QXDustHost::registerSampleBirths(const QXThumbDustSnapshot* snapshot) {
    const double now = currentMediaTime();
    std::unordered_set<std::int64_t> keys;
    if (snapshot) {
        for (std::size_t i = 0; i < snapshot->coverCount(); ++i) {
            const std::int64_t k = snapshot->cover(i).keyUs;
            keys.insert(k);
            sampleBorn_.try_emplace(k, seenSnapshot_ ? now : -1'000'000'000.0);
        }
    }
    // Keys that left the snapshot are forgotten, so one that returns is born again.
    std::erase_if(sampleBorn_, [&](const auto& entry) { return !keys.count(entry.first); });
    seenSnapshot_ = true;
}

// Advances the eases, the colours and the grains by dt seconds. It returns true when nothing moves
// any more, which lets tick() pause the link.
bool QXDustHost::step(float dt) {
    if (n_ == 0 || !bins_) return true;
    // Has to happen before the reference to the bins is taken, because rebuilding replaces them.
    if (bins_->settling) rebuildBins(false);
    const QXDustBins& bins = *bins_;
    open_.advance(dt);
    press_.advance(dt);
    if (rebound_ == 1 && press_.finished()) {
        press_.retarget(0, 0.16f);
        rebound_ = 0;
    }
    if (hovering_ && headroom_) {
        if (auto m = headroom_()) {
            // A headroom of 1 means no room above white, so 2.5 leaves 1.5, limited by edrRef. It
            // is read during a hover and the last value stays afterwards.
            const float G = std::clamp(static_cast<float>(*m) - 1, 0.0f, tuning_.edrRef);
            if (debug_ && std::fabs(G - edrAvail_) > 0.05f)
                platform::log::debug("[Dust] 屏 EDR 余量 %.2f（潜在 %.2f）→ 过范围可用 %.2f", *m, *m, static_cast<double>(G));
            edrAvail_ = G;
        }
    }
    const bool rm = InterfaceSettings::reduceMotion();
    // Past this distance the glow is taken as 0; its two terms have fallen to at most exp(-6) and
    // exp(-4.84), both below 0.01.
    const float reach = std::max(tuning_.glowTau * 6, tuning_.glowTailR * 2.2f);

    bool coloursSettled = true;
    if (colorCur_.size() == static_cast<std::size_t>(bins.count)) {
        // An exponential ease that depends on elapsed time and not on the frame rate: after
        // colorEaseS seconds about 63% of the difference is gone.
        const float k = (rm || tuning_.colorEaseS <= 0) ? 1.0f : 1 - std::exp(-dt / tuning_.colorEaseS);
        float largest = 0;
        for (int b = 0; b < bins.count; ++b)
            for (int ch = 0; ch < 3; ++ch) {
                const float diff = bins.color[b][ch] - colorCur_[b][ch];
                largest = std::max(largest, std::fabs(diff));
                colorCur_[b][ch] += k * diff;
            }
        coloursSettled = largest < 0.004f;
    } else {
        colorCur_ = bins.color;
    }

    const float c = H_ / 2;
    const float o = open_.value;
    const float P = o * (tuning_.pressPk * press_.value + 0.66f);
    const float binsPerPt = static_cast<float>(bins.count) / std::max(W_, 1.0f);
    const float tailR2 = std::max(tuning_.glowTailR * tuning_.glowTailR, 0.01f);
    float birthDistance = 0, positionDistance = 0;
    // Per-step factors computed once rather than once per grain (thousands a
    // frame, at the screen's rate under the pointer): the birth easing for a
    // grain born or dying, and each grain's approach factor, which changes
    // only with the step's length.
    const float birthEaseBorn = 1 - std::exp((rm ? -60.0f : -19.0f) * dt);
    const float birthEaseDying = 1 - std::exp((rm ? -60.0f : -9.0f) * dt);
    if (approachDt_ != dt || approachRm_ != rm || approach_.size() != n_) {
        approach_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            // Rates between 13 and 37 per second make the grains follow unevenly. In a step of
            // 1/60 s the slowest cover about 19% of their distance and the fastest about 46%.
            const float r = rm ? 70.0f : j2_[i] * 24 + 13;
            approach_[i] = 1 - std::exp(-r * dt);
        }
        approachDt_ = dt;
        approachRm_ = rm;
    }

    for (std::size_t i = 0; i < n_; ++i) {
        const float x0 = home_[i];
        // The clamp guards the last bin against rounding at the right end.
        const int b = std::clamp(static_cast<int>(binsPerPt * x0), 0, bins.count - 1);
        const float bright = bins.bright[b];
        float alive = bins.alive[b];
        const int y = damageBins_.empty() ? 0 : damageBins_[b];
        // Damage lowers the share of living grains, so such a stretch looks thinner ahead of the
        // playhead.
        if (y == QXDamageBand::kPending) alive *= 0.3f;
        else if (y == QXDamageBand::kNone) alive *= 0.12f;
        // l is the played share of this place. With a zone of 20 and the playhead at 100, it is 1
        // at 90, 0.5 at 100 and 0 at 110.
        const float l = std::clamp((split_ - x0) / tuning_.zone + 0.5f, 0.0f, 1.0f);
        const float h = 1 - l;
        // A grain shows when its fixed random number is within T. On the unplayed side an alive
        // value of 0.3 keeps roughly 30% of the grains; rail grains and the played side keep
        // theirs.
        const float T = rail_[i] ? 1.0f : l + alive * h;
        const float g = u_[i] <= T ? 1.0f : 0.0f;
        // The first frame starts with births complete, so nothing fades in.
        if (firstFrame_) born_[i] = g;
        QXDustGrain& grain = grains_[i];
        // A grain that is gone is blanked and skipped, and so does not keep the strip from
        // settling.
        if (born_[i] < 0.012f && g == 0) {
            born_[i] = 0;
            grain.lum = 0;
            grain.col[3] = 0;
            continue;
        }
        const float bornBefore = born_[i];
        born_[i] += (g - born_[i]) * (g > 0 ? birthEaseBorn : birthEaseDying);
        birthDistance = std::max(birthDistance, std::fabs(g - born_[i]));

        const float d = std::fabs(x0 - px_);
        // Dividing by 1 + glowTail makes the glow exactly 1 at the pointer.
        const float pointer = d > reach ? 0.0f
                                        : (std::exp(-d / tuning_.glowTau) + tuning_.glowTail * std::exp(-d * d / tailR2)) /
                                              (1 + tuning_.glowTail);
        const float pull = P * pointer;
        const float J = tuning_.hlG * pull;
        const float dx = (x0 - split_) / 9;
        // Far from the playhead the crest is exactly 0 (the exponential
        // underflows, and slowly): not computed there.
        const float a = dx * dx > kCrestUnderflow ? 0.0f : std::exp(-dx * dx);

        const float tx = x0 + (px_ - x0) * J * 0.16f;
        // The unplayed part keeps the grain's resting distance and shrinks it near the pointer;
        // the played part adds the crest at the playhead and a small jitter.
        const float ty = c + born_[i] * side_[i] *
                                 ((1 - 0.94f * J) * h * rest_[i] +
                                  l * (tuning_.crest * a +
                                       tuning_.settleHalf * (o * tuning_.swell * pointer + 1) * (j3_[i] - 0.5f) * 2));
        // A grain just coming to life is put at its target, or it would fly in from where it faded
        // out.
        if (firstFrame_ || bornBefore < 0.02f) {
            xs_[i] = tx;
            ys_[i] = ty;
        }
        positionDistance = std::max({positionDistance, std::fabs(tx - xs_[i]), std::fabs(ty - ys_[i])});
        const float f = approach_[i];
        xs_[i] += f * (tx - xs_[i]);
        ys_[i] += f * (ty - ys_[i]);

        const float q = std::fabs(ys_[i] - c) / tuning_.spread;
        const float Q = q < 1 ? 1 - 0.42f * q : 0.58f;
        const float base = rail_[i] ? tuning_.railA : tuning_.restA * (bright * 0.58f + 0.42f);
        const float L = (h * tuning_.unify * J + 1) * (tuning_.peak * J + 1) * (tuning_.lift * o + 1) * born_[i] *
                        (tuning_.settleA * l + 1 + l * a * 1.2f) * base * Q;
        const float E = ember_[i] ? tuning_.emberBase + (tuning_.emberK - tuning_.emberBase) * pull : 1.0f;
        // The cap is 1 on the unplayed side and playedGain on the played side, where it rises back
        // to 1 under the pointer as the strip opens.
        const float lumBase =
            std::min((tuning_.playedGain * l + tuning_.unplayedGain * h) * tuning_.gain * E * L,
                     1 - (1 - tuning_.playedGain) * l * (1 - o * pointer));

        const float w = tuning_.playedWhite * l;
        float rgb[3];
        for (int ch = 0; ch < 3; ++ch) rgb[ch] = w + (1 - w) * colorCur_[b][ch];
        if (l > 0) {
            const float Y = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
            const float k = (tuning_.playedChroma - 1) * l + 1;
            for (float& ch : rgb) ch = std::max(Y + (ch - Y) * k, 0.0f);
            // Dividing by the largest component brings the colour back into range without shifting
            // its hue, which clipping each component would do.
            const float top = std::max({rgb[0], rgb[1], rgb[2]});
            if (top > 1)
                for (float& ch : rgb) ch /= top;
        }
        // tanh stays below 1, so the extra light near the pointer cannot exceed the available
        // headroom.
        float lum = pull > 0 ? born_[i] * edrAvail_ * std::tanh(tuning_.glowOver * pull) + lumBase : lumBase;
        // Pending stretches turn grey and dimmer, unplayable ones red and dimmer, and partial ones
        // orange at unchanged brightness.
        if (y == QXDamageBand::kPending) {
            const float grey = (rgb[0] + rgb[1] + rgb[2]) / 3 * 0.6f;
            rgb[0] = rgb[1] = rgb[2] = grey;
            lum *= 0.55f;
        } else if (y == QXDamageBand::kNone) {
            const float add[3] = {0.65f, 0.195f, 0.169f};
            for (int ch = 0; ch < 3; ++ch) rgb[ch] = rgb[ch] * 0.35f + add[ch];
            lum *= 0.7f;
        } else if (y == QXDamageBand::kPartial) {
            const float add[3] = {0.55f, 0.341f, 0.099f};
            for (int ch = 0; ch < 3; ++ch) rgb[ch] = rgb[ch] * 0.45f + add[ch];
        }
        const float factor = rail_[i] ? 1.2f
                                      : ((tuning_.fogSize - 1) * h + 1) *
                                            (1 - tuning_.sizeJitter * 0.5f + tuning_.sizeJitter * j3_[i]);
        const float size = (h * tuning_.unify * 0.24f * J + 1) * (0.22f * J + 1) * (tuning_.settleSize * l + 1) *
                           tuning_.sizePt * factor * (ember_[i] ? 1.6f : 1.0f);
        grain.pos[0] = xs_[i];
        grain.pos[1] = ys_[i];
        grain.size = size;
        grain.lum = lum;
        grain.col[0] = rgb[0];
        grain.col[1] = rgb[1];
        grain.col[2] = rgb[2];
        // The fourth component carries birth times pull, so it is 0 away from the pointer and
        // while the strip is closed.
        grain.col[3] = born_[i] * pull;
    }
    firstFrame_ = false;
    // A pending rebound counts as motion too, since its second half has not begun when the press
    // ease finishes.
    return open_.finished() && press_.finished() && birthDistance < 0.01f && positionDistance < 0.02f && rebound_ == 0 &&
           !bins_->settling && coloursSettled;
}

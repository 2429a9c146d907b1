// The seek track of the control bar: the played and remaining parts of the
// timeline, a round knob, and three layers of damage bands (stretches that
// play only partly, not at all, or have not been downloaded yet). It turns
// pointer input into scrub and hover callbacks and knows no times: it hands
// out fractions of its width, which the control bar turns into media times.
//
// With the particle style on, a particle host (QXDustHost) replaces the drawn
// track and this view only feeds it the playhead, the pointer and presses.
// With the "tide" style the track swells into a liquid bulge under the pointer.
//
// Main thread only; made only through its constructor.
#pragma once

#include "BrimloPlayerZovudArod/QXDamageSnapshot.hpp"
#include "controls/QXDamageBand.hpp"
#include "controls/QXDustHost.hpp"
#include "platform/ui/View.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The bands of a damage snapshot: main kind 2 as partial, kind 3 as none (other
// kinds skipped), then every pending record as pending; in record order,
// nothing merged or clipped. No snapshot gives none.
std::vector<QXDamageBand> damageBandsFromSnapshot(const QXDamageSnapshot* snapshot);

class QXProgressView : public platform::ui::View {
public:
    // What a hover report asks of the control bar: moved freely (show the time
    // and ask for a preview), moved while pressing (no preview request), or the
    // press ended here (ask for the final preview).
    enum class HoverIntent { moved, movedNoRequest, commit };

    QXProgressView();

    // While true a press is ignored (the turbo gesture locks it).
    bool interactionLocked = false;
    std::function<void(double fraction)> onBegan;
    std::function<void(double fraction)> onScrub;
    std::function<void(double fraction, bool moved)> onEnded;
    // x in this view's bounds (none: the hover ended), the fraction, the intent.
    std::function<void(std::optional<double> x, double fraction, HoverIntent intent)> onHover;

    // The playback fraction 0...1 the knob and the split show; the writer
    // redraws (redraw(false, 0)) after changing it.
    double value = 0;

    void setDamageBands(std::vector<QXDamageBand> bands, double durationSeconds);
    void setParticlesEnabled(bool enabled);
    bool bulgeEnabled() const { return bulgeEnabled_; }
    // Written on a timeline style change; redraws.
    void setBulgeEnabled(bool enabled);
    // Ends a press or drag without onEnded.
    void cancelScrub();
    void redraw(bool removeLiquid, double duration);
    // Whether the release wobble played (it sets ampScale back to 1 either way).
    bool playReleaseWobble();

    // Readings.
    bool isDragging() const { return dragging_; }
    bool isHovering() const { return hovering_; }
    double ampScale() const { return ampScale_; }
    const std::vector<QXDamageBand>& damageBands() const { return damageBands_; }
    const std::shared_ptr<QXDustHost>& dust() const { return dust_; }
    platform::ui::Layer& knobLayer() const { return *knobLayer_; }
    platform::ui::Layer& damagePartialLayer() const { return *damagePartialLayer_; }
    platform::ui::Layer& damageNoneLayer() const { return *damageNoneLayer_; }
    platform::ui::Layer& damagePendingLayer() const { return *damagePendingLayer_; }
    // The outline of the track between x0 and x1 with half-thickness c.
    platform::ui::Path trackPath(double x0, double x1, double c);

    // The pointer handlers (real input and the window's pointer simulation).
    void mouseEntered(const platform::ui::MouseEvent& e) override;
    void mouseExited(const platform::ui::MouseEvent& e) override;
    void mouseMoved(const platform::ui::MouseEvent& e) override;
    void mouseDown(const platform::ui::MouseEvent& e) override;
    void mouseDragged(const platform::ui::MouseEvent& e) override;
    void mouseUp(const platform::ui::MouseEvent& e) override;
    // The same at an x of this view's bounds, for synthetic pointer input.
    void pointerEntered(double x);
    void pointerExited(double x);
    void pointerMoved(double x);
    void pointerDown(double x);
    void pointerDragged(double x);
    void pointerUp(double x);

    void updateTrackingAreas() override;
    void layout() override;
    void setFrame(const platform::ui::Rect& frame) override;
    void viewDidHide() override;
    void viewDidUnhide() override;
    void viewDidChangeBackingProperties() override;
    void viewDidMoveToHost() override;

private:
    double width() const { return bounds().size.width; }
    double fractionAt(double x) const;
    bool pointerInside(double x, double y) const;
    void animateKnob(double pathDuration);
    void pushSplit();
    void buildDamagePaths(double c);
    void dustHoverOpen();

    std::shared_ptr<platform::ui::Layer> remainLayer_;
    std::shared_ptr<platform::ui::Layer> fillLayer_;
    std::shared_ptr<platform::ui::Layer> knobLayer_;
    std::shared_ptr<platform::ui::Layer> damagePartialLayer_;
    std::shared_ptr<platform::ui::Layer> damageNoneLayer_;
    std::shared_ptr<platform::ui::Layer> damagePendingLayer_;
    std::vector<QXDamageBand> damageBands_;
    double damageDuration_ = 0;
    bool dragging_ = false;
    bool moved_ = false;
    double downX_ = 0;
    bool hovering_ = false;
    std::optional<double> bulgeCenter_;
    std::shared_ptr<platform::ui::TrackingArea> trackArea_;
    std::shared_ptr<QXDustHost> dust_;
    std::shared_ptr<QXDustRendering> dustRenderer_;
    bool bulgeEnabled_ = true;
    std::array<platform::ui::Point, 129> pathPoints_{};
    double ampScale_ = 1;
    // The last pointer y seen, for the inside test of a release.
    double lastPointerY_ = 0;
};

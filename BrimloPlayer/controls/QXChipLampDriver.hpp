// Runs one chip's lamp: holds its QXChipLampModel, cross-fades its colour,
// draws the model's frames into a QXChipLampLayer and runs the host's display
// link only while something moves. The chip owns the driver; the link reaches
// it through a weak proxy, so the link never keeps a driver alive, and the
// driver invalidates its link when it goes.
//
// Times are the media clock (currentMediaTime). Main thread only.
#pragma once

#include "controls/QXChipLampLayer.hpp"
#include "platform/DisplayLink.hpp"
#include "platform/ui/View.hpp"
#include "player/QXChipLampModel.hpp"

#include <memory>
#include <optional>
#include <vector>

class QXChipLampDriver : public std::enable_shared_from_this<QXChipLampDriver> {
public:
    // host: the chip, owned by a shared pointer already.
    static std::shared_ptr<QXChipLampDriver> make(QXChipLampModel::Kind kind, platform::ui::View& host);
    ~QXChipLampDriver();
    QXChipLampDriver(const QXChipLampDriver&) = delete;
    QXChipLampDriver& operator=(const QXChipLampDriver&) = delete;

    // The control bar's per-render call. animated is false while the bar
    // suppresses lamp transitions and while the bar or chip is hidden.
    void apply(bool on, bool enabled, const platform::ui::OptionalColor& colour, bool visible, bool animated);
    // Draws the frame at t when it differs from the last one drawn.
    void draw(double t);
    // Draws, then runs the link while the lamp animates and pauses it otherwise.
    void refresh(double t);
    // No hover, no pulse, every tween and the colour at their ends; link paused.
    void rest();
    // One display-link step.
    void tick();

    QXChipLampLayer& layer() const { return *layer_; }
    const std::shared_ptr<QXChipLampLayer>& layerPtr() const { return layer_; }
    QXChipLampModel& model() { return model_; }
    const QXChipLampModel& model() const { return model_; }
    const std::shared_ptr<platform::DisplayLink>& link() const { return link_; }
    bool isLinkRunning() const { return link_ && !link_->isPaused(); }
    const std::vector<double>& colorTo() const { return colorTo_; }
    const QXLampTween& colorMix() const { return colorMix_; }
    // The colour shown at t: the cross-fade's blend.
    std::vector<double> colorAt(double t) const;

    static constexpr double kPulseSeconds = 0.8;
    static constexpr double kColorFadeSeconds = 0.3;

private:
    QXChipLampDriver(QXChipLampModel::Kind kind, platform::ui::View& host);
    bool crossFadeRunning(double t) const;

    std::shared_ptr<QXChipLampLayer> layer_;
    QXChipLampModel model_;
    std::weak_ptr<platform::ui::View> host_;
    std::shared_ptr<platform::DisplayLink> link_;
    std::vector<double> colorFrom_{1, 1, 1, 0.32};
    std::vector<double> colorTo_{1, 1, 1, 0.32};
    QXLampTween colorMix_{1, 1, 0, 0, QXLampTween::Curve::easeInOut};
    std::optional<QXChipLampModel::Frame> lastDrawn_;
    std::vector<double> lastDrawnColor_;
};

// Component-wise from + fraction × (to − from); lists of different length give `to`.
std::vector<double> mixComponents(const std::vector<double>& from, const std::vector<double>& to, double fraction);

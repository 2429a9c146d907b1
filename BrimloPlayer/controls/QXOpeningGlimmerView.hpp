// The thin pill shown while a file opens: a faint track with a warm highlight
// sweeping through it from left to right once every 1.1 s. It animates exactly
// while it is in a window (a host) and never takes the pointer: clicks reach
// the view underneath. Main thread only.
#pragma once

#include "platform/ui/View.hpp"

#include <memory>

class QXOpeningGlimmerView : public platform::ui::View {
public:
    explicit QXOpeningGlimmerView(const platform::ui::Rect& frame);

    platform::ui::View* hitTest(platform::ui::Point) override { return nullptr; }
    void layout() override;
    void viewDidMoveToHost() override;

    platform::ui::Layer& track() const { return *track_; }
    platform::ui::Layer& sweep() const { return *sweep_; }

    static constexpr double kSweepPeriod = 1.1;

private:
    std::shared_ptr<platform::ui::Layer> track_;
    std::shared_ptr<platform::ui::Layer> sweep_;
};

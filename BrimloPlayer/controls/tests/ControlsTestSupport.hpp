// What the widget tests share: virtual time as the media clock and the main
// queue, interface settings back at their defaults, and a host whose display
// link the test fires by hand.
#pragma once

#include "platform/DisplayLink.hpp"
#include "platform/VirtualClock.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Layer.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/ViewHost.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class ControlsTest : public ::testing::Test {
protected:
    ControlsTest() : scheduler_(10'000'000) {
        scheduler_.installAsUptimeClock();
        scheduler_.installAsMainExecutor();
        platform::ui::InterfaceSettings::setReduceMotion(false);
        platform::ui::InterfaceSettings::setIncreaseContrast(false);
        host_.setSize({400, 100});
        host_.setDisplayLinkFactory([this](platform::DisplayLink::Callback cb) {
            auto link = std::make_shared<platform::ManualDisplayLink>(60, std::move(cb));
            links_.push_back(link);
            return link;
        });
    }
    ~ControlsTest() override {
        platform::ui::InterfaceSettings::setReduceMotion(false);
        platform::ui::InterfaceSettings::setIncreaseContrast(false);
    }

    double now() const { return platform::ui::currentMediaTime(); }
    // Moves virtual time on, running the main queue's work that falls due.
    void advance(double seconds) {
        scheduler_.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6 + 0.5)));
    }
    // One frame of the host's tree, and a tick of every running link.
    void frame() {
        for (auto& l : links_) l->fire(scheduler_.nowMicros());
        host_.layerTree().prepareFrame(now());
        platform::ui::runPendingAnimationCallbacks();
    }

    platform::ManualScheduler scheduler_;
    platform::ui::ViewHost host_;
    std::vector<std::shared_ptr<platform::ManualDisplayLink>> links_;
};

inline double opacityNow(const platform::ui::Layer& l) { return platform::ui::numberOf(l.presentationValue("opacity")); }

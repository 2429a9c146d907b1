// The captions over the motion comparison: while the engine shows the source
// picture on the left and the interpolated one on the right, a thin white
// divider down the middle and a caption above each half. It covers the
// picture and never takes the pointer. Main thread only.
#pragma once

#include "platform/ui/View.hpp"

#include <memory>
#include <string>

class QXCompareOverlayView : public platform::ui::View {
public:
    // leftCaption and rightCaption are shown as given (already localized).
    QXCompareOverlayView(const std::string& leftCaption, const std::string& rightCaption);

    platform::ui::View* hitTest(platform::ui::Point) override { return nullptr; }
    void viewDidChangeBackingProperties() override;

    // Covers bounds; the captions sit 24 points below the top of the content
    // area (topInset below the top of bounds).
    void layoutIn(const platform::ui::Rect& bounds, double topInset);

    platform::ui::Layer& divider() const { return *divider_; }
    // The captions' plates (each holding its line of text).
    platform::ui::Layer& leftCaption() const { return *left_; }
    platform::ui::Layer& rightCaption() const { return *right_; }

    static constexpr double kDividerWidth = 3;
    static constexpr double kCaptionGap = 24;

private:
    std::shared_ptr<platform::ui::Layer> divider_;
    std::shared_ptr<platform::ui::Layer> left_;
    std::shared_ptr<platform::ui::Layer> right_;
    std::string leftText_;
    std::string rightText_;
};

// Timing functions: a cubic Bézier from (0, 0) to (1, 1) through two control
// points, mapping an animation's linear progress to its eased progress. The
// named curves are the usual ones.
#pragma once

namespace platform::ui {

class TimingFunction {
public:
    constexpr TimingFunction() = default;  // linear
    constexpr TimingFunction(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

    static constexpr TimingFunction linear() { return {0, 0, 1, 1}; }
    static constexpr TimingFunction easeIn() { return {0.42, 0, 1, 1}; }
    static constexpr TimingFunction easeOut() { return {0, 0, 0.58, 1}; }
    static constexpr TimingFunction easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
    // The curve of implicit animations.
    static constexpr TimingFunction defaultCurve() { return {0.25, 0.1, 0.25, 1}; }

    // Eased progress for a linear progress x in 0...1 (clamped).
    double operator()(double x) const;

    double x1() const { return x1_; }
    double y1() const { return y1_; }
    double x2() const { return x2_; }
    double y2() const { return y2_; }
    friend constexpr bool operator==(const TimingFunction&, const TimingFunction&) = default;

private:
    double x1_ = 0, y1_ = 0, x2_ = 1, y2_ = 1;
};

}  // namespace platform::ui

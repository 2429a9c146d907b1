// A main executor for tests: nothing runs until the test advances its virtual
// time; due work runs in order of due time, then posting order.
#pragma once

#include "support/MainExecutor.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

class ManualMainExecutor : public MainExecutor {
public:
    void post(std::function<void()> work) override { after(0, std::move(work)); }
    void after(double seconds, std::function<void()> work) override {
        queue_.emplace(std::make_pair(now_ + (seconds > 0 ? seconds : 0), next_++), std::move(work));
    }

    // Moves the virtual time forward by `seconds`, running everything due by then
    // (including work that due work posts for the same span).
    void advance(double seconds) {
        const double until = now_ + seconds;
        while (!queue_.empty() && queue_.begin()->first.first <= until + 1e-9) {
            auto node = queue_.extract(queue_.begin());
            now_ = std::max(now_, node.key().first);
            node.mapped()();
        }
        now_ = until;
    }
    void runPosted() { advance(0); }
    std::size_t pendingCount() const { return queue_.size(); }
    double now() const { return now_; }

private:
    double now_ = 0;
    std::uint64_t next_ = 0;
    std::map<std::pair<double, std::uint64_t>, std::function<void()>> queue_;
};

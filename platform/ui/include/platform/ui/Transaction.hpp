// Transactions group layer changes: whether property changes start implicit
// animations, the duration and curve of those, and a completion block that
// runs once every animation added inside the transaction (nested ones
// included) has finished or was removed or replaced. A transaction without
// animations completes at the next frame after its commit.
//
// Changes outside begin/commit belong to the implicit transaction (actions
// enabled, 0.25 s, no completion). Completion blocks run from the frames of a
// LayerTree (or runPendingCompletions), never inside commit. Main thread only.
#pragma once

#include "platform/ui/TimingFunction.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::ui {

namespace detail {
struct CompletionGroup {
    int outstanding = 0;   // animations of the transaction still running
    bool committed = false;
    bool queued = false;
    std::function<void()> completion;
};
using CompletionGroups = std::vector<std::shared_ptr<CompletionGroup>>;
}  // namespace detail

class Transaction {
public:
    static void begin();
    static void commit();

    static void setDisableActions(bool disable);
    static bool disableActions();
    static void setAnimationDuration(double seconds);
    static double animationDuration();
    static void setAnimationTimingFunction(std::optional<TimingFunction> curve);
    static std::optional<TimingFunction> animationTimingFunction();
    static void setCompletionBlock(std::function<void()> completion);

    // Runs the completion blocks that are due; returns how many ran.
    static int runPendingCompletions();
    static bool hasPendingCompletions();

    // The groups an animation added now belongs to (every open transaction).
    static detail::CompletionGroups openGroups();
    // An animation that belonged to these groups ended.
    static void animationEnded(const detail::CompletionGroups& groups);
    // Called when a completion becomes due, so a host can schedule a frame.
    static void setPendingCompletionObserver(std::function<void()> observer);
};

// begin() on construction, commit() on destruction.
class TransactionScope {
public:
    explicit TransactionScope(bool disableActions = false) {
        Transaction::begin();
        if (disableActions) Transaction::setDisableActions(true);
    }
    ~TransactionScope() { Transaction::commit(); }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
};

}  // namespace platform::ui

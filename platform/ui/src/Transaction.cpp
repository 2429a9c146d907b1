/*
 * Groups property changes and animations so that they share settings and a completion block. begin
 * pushes a frame and commit pops it, while the setters and getters work on the innermost frame. An
 * animation joins the open frames through openGroups and leaves them through animationEnded. Once
 * a group is committed and has nothing outstanding, its completion is queued, and it runs when
 * runPendingCompletions is called, never directly from commit or animationEnded.
 */
#include "platform/ui/Transaction.hpp"

#include <deque>

namespace platform::ui {

namespace {
struct Frame {
    bool disableActions = false;
    double duration = kDefaultDuration();
    std::optional<TimingFunction> curve;
    std::shared_ptr<detail::CompletionGroup> group = std::make_shared<detail::CompletionGroup>();
    static constexpr double kDefaultDuration() { return 0.25; }
};

struct State {
    std::vector<Frame> stack;
    std::deque<std::shared_ptr<detail::CompletionGroup>> due;
    std::function<void()> observer;
};

State& state() {
    static State s;
    return s;
}

// Both commit and animationEnded come here, since either may be the last condition to be met; the
// queued flag keeps the group from entering the list twice. The observer is called after the push,
// so it already sees a pending completion.
void queueIfDone(const std::shared_ptr<detail::CompletionGroup>& g) {
    if (g->committed && g->outstanding <= 0 && !g->queued) {
        g->queued = true;
        state().due.push_back(g);
        if (state().observer) state().observer();
    }
}
}  // namespace

void Transaction::begin() {
    State& s = state();
    Frame f;
    // A nested transaction inherits the settings of the one around it.
    if (!s.stack.empty()) {
        // The settings are copied but the completion group is not: the new frame has its own, so
        // an inner completion block does not replace the outer one.
        f.disableActions = s.stack.back().disableActions;
        f.duration = s.stack.back().duration;
        f.curve = s.stack.back().curve;
    }
    s.stack.push_back(std::move(f));
}

void Transaction::commit() {
    State& s = state();
    if (s.stack.empty()) return;
    // The pointer is copied first because popping destroys the frame that holds it.
    auto group = s.stack.back().group;
    s.stack.pop_back();
    group->committed = true;
    // With no animations outstanding, the completion is queued right here.
    if (group->completion) queueIfDone(group);
}

void Transaction::setDisableActions(bool disable) {
    if (!state().stack.empty()) state().stack.back().disableActions = disable;
}
bool Transaction::disableActions() { return !state().stack.empty() && state().stack.back().disableActions; }

void Transaction::setAnimationDuration(double seconds) {
    if (!state().stack.empty()) state().stack.back().duration = seconds;
}
double Transaction::animationDuration() {
    return state().stack.empty() ? Frame::kDefaultDuration() : state().stack.back().duration;
}

void Transaction::setAnimationTimingFunction(std::optional<TimingFunction> curve) {
    if (!state().stack.empty()) state().stack.back().curve = curve;
}
std::optional<TimingFunction> Transaction::animationTimingFunction() {
    return state().stack.empty() ? std::nullopt : state().stack.back().curve;
}

void Transaction::setCompletionBlock(std::function<void()> completion) {
    if (!state().stack.empty()) state().stack.back().group->completion = std::move(completion);
}

// An animation counts in all open frames, so an outer completion also waits for animations started
// in nested transactions. One animation inside two open transactions raises both counters by one.
// The returned list must go to animationEnded once, or the counters never balance.
detail::CompletionGroups Transaction::openGroups() {
    detail::CompletionGroups out;
    for (Frame& f : state().stack) {
        ++f.group->outstanding;
        out.push_back(f.group);
    }
    return out;
}

void Transaction::animationEnded(const detail::CompletionGroups& groups) {
    for (const auto& g : groups) {
        --g->outstanding;
        if (g->completion) queueIfDone(g);
    }
}

int Transaction::runPendingCompletions() {
    State& s = state();
    int ran = 0;
    // Completions may add animations and complete further transactions; those
    // queued meanwhile run in this pass too.
    while (!s.due.empty()) {
        auto g = s.due.front();
        s.due.pop_front();
        // The block is moved out of the group before it is called, so whatever it captured is
        // released after this pass through the loop.
        auto completion = std::move(g->completion);
        g->completion = nullptr;
        if (completion) {
            completion();
            ++ran;
        }
    }
    return ran;
}

bool Transaction::hasPendingCompletions() { return !state().due.empty(); }

void Transaction::setPendingCompletionObserver(std::function<void()> observer) { state().observer = std::move(observer); }

}  // namespace platform::ui

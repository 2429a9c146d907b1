// The submit mailbox with a scripted drawer on a real serial queue: newest
// wins, bounded retries and parking, waits for mode transitions that never
// make a frame drawable, clears, suspension and session epochs.
#include "output/SubmitMailbox.hpp"

#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qx::DrawOutcome;
using qx::SubmitMailbox;

platform::PixelBufferRef frame() {
    platform::PixelBufferRef b;
    EXPECT_EQ(platform::PixelBuffer::create(2, 2, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                            &b),
              platform::kCVReturnSuccess);
    return b;
}

// A drawer whose outcomes are scripted; records what it drew. A gate lets a
// test hold the first draw, as a wait for a drawable would.
struct ScriptedDrawer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::PixelBufferRef> drawn;  // every frame draw, in order
    std::vector<std::uint64_t> drawnEpochs;
    int clears = 0;
    std::deque<DrawOutcome> script;              // next outcomes; presented when empty
    DrawOutcome repeat = DrawOutcome::presented;  // after the script ran out
    bool gateClosed = false;
    bool inDraw = false;
    // Called after an outcome-3 draw, as the renderer's transition would.
    std::function<void()> onTransition;

    DrawOutcome drawFrame(const qx::MailboxFrame& f) {
        std::unique_lock lock(mutex);
        drawn.push_back(f.buffer);
        drawnEpochs.push_back(f.epoch);
        inDraw = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !gateClosed; });
        inDraw = false;
        DrawOutcome o = repeat;
        if (!script.empty()) o = script.front(), script.pop_front();
        auto transition = onTransition;
        lock.unlock();
        if (o == DrawOutcome::transitionScheduled && transition) transition();
        return o;
    }
    DrawOutcome drawClear(std::uint64_t) {
        std::lock_guard lock(mutex);
        ++clears;
        changed.notify_all();
        return DrawOutcome::presented;
    }
    void open() {
        std::lock_guard lock(mutex);
        gateClosed = false;
        changed.notify_all();
    }
    bool waitInDraw() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return inDraw; });
    }
    std::size_t drawCount() {
        std::lock_guard lock(mutex);
        return drawn.size();
    }
};

class Mailbox : public ::testing::Test {
protected:
    void SetUp() override { make({50, 1ms}); }
    void make(SubmitMailbox::Limits limits) {
        SubmitMailbox::Drawer d;
        d.drawFrame = [this](const qx::MailboxFrame& f) { return drawer.drawFrame(f); };
        d.drawClear = [this](std::uint64_t e) { return drawer.drawClear(e); };
        mailbox = SubmitMailbox::create(queue, 9, d, limits);
        ASSERT_TRUE(mailbox);
    }
    // Waits until no drain is queued, running or awaited.
    bool idle() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            queue->sync([] {});
            if (!mailbox->state().drainScheduled) {
                queue->sync([] {});
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    platform::QueuePtr queue = platform::makeSerialQueue("dev.brimloplayer.render-submit.test");
    ScriptedDrawer drawer;
    std::shared_ptr<SubmitMailbox> mailbox;
};

TEST_F(Mailbox, TenSubmissionsDuringADrawLeadToOneMoreDrawOfTheTenth) {
    drawer.gateClosed = true;
    std::vector<platform::PixelBufferRef> frames;
    for (int i = 0; i < 11; ++i) frames.push_back(frame());
    ASSERT_TRUE(mailbox->accept(frames[0], false, {}));
    ASSERT_TRUE(drawer.waitInDraw());
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(mailbox->accept(frames[i], false, {}));
    drawer.open();
    ASSERT_TRUE(idle());
    ASSERT_EQ(drawer.drawCount(), 2u);
    EXPECT_EQ(drawer.drawn[1], frames[10]);
    EXPECT_EQ(mailbox->state().acceptedInEpoch, 11u);
    // The mailbox released the replaced frames: only the test holds them.
    for (int i = 1; i < 10; ++i) EXPECT_EQ(frames[i].use_count(), 1) << i;
}

TEST_F(Mailbox, NewestWinsUnderABurstFromThreeThreads) {
    constexpr int kPerThread = 200;
    drawer.gateClosed = true;
    auto first = frame();
    ASSERT_TRUE(mailbox->accept(first, false, {}));
    ASSERT_TRUE(drawer.waitInDraw());
    std::vector<std::vector<platform::PixelBufferRef>> frames(3);
    for (auto& list : frames)
        for (int i = 0; i < kPerThread; ++i) list.push_back(frame());
    std::vector<std::thread> threads;
    for (auto& list : frames)
        threads.emplace_back([&, l = &list] {
            for (auto& f : *l) EXPECT_TRUE(mailbox->accept(f, false, {}));
        });
    for (auto& t : threads) t.join();
    drawer.open();
    ASSERT_TRUE(idle());
    // One more draw, of a frame that no later submission of its thread replaced.
    ASSERT_EQ(drawer.drawCount(), 2u);
    const std::set<platform::PixelBuffer*> lastOfEach = {frames[0].back().get(), frames[1].back().get(),
                                                         frames[2].back().get()};
    EXPECT_TRUE(lastOfEach.count(drawer.drawn[1].get()));
    EXPECT_EQ(mailbox->state().acceptedInEpoch, 1u + 3 * kPerThread);
}

// Outcomes 2 and 4 are retried (2 at once, 4 after the delay) until the draw
// works; a frame that keeps failing is tried 51 times, parks with one report,
// and a new frame wakes the mailbox.
TEST_F(Mailbox, RetriesThenParksUntilANewFrame) {
    drawer.script = {DrawOutcome::configurationChanged, DrawOutcome::failed};
    auto a = frame();
    ASSERT_TRUE(mailbox->accept(a, false, {}));
    ASSERT_TRUE(idle());
    ASSERT_EQ(drawer.drawCount(), 3u);  // 2, 4, presented
    EXPECT_EQ(drawer.drawn[2], a);

    drawer.repeat = DrawOutcome::failed;
    auto b = frame();
    ASSERT_TRUE(mailbox->accept(b, false, {}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawCount(), 3u + 51u);
    auto s = mailbox->state();
    EXPECT_TRUE(s.parked);
    EXPECT_TRUE(s.framePending);
    EXPECT_EQ(s.retryCount, 50);
    EXPECT_EQ(s.parkReports, 1u);

    mailbox->kick();  // a parked mailbox with work restarts on a kick
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawCount(), 3u + 102u);
    EXPECT_EQ(mailbox->state().parkReports, 2u);

    drawer.repeat = DrawOutcome::presented;
    auto c = frame();
    ASSERT_TRUE(mailbox->accept(c, false, {}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawn.back(), c);
    s = mailbox->state();
    EXPECT_FALSE(s.parked);
    EXPECT_FALSE(s.framePending);
    EXPECT_EQ(s.retryCount, 0);
}

// A frame waits for a mode transition; the transition restarts the drain. A
// transition that never makes the frame drawable (its pipeline cannot be
// built) ends in one parked report after the limit, not in an endless loop,
// and new frames do not restart the loop; a kick or a new session does.
TEST_F(Mailbox, TransitionsThatNeverHelpParkOnceAndStayParked) {
    make({5, 1ms});
    // The renderer applies the transition on the main thread and then queues
    // its hand-back on the submit queue, behind the drain that asked for it.
    std::weak_ptr<SubmitMailbox> weak = mailbox;
    drawer.onTransition = [weak, q = queue] {
        q->async([weak] {
            if (auto m = weak.lock()) m->modeTransitionApplied();
        });
    };
    drawer.script = {DrawOutcome::transitionScheduled};  // one transition, then drawn
    auto a = frame();
    ASSERT_TRUE(mailbox->accept(a, false, {}));
    ASSERT_TRUE(idle());
    ASSERT_EQ(drawer.drawCount(), 2u);
    EXPECT_EQ(drawer.drawn[1], a);

    drawer.repeat = DrawOutcome::transitionScheduled;
    ASSERT_TRUE(mailbox->accept(frame(), false, {}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawCount(), 2u + 6u);  // the limit of 5, then parked
    auto s = mailbox->state();
    EXPECT_TRUE(s.parked);
    EXPECT_EQ(s.parkReports, 1u);

    // New frames wait without waking the loop.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(mailbox->accept(frame(), false, {}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawCount(), 8u);
    EXPECT_TRUE(mailbox->state().framePending);

    // A kick (the window became visible) tries again and parks again, reported once per session.
    mailbox->kick();
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawCount(), 14u);
    EXPECT_EQ(mailbox->state().parkReports, 1u);

    // A new session starts afresh and draws once the transition works.
    mailbox->discard();
    drawer.repeat = DrawOutcome::presented;
    auto b = frame();
    ASSERT_TRUE(mailbox->accept(b, false, {}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawn.back(), b);
    EXPECT_FALSE(mailbox->state().parked);
}

TEST_F(Mailbox, SpeculativeFirstFrameOnlyBeforeAnyOther) {
    ASSERT_TRUE(mailbox->accept(frame(), true, {}));
    EXPECT_FALSE(mailbox->accept(frame(), true, {}));
    EXPECT_FALSE(mailbox->reserveInline(true));
    mailbox->discard();
    EXPECT_TRUE(mailbox->reserveInline(true).has_value());
    EXPECT_FALSE(mailbox->accept(frame(), true, {}));
    EXPECT_TRUE(mailbox->accept(frame(), false, {}));
    EXPECT_FALSE(mailbox->accept(nullptr, false, {}));
}

// While suspended frames wait and a clear is still drawn; a discard makes
// waiting frames of the old session disappear; after resuming a kick draws
// what waits, in the epoch it was accepted in.
TEST_F(Mailbox, SuspensionClearsAndSessions) {
    mailbox->setSuspended(true);
    auto old = frame();
    ASSERT_TRUE(mailbox->accept(old, false, {}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.drawCount(), 0u);
    EXPECT_TRUE(mailbox->state().framePending);

    mailbox->clearToBlack();  // replaces the frame, drawn although suspended
    ASSERT_TRUE(idle());
    EXPECT_EQ(drawer.clears, 1);
    EXPECT_EQ(old.use_count(), 1);

    ASSERT_TRUE(mailbox->accept(old, false, {}));
    const std::uint64_t epoch = mailbox->sessionEpoch();
    mailbox->discard();
    EXPECT_EQ(mailbox->sessionEpoch(), epoch + 1);
    EXPECT_FALSE(mailbox->state().framePending);
    EXPECT_EQ(mailbox->state().acceptedInEpoch, 0u);

    auto next = frame();
    ASSERT_TRUE(mailbox->accept(next, false, {}));
    mailbox->setSuspended(false);
    mailbox->kick();
    ASSERT_TRUE(idle());
    ASSERT_EQ(drawer.drawCount(), 1u);
    EXPECT_EQ(drawer.drawn[0], next);
    EXPECT_EQ(drawer.drawnEpochs[0], epoch + 1);
}

}  // namespace

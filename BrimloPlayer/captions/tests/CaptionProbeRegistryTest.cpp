/*
 * Checks the registry that tells caption readers whether playback leaves room for background work.
 * Cores are registered by the window side and questioned from reader threads, so the tests cover
 * the combined answer, changes made during questions, and the thread on which a core is destroyed.
 * The registry does not keep a core alive, but a question in progress does.
 */
#include "captions/CaptionProbeRegistry.hpp"

#include "doubles/FakeMediaStatus.hpp"

#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

TEST(CaptionProbeRegistry, IdleOnlyWhileEveryLiveCoreIsIdle) {
    CaptionProbeRegistry registry;
    EXPECT_TRUE(registry.allIdle()) << "no core registered";

    auto a = std::make_shared<FakeMediaStatus>();
    auto b = std::make_shared<FakeMediaStatus>();
    registry.registerCore(a);
    registry.registerCore(b);
    EXPECT_TRUE(registry.allIdle());
    b->backgroundIdle = false;
    EXPECT_FALSE(registry.allIdle());
    registry.unregisterCore(b.get());
    EXPECT_TRUE(registry.allIdle());

    // A busy core destroyed without unregistering is skipped, then pruned.
    registry.registerCore(b);
    // Drops the last reference, since the registry holds none of its own that would keep the core
    // alive.
    b.reset();
    EXPECT_TRUE(registry.allIdle());
    registry.unregisterCore(nullptr);  // never registered: only prunes
    EXPECT_EQ(registry.liveCores().size(), 1u);
}

TEST(CaptionProbeRegistry, AnsweredFromAnyThreadWhileWindowsComeAndGo) {
    CaptionProbeRegistry registry;
    auto busy = std::make_shared<FakeMediaStatus>();
    busy->backgroundIdle = false;
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread asker([&] {
        while (!stop) {
            (void)registry.allIdle();
            ++answers;
        }
    });
    // Registration keeps changing until the other thread has asked many times.
    for (int i = 0; i < 2000 || answers < 200; ++i) {
        auto core = std::make_shared<FakeMediaStatus>();
        registry.registerCore(core);
        registry.registerCore(busy);
        registry.unregisterCore(busy.get());
        // Two cores out of three are left to expire without being unregistered, so the asking
        // thread also meets expired entries.
        if (i % 3 == 0) registry.unregisterCore(core.get());
    }
    stop = true;
    asker.join();
    // Each pass removes the busy core again, so none remains to hold the answer at false.
    EXPECT_TRUE(registry.allIdle());
}

TEST(CaptionProbeRegistry, TheSharedRegistryIsOneForTheProcess) {
    EXPECT_EQ(&CaptionProbeRegistry::shared(), &CaptionProbeRegistry::shared());
}

// A core whose answer waits until the test lets it go, and which records the
// thread it dies on.
class HeldCore final : public FakeMediaStatus {
public:
    // Takes a reference to the test's variable, because the thread must still be readable after
    // the core is gone.
    explicit HeldCore(std::thread::id& diedOn) : diedOn_(diedOn) {}
    ~HeldCore() override { diedOn_ = std::this_thread::get_id(); }
    bool backgroundWorkIdle() const override {
        std::unique_lock lock(mutex);
        // Set under the mutex before waiting, so the test knows the reader is inside the question
        // and holds its reference.
        asked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return true;
    }
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool asked = false;
    bool released = false;

private:
    std::thread::id& diedOn_;
};

TEST(CaptionProbeRegistry, ACoreItsWindowLetGoWhileAReaderAskedDiesOnTheMainThread) {
    platform::RunLoop loop;
    CaptionProbeRegistry registry;
    std::thread::id diedOn;
    auto core = std::make_shared<HeldCore>(diedOn);
    // Stays usable after the reset below: the reader's reference keeps the core alive, and its
    // destruction then waits for the loop to run.
    HeldCore* held = core.get();
    registry.registerCore(core);

    std::thread reader([&] { EXPECT_TRUE(registry.allIdle()); });
    {
        std::unique_lock lock(held->mutex);
        held->changed.wait(lock, [&] { return held->asked; });
    }
    core.reset();  // the window's reference goes while the reader still holds its own
    {
        std::lock_guard lock(held->mutex);
        held->released = true;
    }
    held->changed.notify_all();
    // The join makes reading the recorded thread free of a race. A default id means the destructor
    // has not run yet.
    reader.join();
    EXPECT_EQ(diedOn, std::thread::id()) << "not on the reader's thread";
    // Running the loop carries out the destruction that was handed over to the main thread.
    ASSERT_TRUE(loop.runUntil([&] { return diedOn != std::thread::id(); }, std::chrono::seconds(10)));
    EXPECT_EQ(diedOn, std::this_thread::get_id());
    EXPECT_TRUE(registry.allIdle());
}

}  // namespace

#include "captions/CaptionProbeRegistry.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/NullHostView.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(CaptionProbeRegistry, IdleOnlyWhileEveryLiveCoreIsIdle) {
    NullHostView view;
    CaptionProbeRegistry registry;
    EXPECT_TRUE(registry.allIdle()) << "no core registered";

    auto a = std::make_shared<FakePlayerEngine>(view);
    auto b = std::make_shared<FakePlayerEngine>(view);
    registry.registerCore(a);
    registry.registerCore(b);
    EXPECT_TRUE(registry.allIdle());
    b->backgroundIdle = false;
    EXPECT_FALSE(registry.allIdle());
    registry.unregisterCore(b.get());
    EXPECT_TRUE(registry.allIdle());

    // A busy core destroyed without unregistering is skipped, then pruned.
    registry.registerCore(b);
    b.reset();
    EXPECT_TRUE(registry.allIdle());
    registry.unregisterCore(nullptr);  // never registered: only prunes
    EXPECT_EQ(registry.liveCores().size(), 1u);
}

TEST(CaptionProbeRegistry, AnsweredFromAnyThreadWhileWindowsComeAndGo) {
    NullHostView view;
    CaptionProbeRegistry registry;
    auto busy = std::make_shared<FakePlayerEngine>(view);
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
        auto core = std::make_shared<FakePlayerEngine>(view);
        registry.registerCore(core);
        registry.registerCore(busy);
        registry.unregisterCore(busy.get());
        if (i % 3 == 0) registry.unregisterCore(core.get());
    }
    stop = true;
    asker.join();
    EXPECT_TRUE(registry.allIdle());
}

TEST(CaptionProbeRegistry, TheSharedRegistryIsOneForTheProcess) {
    EXPECT_EQ(&CaptionProbeRegistry::shared(), &CaptionProbeRegistry::shared());
}

}  // namespace

/*
 * Pins down the caption bookkeeping and the reading of environment settings through direct calls,
 * with no window or event loop. The registry test watches engines come and go behind weak
 * references, the controller test follows one counter through two selections, and the last two
 * tests pass optional strings straight to the parsing functions, so the process environment plays
 * no part.
 */
#include "captions/CaptionProbeRegistry.hpp"
#include "captions/CaptionsController.hpp"
#include "player/PlayerEnvironment.hpp"

#include "doubles/FakePlayerEngine.hpp"

#include <gtest/gtest.h>

namespace {

// Has just enough behind it to construct FakePlayerEngine: no screen, no display link and a
// value-initialised drawable size.
class NoView : public PlayerHostView {
public:
    PlayerLayer& metalLayer() override { return layer; }
    double backingScaleFactor() const override { return 2.0; }
    PixelSize drawablePixelSize() const override { return {}; }
    std::optional<ScreenValues> screenValues() const override { return std::nullopt; }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback) override { return nullptr; }
    PlayerLayer layer;
};

TEST(CaptionProbeRegistry, HoldsCoresWeaklyOnceEachInOrder) {
    NoView view;
    CaptionProbeRegistry registry;
    auto a = std::make_shared<FakePlayerEngine>(view);
    auto b = std::make_shared<FakePlayerEngine>(view);
    registry.registerCore(a);
    registry.registerCore(b);
    registry.registerCore(a);  // again: moves to the end, never twice
    auto live = registry.liveCores();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].get(), b.get());
    EXPECT_EQ(live[1].get(), a.get());
    // liveCores() hands out owning pointers, so the list must be emptied here. Otherwise it would
    // keep b's engine alive past the reset below and two cores would still be listed.
    live.clear();

    b.reset();  // a core that is gone disappears without unregistering
    live = registry.liveCores();
    ASSERT_EQ(live.size(), 1u);
    live.clear();
    registry.unregisterCore(a.get());
    EXPECT_TRUE(registry.liveCores().empty());
    // A null core is ignored rather than stored as an empty entry.
    registry.registerCore(nullptr);
    EXPECT_TRUE(registry.liveCores().empty());
}

TEST(CaptionsController, ExternalSelectionTakesANewDisplayGeneration) {
    CaptionsController controller;
    EXPECT_EQ(controller.beginExternalSelection(), 1);
    EXPECT_EQ(controller.beginExternalSelection(), 2);
    EXPECT_EQ(controller.displayGeneration, 2);
    EXPECT_EQ(controller.externalSelection, std::optional<std::int64_t>(2));
}

TEST(PlayerEnvironment, LegacyBarOnlyForTheExactValue) {
    using player_environment::newControlBarFrom;
    EXPECT_TRUE(newControlBarFrom(std::nullopt));
    EXPECT_FALSE(newControlBarFrom(std::string("legacy")));
    // Matching is case-sensitive and does not trim, so near misses give the same result as an
    // unset value.
    EXPECT_TRUE(newControlBarFrom(std::string("Legacy")));
    EXPECT_TRUE(newControlBarFrom(std::string("legacy ")));
    EXPECT_TRUE(newControlBarFrom(std::string("")));
}

TEST(PlayerEnvironment, CaptionsAutomationNeedsAutomationModeAndText) {
    using player_environment::captionsAutomationRequestFrom;
    EXPECT_EQ(captionsAutomationRequestFrom(true, std::string("auto>en")), std::optional<std::string>("auto>en"));
    EXPECT_EQ(captionsAutomationRequestFrom(false, std::string("auto")), std::nullopt);
    EXPECT_EQ(captionsAutomationRequestFrom(true, std::string("")), std::nullopt);
    EXPECT_EQ(captionsAutomationRequestFrom(true, std::nullopt), std::nullopt);
}

}  // namespace

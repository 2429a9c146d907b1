// The binding over a real core: what the window asks of the engine reaches
// the core, and a binding torn down while pictures arrive leaves the window's
// view untouched (run under AddressSanitizer to see a late picture land in a
// freed view).
#include "engine/PlayerEngineBinding.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/HostBundle.hpp"
#include "platform/Bundle.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// A window view with a real-time display link; counts the pictures that
// reach its layer.
class TickingHostView : public PlayerHostView {
public:
    TickingHostView() {
        layer.setDrawableSize({320, 180});
        layer.setPresentationSink([this](PresentedImage) { pictures.fetch_add(1); });
    }
    ~TickingHostView() override { layer.setPresentationSink({}); }

    PlayerLayer layer;
    std::atomic<int> pictures{0};

    PlayerLayer& metalLayer() override { return layer; }
    double backingScaleFactor() const override { return 1.0; }
    PixelSize drawablePixelSize() const override { return {320, 180}; }
    std::optional<ScreenValues> screenValues() const override { return ScreenValues{}; }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

bool openAndSettle(platform::RunLoop& loop, PlayerEngineBinding& binding, const char* fixture) {
    platform::Error error;
    if (!binding.openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath(fixture).string()), 0, &error))
        return false;
    return loop.runUntil([&] { return binding.state() != PlayerEngineState::opening; }, 30s);
}

TEST(PlayerEngineBinding, TheHdrTextAndTheMediaInformationReachTheWindow) {
    brimlo::testing::useEnglishHostBundle();
    platform::RunLoop loop;
    TickingHostView view;
    PlayerEngineBinding binding(view);
    EXPECT_EQ(binding.hdrDescription(), std::nullopt) << "nothing open";
    EXPECT_TRUE(binding.mediaInfo().empty());

    ASSERT_TRUE(openAndSettle(loop, binding, "h264_aac.mp4"));
    ASSERT_NE(binding.state(), PlayerEngineState::failed);
    EXPECT_EQ(binding.hdrDescription(), std::optional<std::string>("SDR"));
    const auto info = binding.mediaInfo();
    // The rows are titled in the program's language (this program's bundle has the English table).
    ASSERT_TRUE(info.contains("Resolution")) << "rows: " << info.size();
    EXPECT_EQ(info.at("HDR format"), "SDR");
    EXPECT_EQ(info.at(platform::localizedString("media.codec")).empty(), false);
}

TEST(PlayerEngineBinding, AScreenshotIsAPNGOfThePictureOnScreenAndNoneWithoutAPicture) {
    brimlo::testing::useEnglishHostBundle();
    platform::RunLoop loop;
    TickingHostView view;
    PlayerEngineBinding binding(view);
    // Nothing shown: no bytes, at once.
    bool answered = false;
    binding.captureScreenshotPNGWithCompletion([&](std::optional<std::vector<std::uint8_t>> png) {
        answered = true;
        EXPECT_FALSE(png);
    });
    EXPECT_TRUE(answered);

    ASSERT_TRUE(openAndSettle(loop, binding, "h264_aac_6s.mp4"));
    ASSERT_TRUE(loop.runUntil([&] { return view.pictures.load() >= 1; }, 30s)) << "a picture reached the view";
    std::optional<std::vector<std::uint8_t>> png;
    answered = false;
    binding.captureScreenshotPNGWithCompletion([&](std::optional<std::vector<std::uint8_t>> bytes) {
        EXPECT_TRUE(platform::isMainThread());
        answered = true;
        png = std::move(bytes);
    });
    EXPECT_FALSE(answered) << "the conversion runs off the main thread";
    ASSERT_TRUE(loop.runUntil([&] { return answered; }, 30s));
    ASSERT_TRUE(png);
    // A PNG signature, then the header chunk with the clip's 160 x 120.
    ASSERT_GT(png->size(), 24u);
    const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature, signature + 8, png->begin()));
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t((*png)[at]) << 24) | (std::uint32_t((*png)[at + 1]) << 16) |
               (std::uint32_t((*png)[at + 2]) << 8) | std::uint32_t((*png)[at + 3]);
    };
    EXPECT_EQ(be32(16), 160u);
    EXPECT_EQ(be32(20), 120u);
}

TEST(PlayerEngineBinding, TeardownWhilePicturesArriveLeavesTheViewUntouched) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        platform::RunLoop loop;
        auto view = std::make_unique<TickingHostView>();
        auto binding = std::make_unique<PlayerEngineBinding>(*view);
        ASSERT_TRUE(openAndSettle(loop, *binding, "h264_aac_6s.mp4"));
        binding->play();
        ASSERT_TRUE(loop.runUntil([&] { return view->pictures.load() >= 3 + round; }, 30s))
            << "pictures reached the view";
        // The binding goes while pictures are on their way, the view right after it.
        binding.reset();
        view.reset();
        loop.runFor(50ms);
    }
}

}  // namespace

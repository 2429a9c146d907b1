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
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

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

namespace {

// A view that keeps the last picture its layer showed.
class CapturingHostView : public PlayerHostView {
public:
    CapturingHostView() {
        layer.setDrawableSize({320, 180});
        layer.setPresentationSink([this](PresentedImage image) {
            std::lock_guard lock(mu);
            last = std::move(image);
            ++count;
        });
    }
    ~CapturingHostView() override { layer.setPresentationSink({}); }
    std::pair<PresentedImage, int> latest() {
        std::lock_guard lock(mu);
        return {last, count};
    }

    std::mutex mu;
    PresentedImage last;
    int count = 0;
    PlayerLayer layer;  // last: it goes first, before what its sink writes

    PlayerLayer& metalLayer() override { return layer; }
    double backingScaleFactor() const override { return 1.0; }
    PixelSize drawablePixelSize() const override { return {320, 180}; }
    std::optional<ScreenValues> screenValues() const override { return screen; }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }

    ScreenValues screen;
};

// Opens the clip paused at 3 s and waits until its picture stops changing.
std::pair<PresentedImage, int> settledPausedPicture(platform::RunLoop& loop, PlayerEngineBinding& binding,
                                                    CapturingHostView& view) {
    EXPECT_TRUE(openAndSettle(loop, binding, "h264_aac_6s.mp4"));
    binding.pause();
    binding.seekTo(3.0, true, false);
    EXPECT_TRUE(loop.runUntil([&] { return binding.seekSettled() && view.latest().second > 0; }, 20s));
    for (int seen = -1; seen != view.latest().second;) {
        seen = view.latest().second;
        loop.runFor(300ms);
    }
    return view.latest();
}

int changedPixels(const PresentedImage& a, const PresentedImage& b) {
    if (a.width != b.width || a.height != b.height || !a.pixels || !b.pixels) return -1;
    int changed = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * a.stride + static_cast<std::size_t>(x) * 4;
            changed += std::abs((*a.pixels)[at] - (*b.pixels)[at]) > 40;
        }
    return changed;
}

// The window's picture controls reach the renderer through the core: the
// paused picture is drawn again turned without any tick, and the XDR switch
// follows the screen the window is on.
TEST(PlayerEngineBinding, ThePausedPictureTurnsAtOnceAndTheXdrSwitchFollowsTheScreen) {
    brimlo::testing::useEnglishHostBundle();
    platform::RunLoop loop;
    CapturingHostView view;
    PlayerEngineBinding binding(view);
    const auto [before, shownBefore] = settledPausedPicture(loop, binding, view);
    ASSERT_GT(shownBefore, 0);
    ASSERT_EQ(before.format, PresentedImage::Format::rgba8);

    binding.setRotation(90);
    PresentedImage turned;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const auto [after, shown] = view.latest();
            turned = after;
            return shown > shownBefore;
        },
        20s));
    // A 4:3 picture turned upright in a 16:9 view: the picture's sides become bars.
    EXPECT_GT(changedPixels(before, turned), 5000);

    EXPECT_FALSE(binding.xdrAvailable()) << "a screen without extended range";
    EXPECT_FALSE(binding.displayEDRCapable());
    view.screen.maximumExtendedDynamicRangeColorComponentValue = 2.0;
    view.screen.maximumPotentialExtendedDynamicRangeColorComponentValue = 4.0;
    binding.displayScreenChanged();
    EXPECT_TRUE(binding.displayEDRCapable());
    EXPECT_DOUBLE_EQ(binding.displayEDRHeadroom(), 2.0);
    EXPECT_TRUE(binding.xdrAvailable());
    binding.setXdrEnabled(true);
    EXPECT_TRUE(binding.xdrEnabled());
    binding.closeMediaSession();
    EXPECT_FALSE(binding.xdrAvailable());
}

// The window's picture with a subtitle file loaded: the text is drawn over
// the lower part of the picture and nothing else of the picture changes.
TEST(PlayerEngineBinding, ALoadedSubtitleIsDrawnOverThePausedPicture) {
    brimlo::testing::useEnglishHostBundle();
    platform::RunLoop loop;
    CapturingHostView view;
    PlayerEngineBinding binding(view);
    ASSERT_TRUE(openAndSettle(loop, binding, "h264_aac_6s.mp4"));
    binding.pause();
    binding.seekTo(3.0, true, false);
    ASSERT_TRUE(loop.runUntil([&] { return binding.seekSettled() && view.latest().second > 0; }, 20s));
    // The paused picture settles: no new picture for a while.
    for (int seen = -1; seen != view.latest().second;) {
        seen = view.latest().second;
        loop.runFor(300ms);
    }
    const auto [before, shownBefore] = view.latest();
    ASSERT_GT(shownBefore, 0);
    ASSERT_EQ(before.format, PresentedImage::Format::rgba8);

    brimlo::testing::ScratchDir dir;
    const auto ass = dir.path() / "movie.ass";
    std::ofstream(ass) << "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n\n[V4+ Styles]\n"
                          "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                          "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                          "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                          "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,"
                          "100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
                          "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                          "Dialogue: 0,0:00:00.00,0:00:10.00,Default,,0,0,0,,Subtitle on screen\n";
    std::optional<bool> loaded;
    binding.loadSubtitleFile(ass.string(), false, [&](bool ok) { loaded = ok; });
    ASSERT_TRUE(loop.runUntil([&] { return loaded.has_value(); }, 20s));
    ASSERT_TRUE(*loaded);
    // The paused picture is drawn again once the subtitle is rendered.
    int changedTop = 0, changedBottom = 0;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const auto [after, shown] = view.latest();
            if (shown == shownBefore || after.width != before.width || after.height != before.height) return false;
            changedTop = changedBottom = 0;
            for (int y = 0; y < after.height; ++y)
                for (int x = 0; x < after.width; ++x) {
                    const std::size_t at = static_cast<std::size_t>(y) * after.stride + static_cast<std::size_t>(x) * 4;
                    const bool changed = std::abs((*after.pixels)[at] - (*before.pixels)[at]) > 40;
                    (y < after.height * 2 / 3 ? changedTop : changedBottom) += changed;
                }
            return changedBottom > 100;
        },
        20s));
    EXPECT_EQ(changedTop, 0);
}

// Hidden while playing, the window gets no picture although playback goes on;
// shown again, the newest picture is drawn without a display-link tick (the
// main loop does not run meanwhile). Between files the surface turns black.
TEST(PlayerEngineBinding, AHiddenWindowDrawsNothingUntilShownAndTheSurfaceClearsToBlack) {
    brimlo::testing::useEnglishHostBundle();
    platform::RunLoop loop;
    CapturingHostView view;
    PlayerEngineBinding binding(view);
    ASSERT_TRUE(openAndSettle(loop, binding, "h264_aac_6s.mp4"));
    binding.play();
    ASSERT_TRUE(loop.runUntil([&] { return view.latest().second >= 2; }, 30s)) << "pictures reached the view";
    EXPECT_TRUE(binding.hasEverPresentedThisSession());

    binding.setWindowVisibleForRendering(false);
    const double hiddenAt = binding.position();
    // A draw under way when the window was hidden may still land.
    ASSERT_TRUE(loop.runUntil([&] { return binding.position() >= hiddenAt + 0.4; }, 30s));
    const int shownWhileHidden = view.latest().second;
    ASSERT_TRUE(loop.runUntil([&] { return binding.position() >= hiddenAt + 0.9; }, 30s)) << "playback goes on";
    EXPECT_EQ(view.latest().second, shownWhileHidden) << "nothing drawn while hidden";

    binding.setWindowVisibleForRendering(true);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (view.latest().second == shownWhileHidden && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_GT(view.latest().second, shownWhileHidden) << "the waiting picture is drawn at once";

    binding.closeMediaSession();
    const int beforeClear = view.latest().second;
    binding.clearVideoSurface();
    ASSERT_TRUE(loop.runUntil([&] { return view.latest().second > beforeClear; }, 20s));
    const PresentedImage black = view.latest().first;
    ASSERT_EQ(black.format, PresentedImage::Format::rgba8);
    ASSERT_GT(black.width, 0);
    int lit = 0;
    for (int y = 0; y < black.height; ++y)
        for (int x = 0; x < black.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * black.stride + static_cast<std::size_t>(x) * 4;
            lit += (*black.pixels)[at] + (*black.pixels)[at + 1] + (*black.pixels)[at + 2] > 0;
        }
    EXPECT_EQ(lit, 0);
    EXPECT_FALSE(binding.hasEverPresentedThisSession());
}

}  // namespace

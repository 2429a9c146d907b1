// Frame interpolation's mode control and status: the bypass rules as a
// table, the tooltip of each code, and, with fake components, what a mode
// request does to the mode, the status text and the delegate.
#include "CoreTestFixture.hpp"

#include "core/policies/InterpolationBypass.hpp"

#include <chrono>
#include <thread>

namespace coretest {
namespace {

using namespace std::chrono_literals;

// The rules have an order, so the rows that break several at once matter as much as the single
// ones: size (20) wins over dynamic HDR (3), that over interlacing (4), and that over the playback
// rate (5). An audio-only item or an unknown size gives 0 even when another input would object.
TEST(InterpolationBypass, TheFirstMatchingRuleGivesTheCode) {
    struct Case {
        const char* what;
        qx::InterpolationBypassInputs in;
        // Zero means that no rule applies and interpolation may run.
        std::int32_t code;
    };
    // Starts each row from 1920 x 1080 at 24 fps on 60 Hz, which expects code 0, so a non-zero
    // code can only come from what the row changes. The inputs are built afresh and returned by
    // value, so no row sees another's changes.
    auto with = [](auto change) {
        qx::InterpolationBypassInputs in;
        in.width = 1920;
        in.height = 1080;
        in.videoFps = 24.0;
        in.displayMaximumFps = 60.0;
        change(in);
        return in;
    };
    // The rate rows fit an output of twice the frame rate times the playback rate: 30 fps needs 60
    // and passes at 59.94, 30 fps at 0.5x needs 30, and 50 fps needs 100, so a 60 Hz screen gives
    // 6. At 1.25x, 60 fps expects 5 rather than 6, although 150 is above 120 too. For size, 4097 x
    // 1000 is refused with far fewer pixels than the accepted 4096 x 2160, so the long side has a
    // limit of its own.
    const Case cases[] = {
        {"24 fps on 60 Hz", with([](auto&) {}), 0},
        {"60 fps on 120 Hz at 1x", with([](auto& in) { in.videoFps = 60.0, in.displayMaximumFps = 120.0; }), 0},
        {"60 fps on 120 Hz at 1.25x",
         with([](auto& in) { in.videoFps = 60.0, in.displayMaximumFps = 120.0, in.playbackRate = 1.25; }), 5},
        {"50 fps on 60 Hz", with([](auto& in) { in.videoFps = 50.0; }), 6},
        {"30 fps on 59.94 Hz: within half a frame",
         with([](auto& in) { in.videoFps = 30.0, in.displayMaximumFps = 59.94; }), 0},
        {"30 fps at 0.5x on 30 Hz",
         with([](auto& in) { in.videoFps = 30.0, in.displayMaximumFps = 30.0, in.playbackRate = 0.5; }), 0},
        {"unknown frame rate", with([](auto& in) { in.videoFps = 0.0, in.displayMaximumFps = 24.0; }), 0},
        {"3840 x 2160", with([](auto& in) { in.width = 3840, in.height = 2160; }), 0},
        {"4096 x 2160", with([](auto& in) { in.width = 4096, in.height = 2160; }), 0},
        {"4096 x 2304", with([](auto& in) { in.width = 4096, in.height = 2304; }), 20},
        {"2160 x 4096 (portrait)", with([](auto& in) { in.width = 2160, in.height = 4096; }), 0},
        {"4097 x 1000", with([](auto& in) { in.width = 4097, in.height = 1000; }), 20},
        {"a decoded picture above the limit", with([](auto& in) { in.decodedResolutionLimited = true; }), 20},
        {"size unknown", with([](auto& in) { in.width = 0, in.height = 0, in.interlaced = true; }), 0},
        {"dynamic HDR before interlacing", with([](auto& in) { in.dynamicHDRUnsafe = true, in.interlaced = true; }), 3},
        {"interlaced before the rate", with([](auto& in) { in.interlaced = true, in.playbackRate = 2.0; }), 4},
        {"the size before everything else",
         with([](auto& in) { in.width = 7680, in.height = 4320, in.dynamicHDRUnsafe = true, in.playbackRate = 2.0; }),
         20},
        {"audio only", with([](auto& in) { in.audioOnly = true, in.decodedResolutionLimited = true; }), 0},
    };
    // A failed EXPECT lets the remaining rows run, and the label tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(qx::staticInterpolationBypassCode(c.in), c.code) << c.what;
}

// The tooltip and the content flag are checked side by side because neither follows from the
// other: 20 has a tooltip but is not a content code, while 21 has a tooltip and is one.
TEST(InterpolationBypass, EachCodeHasItsTooltipAndTheContentCodesAreTheVideos) {
    useTestHostBundle();  // texts show as their keys
    struct Case {
        std::int32_t code;
        const char* tooltip;  // empty: none
        // True where the code puts the reason on the video itself rather than on the engine, the
        // display, the playback rate or the size limit.
        bool content;
    };
    const Case cases[] = {
        {-1, "", false},
        {0, "", false},
        {1, "", false},
        {2, "chrome.memc.tooltip.unavailable", false},
        {3, "chrome.memc.tooltip.unsupportedVideo", true},
        {4, "chrome.memc.tooltip.unsupportedVideo", true},
        {5, "chrome.memc.tooltip.fastPlayback", false},
        {6, "chrome.memc.tooltip.displayRefresh", false},
        {7, "chrome.memc.tooltip.unsupportedVideo", true},
        {8, "chrome.memc.tooltip.unsupportedVideo", true},
        {9, "chrome.memc.tooltip.unknown", true},
        {14, "", false},
        {15, "chrome.memc.tooltip.unsupportedVideo", true},
        {17, "", false},
        {20, "chrome.memc.tooltip.resolutionLimit", false},
        {21, "chrome.memc.tooltip.memory", true},
        {22, "chrome.memc.tooltip.engineFailed", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx::interpolationUnavailableDescription(c.code), c.tooltip) << c.code;
        EXPECT_EQ(qx::interpolationContentBypassCode(c.code), c.content) << c.code;
    }
}

// Each test builds its own core over fakes. The components, view and delegate stay in the
// fixture's members, so a test can change the screen or read the counts while the core runs.
class InterpolationModeControlTest : public CoreTest {
protected:
    // Availability is set before the core is built, so the core never sees the fake in another
    // state. The core gets whatever delegate the fixture holds at this moment; a test that wants
    // fresh counts must replace it before calling.
    std::unique_ptr<QXPlayerCore> makeInterpolatingCore(bool available, FakeBehaviour behaviour = {}) {
        components = std::make_shared<FakeComponents>(behaviour);
        components->interpolationAvailable = available;
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, false, components);
        core->setDelegate(delegate);
        return core;
    }
};

// Compares the mode asked for with the mode that takes effect. A refused request leaves the mode
// at 0 and, when there is a reason, puts that reason in the status text.
TEST_F(InterpolationModeControlTest, ARequestFollowsTheVideosSizeAndTheEngine) {
    struct Case {
        const char* what;
        bool available;
        int width, height;
        int mode;
        int effective;
        const char* status;
        const char* tooltip;
    };
    // A missing engine shows only in the status and leaves the tooltip empty, while the size limit
    // fills both. An unknown size does not hold the request back: 0 x 0 is accepted like 3840 x
    // 2160.
    const Case cases[] = {
        {"3840 x 2160 on", true, 3840, 2160, 1, 1, "memc.status.waitingCompatibleFrames", ""},
        {"4096 x 2304 stays off", true, 4096, 2304, 1, 0, "memc.policy.resolutionLimit",
         "chrome.memc.tooltip.resolutionLimit"},
        {"no engine", false, 1920, 1080, 1, 0, "memc.policy.unavailable", ""},
        {"mode 2 is off", true, 1920, 1080, 2, 0, "memc.status.off", ""},
        {"size not known yet", true, 0, 0, 1, 1, "memc.status.waitingCompatibleFrames", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new delegate starts the row's count at zero. It has to come before the core is made,
        // which is when it is attached.
        delegate = std::make_shared<RecordingDelegate>();
        auto core = makeInterpolatingCore(c.available);
        auto& interpolation = qx::interpolationForTesting(*core);
        EXPECT_EQ(core->picture().frameInterpolationStatus(), "memc.status.off");
        // Gives the core its size and frame rate without opening a file. This comes before the
        // request because the request is judged against them.
        qx::setVideoFactsForTesting(*core, c.width, c.height, 24.0);
        // Read after the video facts are set, so only the mode request can account for a
        // difference.
        const std::uint64_t epoch = interpolation->policyEpoch();
        core->picture().setFrameInterpolationMode(c.mode);
        EXPECT_EQ(core->picture().frameInterpolationMode(), c.effective);
        // An accepted request starts exactly one new policy epoch; a refused one leaves the epoch
        // alone, so frames made under it stay valid.
        EXPECT_EQ(interpolation->policyEpoch(), epoch + (c.effective == 1 ? 1 : 0));
        EXPECT_EQ(core->picture().frameInterpolationStatus(), c.status);
        EXPECT_EQ(core->picture().frameInterpolationUnavailableDescription(), c.tooltip);
        EXPECT_FALSE(core->picture().frameInterpolationActive());
        EXPECT_EQ(core->picture().frameInterpolationCoverage(), 0.0);
        // A change, or a refusal with its reason, is told at once (on the main thread).
        const bool told = c.effective == 1 || c.status != std::string("memc.status.off");
        // Mode 2 is the silent row: the mode stays 0 and the status stays off, so there is nothing
        // to tell and the count is 0.
        EXPECT_EQ(delegate->interpolationChanges, told ? 1 : 0);
        // Asking again for what is in effect moves nothing on.
        core->picture().setFrameInterpolationMode(c.mode);
        EXPECT_EQ(interpolation->policyEpoch(), epoch + (c.effective == 1 ? 1 : 0));
        // The total after both requests: an accepted mode stays at 1 because the repeat changes
        // nothing, a refusal with a reason reaches 2 because it is told each time, and mode 2
        // stays at 0.
        EXPECT_EQ(delegate->interpolationChanges, told ? 2 - (c.effective == 1 ? 1 : 0) : 0);
    }
}

// The rate and the screen of an open file give their codes and texts.
TEST_F(InterpolationModeControlTest, TheDisplayAndThePlaybackRateBypassInterpolation) {
    FakeBehaviour behaviour;
    behaviour.videoDecoderMakesFrames = true;
    auto core = makeInterpolatingCore(true, behaviour);
    const auto clip = brimlo::testing::fixturePath("h264_aac.mp4");  // 320 x 240, 25 fps
    // 50 fps on a 120 Hz screen at 1x: nothing against it; at 1.25x the rate is.
    view->setScreenValues(QXScreenValues{120.0, 1.0, 1.0});
    ASSERT_TRUE(openAndSettle(*core, clip));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(core->picture().staticInterpolationBypassCode(), 0);
    EXPECT_FALSE(core->picture().frameInterpolationContentBypassed());
    // At 1.25x the doubled rate is 25 x 1.25 x 2 = 62.5, well under 120 Hz, so code 5 here comes
    // from the playback rate and not from the display.
    core->transport().setPlaybackRate(1.25);
    EXPECT_EQ(core->picture().staticInterpolationBypassCode(), 5);
    EXPECT_EQ(core->picture().frameInterpolationUnavailableDescription(), "chrome.memc.tooltip.fastPlayback");
    EXPECT_EQ(core->picture().frameInterpolationStatus(), "memc.policy.fastPlayback");
    // Any reason the core finds blocks the chip, as the generator's content codes do.
    EXPECT_TRUE(core->picture().frameInterpolationContentBypassed());
    // Back to 1x, so that the next code can only be the display's and not the rate's.
    core->transport().setPlaybackRate(1.0);

    // A 48 Hz screen cannot show 50 pictures a second.
    view->setScreenValues(QXScreenValues{48.0, 1.0, 1.0});
    // Opened again so that a whole session starts on the slower screen.
    ASSERT_TRUE(openAndSettle(*core, clip));
    EXPECT_EQ(core->picture().staticInterpolationBypassCode(), 6);
    EXPECT_EQ(core->picture().frameInterpolationUnavailableDescription(), "chrome.memc.tooltip.displayRefresh");
    // The cadence text carries both rates (the key stands for the text here).
    EXPECT_EQ(core->picture().frameInterpolationStatus(), qx::displayCadenceStatusText(48.0, 50.0));
    core->stop();
}

// A decoded picture larger than the stream said turns interpolation's size
// rule on, and the window hears of it; the next open starts without it.
TEST_F(InterpolationModeControlTest, ADecodedPictureAboveTheLimitKeepsInterpolationOff) {
    FakeBehaviour behaviour;
    behaviour.videoDecoderMakesFrames = true;
    // The clip declares 320 x 240, which passes the size rule, so only these decoded pictures can
    // trigger it. 4096 x 2304 is the size the rule table expects to be refused.
    behaviour.videoFrameWidth = 4096;
    behaviour.videoFrameHeight = 2304;
    auto core = makeInterpolatingCore(true, behaviour);
    auto& interpolation = qx::interpolationForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    // Pictures are decoded after the open has settled, so the flag has to be waited for. The rest
    // of the test depends on it, hence the ASSERT.
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->decodedResolutionLimited(); }, 20s));
    // The flag and the delegate's call are separate events; the main loop has to run for the
    // second to arrive.
    EXPECT_TRUE(loop.runUntil([&] { return delegate->interpolationChanges > 0; }, 20s));
    EXPECT_EQ(delegate->interpolationChangesOffMain, 0);
    EXPECT_EQ(core->picture().staticInterpolationBypassCode(), 20);
    core->picture().setFrameInterpolationMode(1);
    EXPECT_EQ(core->picture().frameInterpolationMode(), 0);
    EXPECT_EQ(core->picture().frameInterpolationStatus(), "memc.policy.resolutionLimit");
    core->stop();
    // Opened directly instead of through openAndSettle, so the flag is read as soon as the call
    // returns. The fake decoder still makes 4096 x 2304 pictures, and waiting first could let the
    // new session set the flag again.
    core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()), 0, nullptr);
    EXPECT_FALSE(interpolation->decodedResolutionLimited());
    ASSERT_TRUE(settle(*core));
    core->stop();
}

// The generator's status, reported from its own threads, is what the window
// reads, and the window hears of it on the main thread.
TEST_F(InterpolationModeControlTest, TheGeneratorsStatusReachesTheWindow) {
    auto core = makeInterpolatingCore(true);
    auto& interpolation = qx::interpolationForTesting(*core);
    qx::setVideoFactsForTesting(*core, 1920, 1080, 24.0);
    core->picture().setFrameInterpolationMode(1);
    // Turning the mode on has already told the delegate once, so the wait below must look for a
    // count above this one.
    const int before = delegate->interpolationChanges;
    // Reports from a thread other than the main one. The thread is joined before the loop runs, so
    // the report is complete by the time the delegate is waited for.
    std::thread worker([&] { interpolation->setWorkerStatus("smoothing 40%", true, 0); });
    worker.join();
    EXPECT_TRUE(loop.runUntil([&] { return delegate->interpolationChanges > before; }, 20s));
    EXPECT_EQ(delegate->interpolationChangesOffMain, 0);
    EXPECT_TRUE(core->picture().frameInterpolationActive());
    EXPECT_EQ(core->picture().frameInterpolationStatus(), "smoothing 40%");
    // A content code from the generator: bypassed for the video's sake, with its tooltip.
    interpolation->setWorkerStatus("", false, 8);
    EXPECT_TRUE(core->picture().frameInterpolationContentBypassed());
    EXPECT_EQ(core->picture().frameInterpolationUnavailableDescription(), "chrome.memc.tooltip.unsupportedVideo");
    // An empty text leaves the previous one in place, even though the active flag and the code
    // have changed.
    EXPECT_EQ(core->picture().frameInterpolationStatus(), "smoothing 40%");
    // The same status again says nothing new.
    const int settled = delegate->interpolationChanges;
    interpolation->setWorkerStatus("", false, 8);
    EXPECT_EQ(delegate->interpolationChanges, settled);
    // Off: the generator's state is forgotten.
    core->picture().setFrameInterpolationMode(0);
    // Turning the mode off clears code 8 as well as the text, so an old content bypass does not
    // outlive the generator's run.
    EXPECT_FALSE(core->picture().frameInterpolationActive());
    EXPECT_FALSE(core->picture().frameInterpolationContentBypassed());
    EXPECT_EQ(core->picture().frameInterpolationStatus(), "memc.status.off");
}

}  // namespace
}  // namespace coretest

// The core running a schedule of scripted hooks on a real clip: timed actions
// reach the core at their time, and a second install of the stepped seek
// driver replaces the first, whose timer does nothing more.
#include "CoreTestFixture.hpp"

#include "RealDecodingComponents.hpp"
#include "core/policies/AutomationSchedule.hpp"
#include "core/session/PlayerCoreAccess.hpp"
#include "platform/DispatchTimer.hpp"

namespace coretest {
namespace {

using std::chrono::milliseconds;

class AutomationHooksTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> openRealCore(const char* fixture) {
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(delegate);
        if (!openAndSettle(*core, brimlo::testing::fixturePath(fixture))) return nullptr;
        return core;
    }
};

TEST_F(AutomationHooksTest, ASecondInstallReplacesTheSteppedSeekDriver) {
    auto core = openRealCore("h264_aac_30s.mp4");
    ASSERT_TRUE(core);
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& signals = qx::sharedSignalsForTesting(*core);
    qx::AutomationSchedule driver;
    driver.uiSeekDriver = true;
    qx::runAutomationScheduleForTesting(*core, driver);
    const auto first = qx::automationSeekDriverForTesting(*core);
    ASSERT_TRUE(first);
    qx::runAutomationScheduleForTesting(*core, driver);
    const auto second = qx::automationSeekDriverForTesting(*core);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isCancelled());

    const std::int64_t seeksBefore = signals.seekGeneration.load();
    ASSERT_TRUE(loop.runUntil([&] { return !qx::automationSeekDriverForTesting(*core); }, std::chrono::seconds(30)));
    EXPECT_TRUE(second->isCancelled());
    EXPECT_EQ(signals.seekGeneration.load() - seeksBefore, 8) << "eight steps, all from the second driver";
    // Paused at the second step and resumed at the end (the last steps reach
    // the end of the clip, which may have ended playback since).
    EXPECT_NE(core->state(), S::QXPlayerStatePaused);
    core->stop();
}

TEST_F(AutomationHooksTest, TimedActionsRunAtTheirTimeAndImmediateOnesDuringTheInstall) {
    auto core = openRealCore("h264_aac_30s.mp4");
    ASSERT_TRUE(core);
    auto& signals = qx::sharedSignalsForTesting(*core);
    qx::AutomationSchedule s;
    qx::AutomationAction rate;
    rate.kind = qx::AutomationActionKind::AutoRate;
    rate.immediate = true;
    rate.value = 2.0;
    s.actions.push_back(rate);
    qx::AutomationAction seek;
    seek.kind = qx::AutomationActionKind::BenchSeek;
    seek.at = milliseconds(300);
    seek.value = 20.0;
    s.actions.push_back(seek);
    qx::AutomationAction pause;
    pause.kind = qx::AutomationActionKind::StepSimPause;
    pause.at = milliseconds(400);
    s.actions.push_back(pause);

    const std::int64_t seeksBefore = signals.seekGeneration.load();
    qx::runAutomationScheduleForTesting(*core, s);
    EXPECT_DOUBLE_EQ(core->transport().playbackRate(), 2.0) << "at once";
    EXPECT_EQ(signals.seekGeneration.load(), seeksBefore) << "the seek waits for its time";
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStatePaused; }, std::chrono::seconds(10)));
    EXPECT_EQ(signals.seekGeneration.load(), seeksBefore + 1);
    EXPECT_GE(core->position(), 20.0 - 0.05);
    core->stop();
}

}  // namespace
}  // namespace coretest

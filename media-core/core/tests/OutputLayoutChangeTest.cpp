// A default-device change that leaves another output layout pending: the core
// has the output reconfigured and, while a session plays sound, seeks the
// current position precisely so that the ring refills in the new layout.
#include "SeekTestSupport.hpp"

#include <functional>

namespace coretest {
namespace {

// The fake output with a layout change the test makes pending.
class LayoutChangingOutput : public RecordingAudioOutput {
public:
    using RecordingAudioOutput::RecordingAudioOutput;
    bool outputLayoutChangePending() const override { return pending.load(); }
    void applyPendingOutputLayout() override {
        ++applied;
        pending.store(false);
    }
    void setOutputLayoutChangeHandler(std::function<void()> h) override { handler = std::move(h); }

    // What the output does on the main thread when the device changed.
    void deviceChanged() {
        pending.store(true);
        if (handler) handler();
        else applyPendingOutputLayout();
    }

    std::atomic<bool> pending{false};
    std::atomic<int> applied{0};
    std::function<void()> handler;
};

class LayoutChangingComponents : public FakeComponents {
public:
    using FakeComponents::FakeComponents;
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override {
        output = std::make_shared<LayoutChangingOutput>(FakeComponents::makeAudioOutput());
        return output;
    }
    std::shared_ptr<LayoutChangingOutput> output;
};

class OutputLayoutChange : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeCore() {
        layoutComponents = std::make_shared<LayoutChangingComponents>(FakeBehaviour{});
        components = layoutComponents;
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, layoutComponents);
        core->setDelegate(delegate);
        return core;
    }
    std::shared_ptr<LayoutChangingComponents> layoutComponents;
};

TEST_F(OutputLayoutChange, APlayingOrPausedSessionIsSoughtPreciselyWhereItStands) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto output = layoutComponents->output;
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->handler) << "the core installs its handler on the output";
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);

    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        if (paused) core->transport().pause();
        const auto generation = signals.seekGeneration.load();
        const int resets = output->resets.load();
        const int applied = output->applied.load();
        const double position = core->position();
        output->deviceChanged();
        EXPECT_EQ(output->applied.load(), applied + 1);
        EXPECT_FALSE(output->outputLayoutChangePending());
        EXPECT_EQ(signals.seekGeneration.load(), generation + 1);
        EXPECT_GT(output->resets.load(), resets);
        EXPECT_GE(videoPipeline.seekDisplayTargetUs(), 0);  // precise
        EXPECT_NEAR(core->position(), position, 0.1);
    }
    core->stop();
}

TEST_F(OutputLayoutChange, WithoutASessionOrAPendingLayoutNothingIsSought) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    auto output = layoutComponents->output;
    ASSERT_TRUE(output && output->handler);
    auto& signals = qx::sharedSignalsForTesting(*core);

    // A call with nothing pending (a repeated notice) changes nothing.
    auto generation = signals.seekGeneration.load();
    output->handler();
    EXPECT_EQ(output->applied.load(), 0);
    EXPECT_EQ(signals.seekGeneration.load(), generation);

    // Idle: the layout is applied, nothing is sought.
    core->stop();
    generation = signals.seekGeneration.load();
    output->deviceChanged();
    EXPECT_EQ(output->applied.load(), 1);
    EXPECT_EQ(signals.seekGeneration.load(), generation);
}

}  // namespace
}  // namespace coretest

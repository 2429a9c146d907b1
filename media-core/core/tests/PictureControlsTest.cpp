// The picture and display controls of the core with fake components: the
// values reach the renderer, and the picture on screen shows them at once
// while paused, at the next tick while playing. The decoder gives no pictures
// (the pipeline runs to its end and goes quiet); the test queues its own and
// fires the manual display link on a frozen uptime clock.
#include "CoreTestFixture.hpp"

#include "platform/PixelFormat.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace coretest {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> gNowUs{0};

QXScreenValues screenOf(double fps, double edr) { return QXScreenValues{fps, edr, edr}; }

class PictureControlsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        gNowUs.store(1'000'000'000);
    }
    void TearDown() override {
        core.reset();
        CoreTest::TearDown();
    }

    // Opens the clip on a screen and waits until the pipeline has nothing left to do.
    void start(QXScreenValues screen = screenOf(60.0, 1.0)) {
        FakeBehaviour behaviour;
        behaviour.hasAudioOutput = false;  // the wall clock rules
        components = std::make_shared<FakeComponents>(behaviour);
        view = std::make_shared<QXHeadlessHostView>();
        view->setScreenValues(screen);
        core = qx::makePlayerCoreForTesting(view, true, components);
        qx::playbackForTesting(*core).setUptimeSourceForTesting([] { return gNowUs.load(); });
        core->setDelegate(delegate);
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        auto& demuxPump = qx::demuxPumpForTesting(*core);
        auto& signals = qx::sharedSignalsForTesting(*core);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        ASSERT_TRUE(loop.runUntil(
            [&] {
                return demuxPump.atEof() && signals.decode.eofDrainedGen.load() == 0 &&
                       videoPipeline.packets().size() == 0;
            },
            20s));
        link = view->lastDisplayLink();
        ASSERT_TRUE(link);
    }

    // Puts one picture on screen through a tick; returns it.
    const void* showPicture() {
        qx::DecodedFrame f;
        platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                      &f.buffer);
        const void* picture = f.buffer.get();
        EXPECT_TRUE(qx::videoPipelineForTesting(*core).frames().push(f));
        tick();
        EXPECT_EQ(presented(), 1);
        EXPECT_EQ(qx::lastPresentedFrameForTesting(*core).buffer.get(), picture);
        return picture;
    }

    void tick() { link->fire(gNowUs.load() + 16'667); }
    int presented() const { return components->counters->presentedFrames.load(); }
    const void* lastRendered() const { return components->counters->lastRendered.load(); }

    std::unique_ptr<QXPlayerCore> core;
    std::shared_ptr<platform::ManualDisplayLink> link;
};

struct Setter {
    const char* name;
    std::function<void(QXPlayerCore&)> apply;
};

const Setter kSetters[] = {
    {"aspect mode", [](QXPlayerCore& c) { c.picture().setAspectMode(4); }},
    {"forced aspect", [](QXPlayerCore& c) { c.picture().setForcedAspect(2.35); }},
    {"crop aspect", [](QXPlayerCore& c) { c.picture().setCropAspect(1.85); }},
    {"rotation", [](QXPlayerCore& c) { c.picture().setRotation(90); }},
    {"mirror", [](QXPlayerCore& c) { c.picture().setMirror(2); }},
    {"brightness", [](QXPlayerCore& c) { c.picture().setBrightness(0.25); }},
    {"contrast", [](QXPlayerCore& c) { c.picture().setContrast(1.5); }},
    {"saturation", [](QXPlayerCore& c) { c.picture().setSaturation(0.0); }},
    {"gamma", [](QXPlayerCore& c) { c.picture().setGamma(2.2); }},
};

TEST_F(PictureControlsTest, APictureChangeIsDrawnAtTheNextTickWhilePlayingAndAtOnceWhilePaused) {
    start();
    const void* shown = showPicture();
    auto& counters = *components->counters;
    for (const Setter& s : kSetters) {
        const int sets = counters.pictureSets.load(), before = presented();
        s.apply(*core);
        EXPECT_EQ(counters.pictureSets.load(), sets + 1) << s.name;
        EXPECT_EQ(presented(), before) << s.name << ": drawn by the tick, not by the call";
        tick();  // no picture due: the one on screen again
        EXPECT_EQ(presented(), before + 1) << s.name;
        EXPECT_EQ(lastRendered(), shown) << s.name;
        tick();
        EXPECT_EQ(presented(), before + 1) << s.name << ": drawn once";
    }
    core->transport().pause();
    ASSERT_EQ(core->state(), S::QXPlayerStatePaused);
    for (const Setter& s : kSetters) {
        const int before = presented();
        s.apply(*core);
        EXPECT_EQ(presented(), before + 1) << s.name << ": the paused picture is drawn at once";
        EXPECT_EQ(lastRendered(), shown) << s.name;
    }
    EXPECT_EQ(counters.lastAspectMode.load(), 4);
    EXPECT_EQ(counters.lastRotation.load(), 90);
    EXPECT_EQ(counters.lastMirror.load(), 2);
    EXPECT_FLOAT_EQ(counters.lastPictureValue.load(), 2.2f);
}

// A value that is not finite (or that no float holds) never reaches the
// renderer's shaders: nothing changes and nothing is drawn.
TEST_F(PictureControlsTest, AValueThatIsNotAFiniteFloatChangesNothing) {
    start();
    showPicture();
    core->transport().pause();
    const std::function<void(QXPlayerCore&, double)> setters[] = {
        [](QXPlayerCore& c, double v) { c.picture().setForcedAspect(v); },
        [](QXPlayerCore& c, double v) { c.picture().setCropAspect(v); },
        [](QXPlayerCore& c, double v) { c.picture().setBrightness(v); },
        [](QXPlayerCore& c, double v) { c.picture().setContrast(v); },
        [](QXPlayerCore& c, double v) { c.picture().setSaturation(v); },
        [](QXPlayerCore& c, double v) { c.picture().setGamma(v); },
    };
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e300, -1e39};
    auto& counters = *components->counters;
    const int sets = counters.pictureSets.load(), before = presented();
    for (const auto& set : setters)
        for (const double v : values) set(*core, v);
    EXPECT_EQ(counters.pictureSets.load(), sets);
    EXPECT_EQ(counters.nonFinitePictureValues.load(), 0);
    EXPECT_EQ(presented(), before);
    // The largest float still passes.
    core->picture().setBrightness(static_cast<double>(std::numeric_limits<float>::max()));
    EXPECT_EQ(counters.pictureSets.load(), sets + 1);
    EXPECT_EQ(counters.lastPictureValue.load(), std::numeric_limits<float>::max());
}

TEST_F(PictureControlsTest, TheXdrSwitchRedrawsOnlyWhenItChangesAndEveryOpenTurnsItOff) {
    start(screenOf(60.0, 2.0));
    core->picture().displayScreenChanged();
    ASSERT_TRUE(core->picture().xdrAvailable());
    const void* shown = showPicture();
    auto& counters = *components->counters;
    core->transport().pause();
    const int paused = presented();

    core->picture().setXdrEnabled(false);  // already off
    EXPECT_EQ(counters.boostSwitches.load(), 0);
    EXPECT_EQ(presented(), paused);
    core->picture().setXdrEnabled(true);
    EXPECT_TRUE(core->picture().xdrEnabled());
    EXPECT_EQ(counters.boostSwitches.load(), 1);
    EXPECT_EQ(presented(), paused + 1) << "the paused picture in the new output mode at once";
    EXPECT_EQ(lastRendered(), shown);
    core->picture().setXdrEnabled(true);
    EXPECT_EQ(counters.boostSwitches.load(), 1);
    EXPECT_EQ(presented(), paused + 1);

    core->transport().play();
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    tick();  // whatever resuming draws
    const int playing = presented();
    tick();
    ASSERT_EQ(presented(), playing) << "nothing due, nothing drawn";
    core->picture().setXdrEnabled(false);
    EXPECT_FALSE(core->picture().xdrEnabled());
    EXPECT_EQ(presented(), playing);
    tick();
    EXPECT_EQ(presented(), playing + 1);
    EXPECT_EQ(lastRendered(), shown);

    core->picture().setXdrEnabled(true);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    EXPECT_FALSE(core->picture().xdrEnabled()) << "an open switches SDR boost off";
}

// The switch is offered for SDR video on a screen with extended range only.
TEST_F(PictureControlsTest, XdrIsAvailableForSdrVideoOnAScreenWithExtendedRange) {
    struct Case {
        const char* fixture;  // null: nothing open
        double edr;
        bool available;
    };
    const Case cases[] = {
        {"h264_aac.mp4", 2.0, true}, {"h264_aac.mp4", 1.0, false}, {"thumb_pq.mp4", 2.0, false},
        {"flac.flac", 2.0, false},   {nullptr, 2.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture ? c.fixture : "nothing open") + " at " + std::to_string(c.edr));
        auto core = makeCore();
        view->setScreenValues(screenOf(60.0, c.edr));
        const int notices = delegate->xdrAvailabilityChanges;
        core->picture().displayScreenChanged();
        EXPECT_EQ(delegate->xdrAvailabilityChanges, notices + 1);
        EXPECT_EQ(core->picture().displayEDRCapable(), c.edr > 1.0);
        EXPECT_DOUBLE_EQ(core->picture().displayEDRHeadroom(), c.edr);
        if (c.fixture) {
            ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(c.fixture)));
            ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        }
        EXPECT_EQ(core->picture().xdrAvailable(), c.available);
        core->stop();
        EXPECT_FALSE(core->picture().xdrAvailable()) << "idle";
    }
}

// A window moving from a 120 Hz screen to one at 60 Hz: the display link asks
// for 60 and the interpolation policy starts again once; the delegate hears
// of the interpolation indicator and the XDR switch; the picture on screen is
// drawn in the new output mode at the next tick while playing, at once while paused.
TEST_F(PictureControlsTest, AScreenChangeFollowsTheNewScreenAndRedrawsThePicture) {
    start(screenOf(120.0, 1.0));
    ASSERT_DOUBLE_EQ(link->rate(), 120.0);
    const void* shown = showPicture();
    auto& counters = *components->counters;
    const std::uint64_t epoch = qx::interpolationForTesting(*core)->policyEpoch();
    const int xdrNotices = delegate->xdrAvailabilityChanges, indicatorNotices = delegate->interpolationChanges;

    view->setScreenValues(screenOf(60.0, 3.0));
    core->picture().displayScreenChanged();
    EXPECT_DOUBLE_EQ(link->rate(), 60.0);
    EXPECT_DOUBLE_EQ(core->picture().displayMaximumFps(), 60.0);
    EXPECT_EQ(qx::interpolationForTesting(*core)->policyEpoch(), epoch + 1);
    EXPECT_TRUE(core->picture().displayEDRCapable());
    EXPECT_EQ(delegate->xdrAvailabilityChanges, xdrNotices + 1);
    EXPECT_EQ(delegate->interpolationChanges, indicatorNotices + 1);
    EXPECT_EQ(presented(), 1);
    tick();
    EXPECT_EQ(presented(), 2);
    EXPECT_EQ(lastRendered(), shown);

    core->transport().pause();
    const int paused = presented();
    core->picture().displayScreenChanged();  // the same screen: the policy stays
    EXPECT_EQ(qx::interpolationForTesting(*core)->policyEpoch(), epoch + 1);
    EXPECT_EQ(presented(), paused + 1);
    EXPECT_EQ(lastRendered(), shown);

    // Without a screen there is nothing to follow.
    const int updates = counters.edrUpdates.load();
    view->setScreenValues(std::nullopt);
    core->picture().displayScreenChanged();
    EXPECT_EQ(counters.edrUpdates.load(), updates);
    EXPECT_EQ(presented(), paused + 1);
    EXPECT_EQ(delegate->xdrAvailabilityChanges, xdrNotices + 2);
}

}  // namespace
}  // namespace coretest

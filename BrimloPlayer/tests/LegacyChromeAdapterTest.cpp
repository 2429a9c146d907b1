// The classic bar's adapter: which parts of a presentation it re-renders.
#include "player/LegacyChromeAdapter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records each handler call as a short text, so a test can compare both which handlers ran and in
// what order. The handlers capture this, so a Rig must stay where it was constructed.
struct Rig {
    Rig() {
        LegacyChromeAdapter::Handlers h;
        h.renderPlaying = [this](bool playing) { calls.push_back(playing ? "playing" : "not playing"); };
        h.renderTimeline = [this](double position, double duration, double rate) {
            // Times are cut to whole numbers and the rate to its first three characters, so
            // 1.000000 is logged as "1.0".
            calls.push_back("timeline " + std::to_string(int(position)) + "/" + std::to_string(int(duration)) + " x" +
                            std::to_string(rate).substr(0, 3));
        };
        h.renderVolume = [this](double percent, bool muted, VolumeBoostPresentation boost) {
            calls.push_back("volume " + std::to_string(int(percent)) + (muted ? " muted" : "") +
                            (boost == VolumeBoostPresentation::unlocked ? " boost" : ""));
        };
        h.show = [this] { calls.push_back("show"); };
        h.hide = [this] { calls.push_back("hide"); };
        h.layout = [this](const ChromeBounds&) { calls.push_back("layout"); };
        // The adapter takes its handlers at construction, so the optional stays empty until they
        // have all been set.
        adapter.emplace(std::move(h));
    }
    // Empties the log as it returns it, so each expectation covers only the calls made since the
    // previous one.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    std::vector<std::string> calls;
    std::optional<LegacyChromeAdapter> adapter;
};

}  // namespace

TEST(LegacyChromeAdapter, TheFirstRenderSetsEveryPartAndLaterOnesOnlyWhatChanged) {
    Rig rig;
    ChromePresentation p = ChromePresentation::initial();
    EXPECT_FALSE(rig.adapter->lastRenderedModel());
    rig.adapter->render(p);
    // With nothing rendered before, all three parts are sent even though they hold initial values.
    // An empty lifecycle counts as not playing.
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"not playing", "timeline 0/0 x1.0", "volume 100"}));
    EXPECT_EQ(rig.adapter->lastRenderedModel(), p);

    rig.adapter->render(p);
    EXPECT_TRUE(rig.take().empty()) << "the same presentation changes nothing";

    p.position = 12;
    p.duration = 60;
    rig.adapter->render(p);
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"timeline 12/60 x1.0"})) << "a position update";

    p.isMuted = true;
    rig.adapter->render(p);
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"volume 100 muted"}));

    // Four fields change but only three handlers run: percent and boost share the volume call, the
    // rate goes out with the timeline, and the lifecycle decides the playing flag. The time 12/60
    // is sent again because the call carries the whole timeline.
    p.volumeBoost = VolumeBoostPresentation::unlocked;
    p.volumePercent = 250;
    p.playbackRate = 2;
    p.lifecycle = PlayerPresentationLifecycle::playing;
    rig.adapter->render(p);
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"playing", "timeline 12/60 x2.0", "volume 250 muted boost"}));

    // Only the change from playing to paused reaches a handler. The HDR text has none, so it adds
    // no call.
    p.lifecycle = PlayerPresentationLifecycle::paused;
    p.hdrDescription = "HDR10";
    rig.adapter->render(p);
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"not playing"})) << "what the classic bar does not show is ignored";
}

TEST(LegacyChromeAdapter, ShowHideAndLayoutGoToTheirHandlersAndCancellingDoesNothing) {
    Rig rig;
    rig.adapter->show();
    rig.adapter->hide();
    rig.adapter->layout({0, 0, 640, 360});
    // Adds no entry to the log, which is why three calls are expected after four requests.
    rig.adapter->cancelInteractions();
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"show", "hide", "layout"}));
}

/*
 * Exercises the reduction from player events to what the control bar shows, then the step that
 * stores and renders the result. Expected values are built by copying a snapshot field by field or
 * by editing the initial presentation, and events are folded through reduce() one at a time, so
 * the outcome of a sequence depends on the lifecycle that earlier events left behind. The last
 * tests cover applying events with and without a presenter, and the mapping of engine state
 * numbers to lifecycles.
 */
#include "doubles/FakeChromePresenter.hpp"
#include "doubles/PresentationPrinting.hpp"
#include "player/ChromePresentation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace ev = presentation_event;
using L = PlayerPresentationLifecycle;

namespace {

// The values differ from noMedia(), so a case that should drop or keep motion cannot pass by
// accident.
MotionPresentation motionWithVideo() {
    MotionPresentation m;
    m.visualState = MotionPresentation::VisualState::on;
    m.hasMedia = true;
    m.isAvailable = true;
    m.isActive = true;
    m.status = "interpolating";
    m.requested = true;
    m.outputFPS = 48;
    m.sourceFPS = 24;
    m.coverage = 0.95;
    return m;
}

XDRPresentation xdrWithVideo() { return {true, true, true, true, 2.5}; }

// What the core reports mid-playback of an SDR video.
PlayerPresentationSnapshot snapshot() {
    // Rate, volume, mute and the HDR texts are set away from their initial values, so a field that
    // reduce() forgets to copy makes the comparison fail.
    PlayerPresentationSnapshot s;
    s.position = 42;
    s.duration = 100;
    s.playbackRate = 1.5;
    s.volumePercent = 80;
    s.isMuted = true;
    s.volumeBoost = VolumeBoostPresentation::prompted;
    s.hdrDescription = "SDR";
    s.hdrDetail = "BT.709";
    s.motion = motionWithVideo();
    s.xdr = xdrWithVideo();
    return s;
}

// Copies the snapshot without calling reduce(), which keeps the expected value independent of the
// code under test. It fits playing, paused and ended as it stands; opening and idle show less, so
// their cases clear the time and HDR fields afterwards. A new snapshot field that the bar shows
// has to be added here too.
ChromePresentation presentationOf(L lifecycle, const PlayerPresentationSnapshot& s) {
    ChromePresentation p;
    p.lifecycle = lifecycle;
    p.position = s.position;
    p.duration = s.duration;
    p.playbackRate = s.playbackRate;
    p.volumePercent = s.volumePercent;
    p.isMuted = s.isMuted;
    p.volumeBoost = s.volumeBoost;
    p.hdrDescription = s.hdrDescription;
    p.hdrDetail = s.hdrDetail;
    p.motion = s.motion;
    p.xdr = s.xdr;
    return p;
}

// A left fold: each event sees the presentation produced by the one before it, and an empty list
// returns p unchanged.
ChromePresentation reduceAll(ChromePresentation p, const std::vector<PlayerPresentationEvent>& events) {
    for (const auto& e : events) p = ChromePresentation::reduce(p, e);
    return p;
}

// Works on its own copy, so a shared base such as playing or opening can be reused by several
// cases, each stating only its differences.
ChromePresentation with(ChromePresentation p, const std::function<void(ChromePresentation&)>& change) {
    change(p);
    return p;
}

// The name is reported when the case fails, since all cases run inside one test.
struct ReduceCase {
    const char* name;
    std::vector<PlayerPresentationEvent> events;  // applied to ChromePresentation::initial()
    ChromePresentation expected;
};

}  // namespace

TEST(ChromePresentation, InitialShowsNoSession) {
    const ChromePresentation p = ChromePresentation::initial();
    EXPECT_EQ(p.lifecycle, L::empty);
    EXPECT_EQ(p.playbackRate, 1.0);
    EXPECT_EQ(p.volumePercent, 100);
    EXPECT_EQ(p.motion, MotionPresentation::noMedia());
    EXPECT_EQ(p.motion.status, "chrome.memc.status.noMedia");
    EXPECT_EQ(p.xdr, XDRPresentation::none());
    EXPECT_FALSE(p.hdrDescription.has_value());
}

TEST(ChromePresentation, ReducesEventSequences) {
    const auto s = snapshot();
    const auto playing = presentationOf(L::playing, s);

    // Opening keeps audio, rate, motion and XDR of the snapshot but shows no time and no HDR.
    auto opening = with(presentationOf(L::opening, s), [](ChromePresentation& p) {
        p.position = 0;
        p.duration = 0;
        p.hdrDescription.reset();
        p.hdrDetail.reset();
    });
    // Failed keeps only audio and rate.
    auto failed = with(ChromePresentation::initial(), [&](ChromePresentation& p) {
        // Built from the initial presentation rather than from playing, so position, duration,
        // HDR, motion and XDR must all be back at their initial values after a failure.
        p.lifecycle = L::failed;
        p.playbackRate = s.playbackRate;
        p.volumePercent = s.volumePercent;
        p.isMuted = s.isMuted;
        p.volumeBoost = s.volumeBoost;
    });
    // Goes above 100 % so that closing has something to undo: volume 350 returns to 100 and the
    // unlocked boost to its initial value, while rate 2.0 and the mute inherited from the snapshot
    // survive.
    auto boosted = s;
    boosted.volumePercent = 350;
    boosted.volumeBoost = VolumeBoostPresentation::unlocked;
    boosted.playbackRate = 2.0;

    // Each sequence starts from the initial, empty presentation. Cases about ignored events
    // therefore first bring the lifecycle to the state that must reject them, and expect exactly
    // what was there before the last event.
    const std::vector<ReduceCase> cases = {
        {"playing takes every field of the snapshot", {ev::StateChanged{L::playing, s}}, playing},
        {"paused and ended likewise", {ev::StateChanged{L::paused, s}, ev::StateChanged{L::ended, s}},
         presentationOf(L::ended, s)},
        {"opening shows no position, duration or HDR", {ev::StateChanged{L::opening, s}}, opening},
        {"idle like opening", {ev::StateChanged{L::idle, s}},
         with(opening, [](ChromePresentation& p) { p.lifecycle = L::idle; })},
        {"terminal failure resets the media", {ev::StateChanged{L::playing, s}, ev::TerminalFailure{s}}, failed},
        {"empty resets the media", {ev::StateChanged{L::playing, s}, ev::StateChanged{L::empty, s}},
         with(failed, [](ChromePresentation& p) { p.lifecycle = L::empty; })},
        {"timeline while playing", {ev::StateChanged{L::playing, s}, ev::TimelineChanged{50, 120, 0.5}},
         with(playing, [](ChromePresentation& p) {
             // The event carries its own rate, so 1.5 from the snapshot becomes 0.5 along with the
             // new time; volume, HDR, motion and XDR stay as they were.
             p.position = 50;
             p.duration = 120;
             p.playbackRate = 0.5;
         })},
        {"timeline while opening", {ev::StateChanged{L::opening, s}, ev::TimelineChanged{1, 2, 1}},
         with(opening, [](ChromePresentation& p) {
             // A timeline event is accepted while opening, unlike an HDR change: the zeros shown
             // at first give way to 1 of 2 seconds.
             p.position = 1;
             p.duration = 2;
             p.playbackRate = 1;
         })},
        {"timeline after the session closed is ignored",
         {ev::StateChanged{L::playing, s}, ev::SessionClosed{}, ev::TimelineChanged{50, 120, 3}},
         reduceAll(ChromePresentation::initial(), {ev::StateChanged{L::playing, s}, ev::SessionClosed{}})},
        {"timeline after a terminal failure is ignored",
         {ev::StateChanged{L::playing, s}, ev::TerminalFailure{s}, ev::TimelineChanged{50, 120, 3}}, failed},
        {"closing after a boost to 350 % comes back to 100 %, unboosted, keeping mute and rate",
         {ev::StateChanged{L::playing, boosted}, ev::SessionClosed{}},
         with(ChromePresentation::initial(), [](ChromePresentation& p) {
             p.playbackRate = 2.0;
             p.isMuted = true;
         })},
        {"closing below 100 % keeps the volume",
         {ev::VolumeChanged{60, false, VolumeBoostPresentation::prompted}, ev::SessionClosed{}},
         with(ChromePresentation::initial(), [](ChromePresentation& p) { p.volumePercent = 60; })},
        {"HDR while opening is ignored",
         {ev::StateChanged{L::opening, s}, ev::HdrChanged{"HDR10", "PQ"}}, opening},
        {"HDR arrives with the first prepared state",
         {ev::StateChanged{L::opening, s}, ev::HdrChanged{"HDR10", "PQ"}, ev::StateChanged{L::playing, s}}, playing},
        {"HDR after preparation replaces both texts",
         {ev::StateChanged{L::paused, s}, ev::HdrChanged{"HDR10", std::nullopt}},
         with(presentationOf(L::paused, s), [](ChromePresentation& p) {
             // A missing detail clears the old one. Keeping "BT.709" would pair it with "HDR10", a
             // mix the event never described.
             p.hdrDescription = "HDR10";
             p.hdrDetail.reset();
         })},
        {"rate and volume apply without a session",
         {ev::PlaybackRateChanged{3}, ev::VolumeChanged{250, true, VolumeBoostPresentation::unlocked}},
         with(ChromePresentation::initial(), [](ChromePresentation& p) {
             // The lifecycle stays empty here, so these two events must not be guarded by the
             // session check that stops timeline, motion and XDR events.
             p.playbackRate = 3;
             p.volumePercent = 250;
             p.isMuted = true;
             p.volumeBoost = VolumeBoostPresentation::unlocked;
         })},
        {"motion and XDR without a session are ignored",
         {ev::MotionChanged{motionWithVideo()}, ev::XdrChanged{xdrWithVideo()}}, ChromePresentation::initial()},
        {"motion and XDR while opening apply",
         {ev::StateChanged{L::opening, PlayerPresentationSnapshot{}}, ev::MotionChanged{motionWithVideo()},
          ev::XdrChanged{xdrWithVideo()}},
         with(ChromePresentation::initial(), [](ChromePresentation& p) {
             // The opening event carries a default snapshot, so the motion and XDR values expected
             // here can come only from the two events after it.
             p.lifecycle = L::opening;
             p.motion = motionWithVideo();
             p.xdr = xdrWithVideo();
         })},
        {"motion after a failure is ignored",
         {ev::TerminalFailure{s}, ev::MotionChanged{motionWithVideo()}}, failed},
        {"a recoverable warning changes nothing", {ev::StateChanged{L::playing, s}, ev::RecoverableWarning{}},
         playing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reduceAll(ChromePresentation::initial(), c.events), c.expected);
    }
}

TEST(ChromePresentation, FailedStateAndTerminalFailureAgree) {
    const auto s = snapshot();
    // The agreement must not depend on where the failure strikes: without a session, in the middle
    // of playback, or while still opening.
    for (const auto& start : {ChromePresentation::initial(), presentationOf(L::playing, s),
                              presentationOf(L::opening, PlayerPresentationSnapshot{})}) {
        EXPECT_EQ(ChromePresentation::reduce(start, ev::TerminalFailure{s}),
                  ChromePresentation::reduce(start, ev::StateChanged{L::failed, s}));
    }
}

TEST(ChromePresentation, EventsCompareByCaseAndPayload) {
    const PlayerPresentationEvent a = ev::TimelineChanged{1, 2, 1};
    EXPECT_EQ(a, PlayerPresentationEvent(ev::TimelineChanged{1, 2, 1}));
    EXPECT_NE(a, PlayerPresentationEvent(ev::TimelineChanged{1, 2, 2}));
    // Neither event carries data, so only the kind of event can tell them apart.
    EXPECT_NE(PlayerPresentationEvent(ev::SessionClosed{}), PlayerPresentationEvent(ev::RecoverableWarning{}));
    // An absent text and a present but empty one are different payloads.
    EXPECT_NE(PlayerPresentationEvent(ev::HdrChanged{std::nullopt, std::nullopt}),
              PlayerPresentationEvent(ev::HdrChanged{std::string(), std::nullopt}));
}

TEST(ChromePresentation, ApplyStoresAndRendersEveryEvent) {
    ChromePresentation stored = ChromePresentation::initial();
    FakeChromePresenter bar;
    applyPresentationEvent(stored, ev::StateChanged{L::playing, snapshot()}, &bar);
    applyPresentationEvent(stored, ev::RecoverableWarning{}, &bar);
    // Fatal on purpose, because the next lines index both entries.
    ASSERT_EQ(bar.rendered.size(), 2u);
    EXPECT_EQ(bar.rendered[0], presentationOf(L::playing, snapshot()));
    EXPECT_EQ(bar.rendered[1], bar.rendered[0]);  // rendered again though unchanged
    EXPECT_EQ(stored, bar.rendered[1]);

    // Without a presenter the event must still reach the stored presentation, so that a bar
    // created later can start from the current state. The bar's count stays at 2 because it was
    // not passed in.
    applyPresentationEvent(stored, ev::SessionClosed{}, nullptr);  // no control bar yet
    EXPECT_EQ(stored.lifecycle, L::empty);
    EXPECT_EQ(bar.rendered.size(), 2u);
}

TEST(ChromePresentation, LifecycleFromEngineState) {
    // Holds the expected result of both mappings for one input. In these rows they differ only for
    // state 6, which the refresh mapping reports as failed, even without a session, while the
    // other gives idle or empty.
    struct Row {
        bool hasSession;
        int state;
        L presented;
        L refreshed;
    };
    // States 2 and 4 both show as paused. Numbers outside the known range, here 7 and -1, fall
    // back to idle when there is a session instead of being rejected.
    const Row rows[] = {
        {false, 3, L::empty, L::empty},     {false, 6, L::empty, L::failed},
        {true, 0, L::idle, L::idle},        {true, 1, L::opening, L::opening},
        {true, 2, L::paused, L::paused},    {true, 3, L::playing, L::playing},
        {true, 4, L::paused, L::paused},    {true, 5, L::ended, L::ended},
        {true, 6, L::idle, L::failed},      {true, 7, L::idle, L::idle},
        {true, -1, L::idle, L::idle},
    };
    for (const auto& r : rows) {
        // Names the row in a failure message; the two expectations below would otherwise look
        // alike for every row.
        SCOPED_TRACE(testing::Message() << "session " << r.hasSession << " state " << r.state);
        EXPECT_EQ(presentationLifecycleForState(r.hasSession, r.state), r.presented);
        EXPECT_EQ(refreshLifecycleForState(r.hasSession, r.state), r.refreshed);
    }
}

// The control bar and its progress bar, bubble and card on the virtual clock:
// presentations to control state, layout widths, the seek track's gestures,
// damage bands from a snapshot, the hover bubble and card, show and hide, and
// where clicks go.
#include "ControlsTestSupport.hpp"
#include "controls/QXChromeView.hpp"
#include "controls/QXHoverBubble.hpp"
#include "controls/QXHoverPreviewCard.hpp"
#include "controls/QXProgressView.hpp"
#include "player/ChromePresentation.hpp"
#include "player/TimelineStyle.hpp"
#include "support/LocalizedText.hpp"
#include <cstdlib>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace platform::ui;

namespace {

// These bytes are the UTF-8 form of U+2212, the true minus sign. The remaining-time label starts
// with it, so an expected string typed with an ASCII hyphen would not match.
const std::string kMinus = "\xE2\x88\x92";

// Appends the records back to back in list order, so the result ends exactly on a record boundary.
// The damage band test depends on that when it adds one stray byte to stand for a partial record.
QXDamageSnapshot::Bytes records(std::initializer_list<QXDamageSpanRecord> list) {
    QXDamageSnapshot::Bytes bytes;
    for (const auto& r : list) QXDamageSnapshot::appendRecord(bytes, r);
    return bytes;
}

// The record's first number is its kind and the last two are start and end in microseconds, so
// 1'000'000 to 2'500'000 must come out as a band from 1.0 to 2.5 seconds. A null snapshot is valid
// input and yields no bands.
TEST(DamageBands, FromASnapshotMainKindsTwoAndThreeThenEveryPendingRecord) {
    EXPECT_TRUE(damageBandsFromSnapshot(nullptr).empty());
    auto main = records({{1, -1, 0, 1'000'000},            // mildest: not drawn
                         {2, -1, 1'000'000, 2'500'000},    // partial
                         {3, -1, 3'000'000, 4'000'000},    // none
                         {7, -1, 5'000'000, 6'000'000}});  // unknown: skipped
    main.push_back(0xAB);  // a trailing partial record is ignored
    const QXDamageSnapshot snapshot(9, 10'000'000, 8'000'000, main, {},
                                    records({{4, -1, 8'000'000, 10'000'000}, {2, -1, 9'000'000, 9'500'000}}));
    // The vectors are compared whole, so order counts: the bands of the main list come first, then
    // the pending ones. The two pending bands overlap (8 to 10 and 9 to 9.5) and still stay
    // separate.
    const std::vector<QXDamageBand> expected = {
        {QXDamageBand::kPartial, 1.0, 2.5},
        {QXDamageBand::kNone, 3.0, 4.0},
        {QXDamageBand::kPending, 8.0, 10.0},
        {QXDamageBand::kPending, 9.0, 9.5},  // pending whatever its kind
    };
    EXPECT_EQ(damageBandsFromSnapshot(&snapshot), expected);
}

// Drives a bare track without the surrounding bar. All four callbacks write into one log, so a
// test checks not only what was reported but also the order between the different callbacks.
class ProgressViewTest : public ControlsTest {
protected:
    ProgressViewTest() {
        track_ = std::make_shared<QXProgressView>();
        track_->setParticlesEnabled(false);
        track_->setBulgeEnabled(true);  // the "tide" style
        host_.contentView().addSubview(track_);
        // With 200 points of width starting at 0, a pointer at x reports x / 200: 50 gives 0.250
        // and one point is worth 0.005. The expected strings below depend on this width.
        track_->setFrame({0, 0, 200, 22});
        track_->onBegan = [this](double f) { log_.push_back("began " + num(f)); };
        track_->onScrub = [this](double f) { log_.push_back("scrub " + num(f)); };
        track_->onEnded = [this](double f, bool moved) { log_.push_back("ended " + num(f) + (moved ? " moved" : "")); };
        // An absent x means the hover ended; the log then says "end" and drops the fraction. The
        // intent's integer value indexes the name array, so the names must keep the order of
        // HoverIntent, and a new enumerator needs a name here or the lookup runs past the end.
        track_->onHover = [this](std::optional<double> x, double f, QXProgressView::HoverIntent intent) {
            const char* kinds[] = {"moved", "noRequest", "commit"};
            log_.push_back(std::string("hover ") + (x ? num(f) : std::string("end")) + " " + kinds[static_cast<int>(intent)]);
        };
    }
    // Three decimals are enough to tell neighbouring points apart on the 200-point track, for
    // example 0.260 at x 52 and 0.265 at x 53.
    static std::string num(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f", v);
        return b;
    }
    // The rectangles of a damage layer's path, as left and width.
    static std::vector<std::pair<double, double>> rects(const Layer& layer) {
        // Takes each move element as the start of a rectangle and the element two further on as
        // the opposite corner. The minimum and the absolute difference make the drawing direction
        // irrelevant. A layer without a path gives an empty list.
        std::vector<std::pair<double, double>> out;
        if (!layer.path()) return out;
        const auto& e = layer.path()->elements();
        for (std::size_t i = 0; i + 2 < e.size(); ++i) {
            if (e[i].op != Path::Op::move) continue;
            const double x0 = e[i].points[0].x;
            const double x1 = e[i + 2].points[0].x;
            out.push_back({std::min(x0, x1), std::fabs(x1 - x0)});
        }
        return out;
    }

    std::shared_ptr<QXProgressView> track_;
    std::vector<std::string> log_;
};

TEST_F(ProgressViewTest, GesturesReportFractionsInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, double>> steps;  // d down, g drag, u up (x), U up outside
        std::vector<std::string> expected;
    };
    // The second and third cases fix the drag threshold. At 52, 2 points from the press, the drag
    // reports nothing and the release still ends at the pressed 0.250, while the hover follows the
    // pointer to 52 / 200 = 0.260. At 53 scrubbing starts with 0.265. In the last case 260 / 200 =
    // 1.3 is held at 1.000, and the release outside brings no hover commit.
    const std::vector<Case> cases = {
        {"click without movement", {{'d', 50}, {'u', 50}},
         {"began 0.250", "hover 0.250 noRequest", "ended 0.250", "hover 0.250 commit"}},
        {"a drag of 2 points changes nothing", {{'d', 50}, {'g', 52}, {'u', 52}},
         {"began 0.250", "hover 0.250 noRequest", "ended 0.250", "hover 0.260 commit"}},
        {"3 points away jumps to the pointer", {{'d', 50}, {'g', 53}, {'g', 120}, {'u', 120}},
         {"began 0.250", "hover 0.250 noRequest", "scrub 0.265", "hover 0.265 noRequest", "scrub 0.600",
          "hover 0.600 noRequest", "ended 0.600 moved", "hover 0.600 commit"}},
        {"a drag past the end clamps", {{'d', 190}, {'g', 260}, {'U', 260}},
         {"began 0.950", "hover 0.950 noRequest", "scrub 1.000", "hover 1.000 noRequest", "hover end moved",
          "ended 1.000 moved"}},
    };
    for (const Case& c : cases) {
        // Cleared before the pointer enters, so the comparison also requires that entering by
        // itself reports nothing.
        log_.clear();
        track_->pointerEntered(c.steps.front().second);
        for (auto [kind, x] : c.steps) {
            if (kind == 'd') track_->pointerDown(x);
            if (kind == 'g') track_->pointerDragged(x);
            if (kind == 'u') track_->pointerUp(x);
            if (kind == 'U') {
                track_->pointerExited(x);  // a drag that leaves goes on until the release
                track_->pointerUp(x);
            }
        }
        EXPECT_EQ(log_, c.expected) << c.name;
        // Takes the pointer off the track so that the next case starts without a hover. Whatever
        // this logs is wiped at the top of the loop.
        track_->pointerExited(0);
    }
}

TEST_F(ProgressViewTest, ALockedTrackIgnoresPressesAndCancelSendsNoEnd) {
    track_->interactionLocked = true;
    track_->pointerDown(40);
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(track_->isDragging());
    track_->interactionLocked = false;
    // The same press that was ignored under the lock now starts a drag. The log is cleared after
    // it, so only what the cancel reports is compared: the hover's end and no "ended" entry.
    track_->pointerDown(40);
    log_.clear();
    track_->cancelScrub();
    EXPECT_EQ(log_, std::vector<std::string>{"hover end moved"});
    EXPECT_FALSE(track_->isDragging());
}

TEST_F(ProgressViewTest, DamageBandsDrawClippedAndAtLeastOnePointWide) {
    // A duration of 20 seconds on 200 points makes 10 points per second. The first band would be
    // 0.1 points wide and is raised to 1; the band from 15 to 30 would reach x 300 and is cut at
    // 200, leaving 50; the one from -5 to 2 becomes 0 to 20. An empty band is dropped rather than
    // widened to the minimum.
    track_->setDamageBands({{QXDamageBand::kPartial, 5, 5.01},     // very short: 1 point
                            {QXDamageBand::kPartial, 9, 9},        // empty: not drawn
                            {QXDamageBand::kNone, 15, 30},         // past the end: to the track's end
                            {QXDamageBand::kPending, -5, 2}},      // before the start: from 0
                           20);
    EXPECT_EQ(rects(track_->damagePartialLayer()), (std::vector<std::pair<double, double>>{{50, 1}}));
    EXPECT_EQ(rects(track_->damageNoneLayer()), (std::vector<std::pair<double, double>>{{150, 50}}));
    EXPECT_EQ(rects(track_->damagePendingLayer()), (std::vector<std::pair<double, double>>{{0, 20}}));
    track_->setDamageBands({}, 20);
    // An empty list must remove the path itself, so the layer has none at all, not merely one
    // without elements.
    EXPECT_FALSE(track_->damageNoneLayer().path().has_value());
}

TEST_F(ProgressViewTest, TheTideBulgeSwellsUnderThePointerAndTheTrackThickensOnHover) {
    ASSERT_TRUE(track_->bulgeEnabled());
    // The vertical centre of the 22-point-high track, from which the half heights below are
    // measured.
    const double mid = 11;
    // Measures how far the outline reaches beyond the centre line near x. It looks at the first
    // point of each element within 0.8 points of x and keeps the largest distance, so it returns 0
    // when no such point lies beyond the centre.
    auto halfAt = [&](const Path& p, double x) {
        double best = 0;
        for (const auto& e : p.elements())
            if (e.op != Path::Op::close && std::fabs(e.points[0].x - x) < 0.8) best = std::max(best, e.points[0].y - mid);
        return best;
    };
    // Enabling the bulge is not enough to bend the outline: before the pointer enters, the half
    // height is just the 2 that was passed in.
    EXPECT_NEAR(halfAt(track_->trackPath(0, 200, 2), 100), 2, 1e-9);
    track_->pointerEntered(100);
    // The base of 3.5 plus the 5-point bump gives 8.5. The tolerance is wider here than in the
    // other checks because the nearest outline point need not sit exactly on the peak.
    EXPECT_NEAR(halfAt(track_->trackPath(0, 200, 3.5), 100), 3.5 + 5, 0.05) << "a 5-point bump under the pointer";
    EXPECT_NEAR(halfAt(track_->trackPath(0, 200, 3.5), 160), 3.5, 1e-9) << "cut off at three widths";
    EXPECT_NEAR(halfAt(track_->trackPath(0, 200, 3.5), 0), 0, 1e-9) << "the outer end is rounded";
}

// Runs the whole bar in a 1200-point window and records the calls it makes to its owner in one
// list, so their order can be compared. The bar starts hidden from the tests' point of view; those
// that need live labels call showNow first.
class ChromeViewTest : public ControlsTest {
protected:
    ChromeViewTest() {
        ::setenv("QX_UI_DUST", "0", 1);
        // Installed before the bar is built, so text looked up during construction already comes
        // from here. Only the two damage states get readable words; every other key comes back as
        // itself, which keeps expected strings independent of a translation.
        setTextLookup([](std::string_view key) -> std::string {
            if (key == "timeline.damage.partial") return "Damaged";
            if (key == "timeline.damage.none") return "Unplayable";
            return std::string(key);
        });
        host_.setSize({1200, 700});
        bar_ = QXChromeView::make();
        host_.contentView().addSubview(bar_);
        // The provider reads the field at each call, so a test can change duration_ midway without
        // rendering again. Fractions become times through it: 0.25 of 100 seconds is 25.00.
        bar_->actions.durationProvider = [this] { return duration_; };
        bar_->actions.onScrubBegan = [this](double t) { calls_.push_back("began " + num(t)); };
        bar_->actions.onScrubCoarse = [this](double t) { calls_.push_back("coarse " + num(t)); };
        bar_->actions.onScrubEnded = [this](double t, bool m) { calls_.push_back("ended " + num(t) + (m ? " moved" : "")); };
        bar_->actions.onHoverTime = [this](double t) { calls_.push_back("hoverTime " + num(t)); };
        bar_->actions.onHoverPreviewRequest = [this](double t) { calls_.push_back("request " + num(t)); };
        bar_->actions.onHoverPreviewCommit = [this](double t) { calls_.push_back("commit " + num(t)); };
        bar_->actions.onHoverExit = [this] { calls_.push_back("exit"); };
        bar_->actions.damageSnapshotProvider = [this] { return damage_; };
        bar_->layoutControls({0, 0, 1200, 700});
    }
    // The environment variable and the text lookup belong to the process, not to the fixture, so
    // both are reset here; otherwise later tests would run with them.
    ~ChromeViewTest() override {
        ::unsetenv("QX_UI_DUST");
        setTextLookup({});
    }
    static std::string num(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return b;
    }
    // show() only starts the appearance. The clock must move on and a frame must run before the
    // bar has settled.
    void showNow() {
        bar_->show();
        advance(0.2);
        frame();
    }

    std::shared_ptr<QXChromeView> bar_;
    double duration_ = 100;
    std::shared_ptr<const QXDamageSnapshot> damage_;
    std::vector<std::string> calls_;
};

// Sets four things at most and leaves the rest at their defaults, so two calls with the same
// arguments describe the same state. The test that renders one presentation twice relies on this.
ChromePresentation playing(double position, double duration) {
    ChromePresentation p;
    p.lifecycle = PlayerPresentationLifecycle::playing;
    p.position = position;
    p.duration = duration;
    return p;
}

TEST_F(ChromeViewTest, PresentationEventsBecomeControlState) {
    showNow();
    struct Step {
        const char* name;
        PlayerPresentationEvent event;
        std::string cur, rem;
        double value;
        bool pause;
        std::string rate;
        bool hdrShown;
        std::string muteSymbol;
    };
    using namespace presentation_event;
    PlayerPresentationSnapshot opening;
    opening.duration = 3725;
    // Times are cut to whole seconds, not rounded: at 61.9 of 3725 the elapsed label is 1:01, and
    // the remaining 3663.1 seconds read 1:01:03. Past the end, at 4000, the elapsed label goes on
    // to 1:06:40 while the remaining time stops at zero and the track at 1. The slashed speaker
    // appears for the muted flag and for volume 0 alike.
    const std::vector<Step> steps = {
        {"opening", StateChanged{PlayerPresentationLifecycle::opening, opening}, "0:00", kMinus + "0:00", 0, false,
         "1\xC3\x97", false, "speaker.wave.2.fill"},
        {"playing at 61.9 s", StateChanged{PlayerPresentationLifecycle::playing, [] {
                                               PlayerPresentationSnapshot s;
                                               s.position = 61.9;
                                               s.duration = 3725;
                                               return s;
                                           }()},
         "1:01", kMinus + "1:01:03", 61.9 / 3725, true, "1\xC3\x97", false, "speaker.wave.2.fill"},
        {"timeline and rate", TimelineChanged{1862.5, 3725, 1.5}, "31:02", kMinus + "31:02", 0.5, true, "1.5\xC3\x97",
         false, "speaker.wave.2.fill"},
        {"past the end", TimelineChanged{4000, 3725, 1.25}, "1:06:40", kMinus + "0:00", 1, true, "1.25\xC3\x97", false,
         "speaker.wave.2.fill"},
        {"HDR tag", HdrChanged{std::string("HDR10"), std::string("HDR10, 1000 nits")}, "1:06:40", kMinus + "0:00", 1,
         true, "1.25\xC3\x97", true, "speaker.wave.2.fill"},
        {"muted", VolumeChanged{40, true, VolumeBoostPresentation::normal}, "1:06:40", kMinus + "0:00", 1, true,
         "1.25\xC3\x97", true, "speaker.slash.fill"},
        {"volume 0 unmuted", VolumeChanged{0, false, VolumeBoostPresentation::normal}, "1:06:40", kMinus + "0:00", 1,
         true, "1.25\xC3\x97", true, "speaker.slash.fill"},
        {"paused", StateChanged{PlayerPresentationLifecycle::paused, [] {
                                    PlayerPresentationSnapshot s;
                                    s.position = -3;
                                    s.duration = 3725;
                                    s.volumePercent = 80;
                                    s.hdrDescription = "SDR";
                                    return s;
                                }()},
         "0:00", kMinus + "1:02:08", 0, false, "1\xC3\x97", true, "speaker.wave.2.fill"},
    };
    // One model takes all the events in turn, so each row also expects what earlier rows left
    // behind, such as the HDR tag through the volume changes. A StateChanged event brings a whole
    // snapshot: the paused row, which sets no rate, falls from 1.25 back to 1. Moving or inserting
    // a row changes what the later ones must expect.
    ChromePresentation model;
    for (const Step& s : steps) {
        applyPresentationEvent(model, s.event, bar_.get());
        advance(0.5);
        frame();
        EXPECT_EQ(bar_->curLabel().text(), s.cur) << s.name;
        EXPECT_EQ(bar_->remLabel().text(), s.rem) << s.name;
        EXPECT_NEAR(bar_->track().value, s.value, 0.003) << s.name;
        EXPECT_EQ(bar_->playBtn().showsPause, s.pause) << s.name;
        EXPECT_EQ(bar_->rateChip().lastText(), s.rate) << s.name;
        EXPECT_EQ(!bar_->hdrLabel().isHidden(), s.hdrShown) << s.name;
        EXPECT_EQ(bar_->muteBtn().symbolName(), s.muteSymbol) << s.name;
    }
    // These two values come from the snapshot of the last row, so they hold only after the whole
    // sequence has run.
    EXPECT_EQ(bar_->hdrLabel().text(), "SDR");
    EXPECT_EQ(bar_->volSlider().volumePercent(), 80);
}

TEST_F(ChromeViewTest, WhileHiddenOnlyTheValuesAreKeptAndShowBringsThemAtOnce) {
    showNow();
    bar_->render(playing(10, 100));
    EXPECT_EQ(bar_->curLabel().text(), "0:10");
    bar_->hide();
    advance(0.3);
    frame();
    ASSERT_TRUE(bar_->isHidden());
    // Counts only hides whose fade ran to its end. The overtaken hide at the end of this test must
    // leave the count at 1.
    EXPECT_EQ(bar_->completedHides(), 1u);
    bar_->render(playing(42, 100));
    EXPECT_EQ(bar_->curLabel().text(), "0:10") << "a hidden bar leaves its labels";
    EXPECT_EQ(bar_->latestPosition(), 42);
    bar_->show();
    // Checked before the clock moves or a frame runs: show() itself must bring the kept position
    // into the labels, so the bar never appears with the old 0:10.
    EXPECT_EQ(bar_->curLabel().text(), "0:42");
    EXPECT_NEAR(bar_->track().value, 0.42, 1e-3);
    advance(0.2);
    frame();

    // A hide overtaken by a show within its 0.22 s fade never hides the bar.
    bar_->hide();
    frame();
    advance(0.1);
    frame();
    ASSERT_FALSE(bar_->isHidden()) << "still fading";
    bar_->show();
    // In total 0.4 seconds have now passed since the hide began, beyond its 0.22 s fade. An
    // end-of-fade step left over from that hide would have run by now and hidden the bar.
    advance(0.3);
    frame();
    EXPECT_FALSE(bar_->isHidden());
    EXPECT_DOUBLE_EQ(bar_->alphaValue(), 1.0);
    EXPECT_EQ(bar_->completedHides(), 1u);
}

TEST_F(ChromeViewTest, TheSamePresentationTwiceChangesNothing) {
    showNow();
    bar_->render(playing(12.5, 100));
    const std::string cur = bar_->curLabel().text();
    advance(0.5);
    frame();
    // A precondition for the check below: if an animation were still running, a frame would be
    // needed anyway and the second render would prove nothing.
    ASSERT_FALSE(host_.layerTree().needsFrame());
    bar_->render(playing(12.5, 100));
    EXPECT_FALSE(host_.layerTree().needsFrame()) << "no layer changed";
    EXPECT_EQ(bar_->curLabel().text(), cur);
}

TEST_F(ChromeViewTest, LayoutWidthsMarginsAndTheCompactRow) {
    struct Case {
        double window;
        double left;        // where the play button starts
        double fsRight;     // right edge of the full-screen button
        bool compact;
    };
    // The expected edges fit a centred row of at most 1120 points with at least 20 points on
    // either side: 2000 gives (2000 - 1120) / 2 = 440, 1200 gives 40, and 800 leaves 760 points
    // between margins of 20. Only the 520-point window switches to the compact row.
    const Case cases[] = {{1200, 40, 1160, false}, {800, 20, 780, false}, {2000, 440, 1560, false}, {520, 20, 500, true}};
    for (const Case& c : cases) {
        // The same bar is laid out again for each width, going from the widest window straight to
        // the compact one, so a layout must not depend on the one before it.
        bar_->layoutControls({0, 0, c.window, 700});
        EXPECT_EQ(bar_->frame(), (Rect{0, 0, c.window, QXChromeView::kHeight})) << c.window;
        EXPECT_DOUBLE_EQ(bar_->playBtn().frame().minX(), c.left) << c.window;
        EXPECT_DOUBLE_EQ(bar_->fsBtn().frame().maxX(), c.fsRight) << c.window;
        EXPECT_EQ(bar_->motionCompact(), c.compact) << c.window;
        EXPECT_EQ(bar_->xdrChip().isHidden(), c.compact) << c.window;
        EXPECT_DOUBLE_EQ(bar_->volSlider().frame().size.width, c.compact ? 116 : 152) << c.window;
        EXPECT_DOUBLE_EQ(bar_->rateChip().frame().maxX() + 24, bar_->muteBtn().frame().minX()) << c.window;
        // The track runs between the two time labels, 12 points from each.
        EXPECT_DOUBLE_EQ(bar_->track().frame().minX(), c.left + 64 + 12) << c.window;
        // Each time label takes 64 points. In the 1200-point window the track therefore runs from
        // 40 + 64 + 12 = 116 to 1160 - 64 - 12 = 1084.
        EXPECT_DOUBLE_EQ(bar_->track().frame().maxX(), c.fsRight - 64 - 12) << c.window;
    }
}

TEST_F(ChromeViewTest, ClicksBetweenTheControlsReachTheVideoBelow) {
    showNow();
    // The bar's frame covers this point, yet the hit test must find nothing, or the bar would
    // swallow clicks meant for the video.
    View* middle = host_.hitTest({300, 40});
    EXPECT_EQ(middle, nullptr) << "the empty middle of the control row: " << (middle ? middle->identifier : "");
    EXPECT_EQ(host_.hitTest({600, 140}), nullptr) << "the clear top of the scrim";
    EXPECT_EQ(host_.hitTest({62, 38}), &bar_->playBtn());
    EXPECT_EQ(host_.hitTest({bar_->track().frame().midX(), 81}), &bar_->track());
}

TEST_F(ChromeViewTest, ScrubbingTurnsFractionsIntoTimesAndAZeroDurationSendsOnlyTheEnd) {
    showNow();
    const double w = bar_->track().frame().size.width;
    // The first argument selects the pointer event, as the recorded calls show: 2 presses, 3
    // drags, 4 releases, and 0, sent first, reports nothing. The hover test also uses 1 for a free
    // move and 5 for leaving.
    bar_->simulatePointer(0, 0.25);
    bar_->simulatePointer(2, 0.25);
    bar_->simulatePointer(3, 0.5);
    EXPECT_EQ(bar_->curLabel().text(), "0:50") << "the labels follow the scrub target";
    bar_->simulatePointer(4, 0.5);
    // Neither the press nor the drag asks for a hover time or a preview. The commit comes after
    // the end of the scrub, and both carry the release position.
    EXPECT_EQ(calls_, (std::vector<std::string>{"began 25.00", "coarse 50.00", "ended 50.00 moved", "commit 50.00"}));
    EXPECT_GT(w, 0);

    calls_.clear();
    duration_ = 0;
    bar_->simulatePointer(2, 0.7);
    bar_->simulatePointer(4, 0.7);
    // With no duration the press reports no beginning and the release no commit, but the end still
    // arrives, with time 0.
    EXPECT_EQ(calls_, (std::vector<std::string>{"ended 0.00"}));
}

TEST_F(ChromeViewTest, HoverShowsTheTimeAndDamageAndEndsOnce) {
    showNow();
    auto main = records({{2, -1, 10'000'000, 20'000'000}});
    // The first argument is the generation, which damageGen() returns below. The bar fetches the
    // snapshot through its provider when refreshDamageBands runs, so setting damage_ alone changes
    // nothing on screen.
    damage_ = std::make_shared<QXDamageSnapshot>(3, 100'000'000, 100'000'000, main, QXDamageSnapshot::Bytes{},
                                                 QXDamageSnapshot::Bytes{});
    bar_->refreshDamageBands();
    ASSERT_EQ(bar_->damageBands().size(), 1u);
    EXPECT_EQ(bar_->damageGen(), 3u);

    bar_->simulatePointer(0, 0.15);
    bar_->simulatePointer(1, 0.15);
    EXPECT_FALSE(bar_->bubble().isHidden());
    // At 0.15 of 100 seconds the pointer is at 15, inside the damaged stretch from 10 to 20. The
    // escaped bytes are a middle dot; the space after them also ends the hex escape, which would
    // otherwise take in the D of "Damaged".
    EXPECT_EQ(bar_->bubble().lastText(), "0:15 \xC2\xB7 Damaged");
    EXPECT_EQ(calls_, (std::vector<std::string>{"hoverTime 15.00", "request 15.00"}));
    // A free move under half a point asks for nothing.
    calls_.clear();
    // What counts is the distance in points, here 0.3, and not the fraction, which does differ
    // from the last one.
    bar_->updateHover(*bar_->lastHoverX() + 0.3, 0.153, true, QXChromeView::HoverRequest::preview);
    EXPECT_TRUE(calls_.empty());
    // Near the right edge the bubble stays 4 points inside the bar.
    bar_->simulatePointer(1, 1.0);
    EXPECT_DOUBLE_EQ(bar_->bubble().frame().maxX(), std::min(bar_->frame().size.width - 4,
                                                              std::round(bar_->track().frame().maxX() + 
                                                                         bar_->bubble().frame().size.width / 2)));
    // The right end is 100 seconds, outside the damaged stretch, so the state word from the
    // earlier hover must be gone.
    EXPECT_EQ(bar_->bubble().lastText(), "1:40");
    calls_.clear();
    bar_->simulatePointer(5, 1.0);
    EXPECT_TRUE(bar_->bubble().isHidden());
    EXPECT_EQ(calls_, std::vector<std::string>{"exit"});

    // The same generation does not rebuild; a snapshot that goes clears the bands once.
    bar_->refreshDamageBands();
    EXPECT_EQ(bar_->damageBands().size(), 1u);
    damage_.reset();
    bar_->refreshDamageBands();
    EXPECT_TRUE(bar_->damageBands().empty());
    // Generation 0 stands for holding no snapshot.
    EXPECT_EQ(bar_->damageGen(), 0u);
}

TEST(HoverBubble, TextColourAndWidth) {
    QXHoverBubble bubble;
    // The order matters: the first label belongs to partial damage and the second to unplayable
    // stretches.
    bubble.stateLabels = {"Damaged", "Unplayable"};
    struct Case {
        std::int32_t cls;
        double t;
        std::string text;
    };
    // Negative and NaN times both fall back to 0:00, and 59.99 is cut to 0:59. Pending stretches
    // show the time without a word, and hours appear from 3600 seconds on.
    const Case cases[] = {
        {0, 59.99, "0:59"},
        {0, -4, "0:00"},
        {0, std::nan(""), "0:00"},
        {QXDamageBand::kPending, 75, "1:15"},
        {QXDamageBand::kPartial, 75, "1:15 \xC2\xB7 Damaged"},
        {QXDamageBand::kNone, 3600, "1:00:00 \xC2\xB7 Unplayable"},
    };
    // One bubble serves all the cases, so each update must replace the text completely. It returns
    // the width the bubble needs, which is never below 56 in these cases.
    for (const Case& c : cases) {
        const double w = bubble.update(c.cls, c.t);
        EXPECT_EQ(bubble.lastText(), c.text) << c.t;
        EXPECT_GE(w, 56) << c.t;
    }
    // Without labels the separating dot must vanish along with the word.
    bubble.stateLabels = {};
    bubble.update(QXDamageBand::kPartial, 5);
    EXPECT_EQ(bubble.lastText(), "0:05") << "an empty label shows the time alone";
    EXPECT_EQ(bubble.label().textColor()->red, 1.0);
    EXPECT_EQ(bubble.label().textColor()->alpha, 1.0);
}

TEST_F(ControlsTest, PreviewCardSizesTheImageAndKeepsInsideTheBar) {
    auto card = std::make_shared<QXHoverPreviewCard>();
    host_.contentView().addSubview(card);
    auto image = [](int w, int h) {
        auto i = std::make_shared<Image>();
        i->width = w;
        i->height = h;
        i->pixels.assign(static_cast<std::size_t>(w) * h, 0xFF808080u);
        return ImageRef(i);
    };
    // A null image and one with zero width are refused, and the return value is the only signal of
    // that.
    EXPECT_FALSE(card->setImage(nullptr));
    EXPECT_FALSE(card->setImage(image(0, 10)));
    const ImageRef small = image(100, 40);
    ASSERT_TRUE(card->setImage(small));
    // The arguments are the wanted centre, the top and the bar's width. Two pixels make one point,
    // so 100 pixels give 50, while 40 pixels would give 20 and come out as 24; the frame adds 3 on
    // each side. Centred on 10 the card would start at 10 - 28 = -18, so it is pushed to 4. At 398
    // it would end at 426 and is held at 396.
    card->place(10, 100, 400);
    EXPECT_EQ(card->frame(), (Rect{4, 100, 56, 30})) << "50 x 24 points in a 3-point frame, 4 points from the edge";
    card->place(398, 100, 400);
    EXPECT_DOUBLE_EQ(card->frame().maxX(), 396);
    ASSERT_TRUE(card->setImage(image(1920, 1080)));
    EXPECT_EQ(card->imageSize(), (Size{960, 540}));

    // Showing the card while its hide runs cancels the hide.
    card->setHidden(false);
    card->hideAnimated();
    EXPECT_TRUE(card->hasPendingHide());
    card->cancelPendingHide();
    card->appear();
    // Long enough for a hide that had not really been cancelled to show itself by hiding the card.
    advance(0.3);
    frame();
    EXPECT_FALSE(card->isHidden());
    card->dim();
    EXPECT_TRUE(card->isDimmed());
    card->reveal();
    EXPECT_TRUE(card->isRevealed());
    EXPECT_FALSE(card->isDimmed());
}

}  // namespace

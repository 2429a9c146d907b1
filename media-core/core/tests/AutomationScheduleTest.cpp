// The scripted hooks' schedule from a given environment: what runs when,
// the clamps on counts and periods, and values that must do nothing.
#include "core/policies/AutomationSchedule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using qx::AutomationAction;
using qx::AutomationSchedule;
using qx::AutomationTimer;
using K = qx::AutomationActionKind;
using std::chrono::milliseconds;

// Checks how environment variables are turned into a schedule of actions and timers, without
// running any of it. A map stands in for the environment, and the builder gets it through a lookup
// function together with the path of the opened file and its duration. The tests then read the
// schedule's lists: actions with a time, a value and an immediate mark, and timers with a tick
// count and period. Malformed text must leave no action, while numbers out of range are clamped in
// some variables and rejected in others. The path and duration here matter to the results, as some
// variables fall back on them.
constexpr const char* kOpened = "/media/film.mkv";
constexpr double kDuration = 120.0;

// Builds the schedule from just the variables in the map, so the environment of the test process
// has no influence.
AutomationSchedule scheduleFor(const std::map<std::string, std::string>& env, bool automation = true) {
    return qx::buildAutomationSchedule(
        automation,
        [&](const char* name) -> std::optional<std::string> {
            // A variable missing from the map gives nullopt, while one set to an empty string is
            // passed on as such. The two differ: an empty QX_SEEK2 still schedules its default
            // seeks.
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        kOpened, kDuration);
}

// "kind@ms=value" for every action of one kind, in order.
std::string actionsOf(const AutomationSchedule& s, K kind) {
    std::ostringstream out;
    for (const AutomationAction& a : s.actions) {
        if (a.kind != kind) continue;
        // A separator is written only once the stream holds text, so a kind without actions gives
        // an empty string. Times are in milliseconds, and the order is that of the schedule, not
        // sorted.
        if (out.tellp() > 0) out << ' ';
        out << a.at.count() << '=' << a.value;
    }
    return out.str();
}

// The field order differs between variables: QX_AUTORATE takes value:seconds, so 2:3 is rate 2 at
// 3000 ms, while QX_BENCHSEEK takes seconds:value, so 1:10 seeks to 10 at 1000 ms. In both lists a
// bad entry is dropped alone, as in 0:4,2:1, where only the second survives. QX_SEEK2 is rejected
// as a whole instead; its third field is the delay of the second seek, 2000 + 500 = 2500 ms, and
// blank fields take the defaults.
TEST(AutomationSchedule, VariablesGiveTheirActionsAtTheirTimes) {
    struct Row {
        const char* variable;
        const char* value;
        K kind;
        const char* expected;  // "ms=value ..." of that kind; empty: none
    } rows[] = {
        {"QX_SEEK2", "40", K::Seek2First, "2000=40"},
        {"QX_SEEK2", "40", K::Seek2Second, "2150=18.5"},
        {"QX_SEEK2", "", K::Seek2First, "2000=12"},
        {"QX_SEEK2", "", K::Seek2Second, "2150=18.5"},
        {"QX_SEEK2", "7,9,500", K::Seek2Second, "2500=9"},
        {"QX_SEEK2", "7,,", K::Seek2Second, "2150=18.5"},
        {"QX_SEEK2", "nan", K::Seek2First, ""},
        {"QX_SEEK2", "7,9,-5", K::Seek2First, ""},
        {"QX_SEEK2", "1,2,3,4", K::Seek2First, ""},
        {"QX_AUTORATE", "2:3,0.5:6", K::AutoRate, "3000=2 6000=0.5"},
        {"QX_AUTORATE", "1.5", K::AutoRate, "2000=1.5"},
        {"QX_AUTORATE", "0:4,2:1", K::AutoRate, "1000=2"},
        {"QX_AUTORATE", "2:-1,inf:2,nan:2,2:3:4,2", K::AutoRate, ""},
        {"QX_AUTORATE", "inf", K::AutoRate, ""},
        {"QX_AUTORATE", "0", K::AutoRate, ""},
        {"QX_AUTORATE", "1.5x", K::AutoRate, ""},
        {"QX_AUTOSEEK", "25.5", K::AutoSeek, "3000=25.5"},
        {"QX_AUTOSEEK", "25.5", K::AutoSeekReport, "4000=25.5"},
        {"QX_AUTOSEEK", " 25 ", K::AutoSeek, "3000=25"},
        {"QX_AUTOSEEK", "nan", K::AutoSeek, ""},
        {"QX_AUTOSEEK", "-inf", K::AutoSeek, ""},
        {"QX_AUTOSEEK", "1e400", K::AutoSeek, ""},
        {"QX_AUTOSEEK", "0x10", K::AutoSeek, ""},
        {"QX_AUTOSEEK", "", K::AutoSeek, ""},
        {"QX_BENCHSEEK", "1:10,2.5:20", K::BenchSeek, "1000=10 2500=20"},
        {"QX_BENCHSEEK", "1:10:3,x:5,-1:5,nan:4,3:inf,4", K::BenchSeek, ""},
        {"QX_HOVERSIM", "1.5:42", K::HoverHint, "1500=42"},
        {"QX_HOVERSIM", "1.5:42:1", K::HoverHint, ""},
        {"QX_SEEKEND", "", K::SeekEnd, "500=120"},
        {"QX_TEST_CROP", "2.39", K::CropAspect, "0=2.39"},
        {"QX_TEST_CROP", "nan", K::CropAspect, ""},
        {"QX_TEST_ASPECT", "1e9", K::ForcedAspect, ""},
        {"QX_XDR", "1", K::XdrEnabled, "0=0"},
        {"QX_XDR", "1.0", K::XdrEnabled, ""},
        {"QX_XDR", "99999999999", K::XdrEnabled, ""},
        {"QX_SEQOPEN2", kOpened, K::SequentialOpen2, ""},
        {"QX_SEQOPEN2", "/media/other.mkv", K::SequentialOpen2, "2000=0"},
        {"QX_SEQOPEN2", "", K::SequentialOpen2, ""},
        {"QX_SEQOPEN", "", K::SequentialOpen, "2000=0"},
        {"QX_AUTOPAUSE", "", K::AutoPause, "3000=0"},
        {"QX_AUTOPAUSE", "", K::AutoPlay, "5000=0"},
        {"QX_RENDERSHOT", "/tmp/r.png", K::RenderShot, "2500=0"},
        {"QX_AUTOSHOT", "", K::AutoShot, ""},
        {"QX_PICTEST", "", K::PictureTestShot, "3000=0"},
        {"QX_TRACKTEST", "", K::TrackScript, "1500=0 2500=0 4500=0 6000=0 7000=0 8500=0 11000=0"},
        {"QX_BURSTSEEK", "", K::BurstSeek, "2060=0 2120=0 2180=0 2240=0 2300=0 2360=0 2420=0 2480=0"},
        {"QX_STEPSIM", "2:3:100", K::StepSimStep, "2100=0 2200=0 2300=0"},
        {"QX_STEPSIM", "2:3:100:nan", K::StepSimStep, ""},
        {"QX_STEPSIM", "inf:3:100", K::StepSimPause, ""},
        {"QX_STEPSIM", "2:3", K::StepSimPause, ""},
    };
    for (const Row& row : rows) {
        // Only one variable is set per row, so the actions found come from it alone. One that
        // yields several kinds, such as QX_AUTOPAUSE with its pause and play, has a row for each
        // kind checked.
        const AutomationSchedule s = scheduleFor({{row.variable, row.value}});
        EXPECT_EQ(actionsOf(s, row.kind), row.expected) << row.variable << "=\"" << row.value << '"';
    }
}

// These results are not carried in the numeric value, which the table above shows as 0 for them:
// the switch is in flag and the file in path. An empty QX_SEQOPEN reopens the current file.
TEST(AutomationSchedule, XdrFlagAndSeqOpenNameTheirValues) {
    const AutomationSchedule on = scheduleFor({{"QX_XDR", "2"}, {"QX_SEQOPEN", ""}});
    ASSERT_EQ(on.actions.size(), 2u);
    EXPECT_TRUE(on.actions[0].immediate);
    EXPECT_TRUE(on.actions[0].flag);
    EXPECT_EQ(on.actions[1].path, kOpened);
    // Zero still schedules an action, one that switches the setting off. at() throws if the list
    // is empty, so a missing action fails the test instead of reading past the end.
    EXPECT_FALSE(scheduleFor({{"QX_XDR", "0"}}).actions.at(0).flag);
}

// The fields are start, step, period in ms, tick count and an optional last one. 10:0.5:5:300:fwd
// asks for 300 ticks 5 ms apart and gets 200 ticks 20 ms apart; the thumbnail timer allows up to
// 400. A count of zero or less schedules nothing, and a fractional period is malformed, not
// rounded. Only fwd sets forward, and a negative last field of QX_THUMBSIM becomes 0.
TEST(AutomationSchedule, ScrubAndThumbnailTimersAreClamped) {
    struct Row {
        const char* variable;
        const char* value;
        bool scheduled;
        int ticks;
        long periodMs;
        bool forward;
        int every;
    } rows[] = {
        {"QX_SCRUBSIM", "10:0.5:5:300:fwd", true, 200, 20, true, 0},
        {"QX_SCRUBSIM", "10:0.5:40:3", true, 3, 40, false, 0},
        {"QX_SCRUBSIM", "10:0.5:40:3:back", true, 3, 40, false, 0},
        {"QX_SCRUBSIM", "10:0.5:40:0", false, 0, 0, false, 0},
        {"QX_SCRUBSIM", "10:0.5:40:-2", false, 0, 0, false, 0},
        {"QX_SCRUBSIM", "10:0.5:40", false, 0, 0, false, 0},
        {"QX_SCRUBSIM", "nan:0.5:40:3", false, 0, 0, false, 0},
        {"QX_SCRUBSIM", "10:inf:40:3", false, 0, 0, false, 0},
        {"QX_SCRUBSIM", "10:0.5:40.5:3", false, 0, 0, false, 0},
        {"QX_THUMBSIM", "0:1:25:1000:4", true, 400, 25, false, 4},
        {"QX_THUMBSIM", "0:1:25:10", true, 10, 25, false, 0},
        {"QX_THUMBSIM", "0:1:25:10:-3", true, 10, 25, false, 0},
        {"QX_THUMBSIM", "0:1:25:10:x", false, 0, 0, false, 0},
    };
    for (const Row& row : rows) {
        const AutomationSchedule s = scheduleFor({{row.variable, row.value}});
        SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
        // The size must be asserted before the first timer is read, since rejected rows have none.
        ASSERT_EQ(s.timers.size(), row.scheduled ? 1u : 0u);
        // The remaining columns of a rejected row are only fillers.
        if (!row.scheduled) continue;
        const AutomationTimer& t = s.timers[0];
        EXPECT_EQ(t.ticks, row.ticks);
        EXPECT_EQ(t.period.count(), row.periodMs);
        EXPECT_EQ(t.firstAt, milliseconds(2000));
        EXPECT_EQ(t.forward, row.forward);
        EXPECT_EQ(t.every, row.every);
    }
    // The timer is copied out, because the schedule it belongs to is a temporary that ends with
    // this statement.
    const AutomationTimer scrub = scheduleFor({{"QX_SCRUBSIM", "10:0.5:5:300:fwd"}}).timers.at(0);
    EXPECT_EQ(scrub.kind, qx::AutomationTimerKind::Scrub);
    EXPECT_DOUBLE_EQ(scrub.start, 10.0);
    EXPECT_DOUBLE_EQ(scrub.step, 0.5);
}

TEST(AutomationSchedule, StepDriverPausesAtItsStartAndClampsCountIntervalAndStart) {
    // 5:1000:1:-1 pauses at 5 s and steps back 400 times, 10 ms apart.
    const AutomationSchedule s = scheduleFor({{"QX_STEPSIM", "5:1000:1:-1"}});
    // One pause plus the 400 steps that remain of the 1000 asked for.
    ASSERT_EQ(s.actions.size(), 401u);
    EXPECT_EQ(s.actions[0].kind, K::StepSimPause);
    EXPECT_EQ(s.actions[0].at, milliseconds(5000));
    EXPECT_EQ(s.actions[1].at, milliseconds(5010));
    // The interval of 1 ms is raised to 10 ms, so step 400 falls at 5000 + 400 × 10 = 9000 ms.
    EXPECT_EQ(s.actions[400].at, milliseconds(9000));
    EXPECT_EQ(s.actions[400].step, 400);
    // Starts at 1 because the first action is the pause, which has no direction to check.
    for (std::size_t i = 1; i < s.actions.size(); ++i) EXPECT_EQ(s.actions[i].direction, -1);

    // A negative start counts as 0, a count below 1 as 1, a positive direction forward.
    const AutomationSchedule one = scheduleFor({{"QX_STEPSIM", "-3:0:50:1"}});
    ASSERT_EQ(one.actions.size(), 2u);
    EXPECT_EQ(one.actions[0].at, milliseconds(0));
    // A time of 0 is not the same as immediate: this pause still goes through the timed path,
    // while immediate actions run during the install.
    EXPECT_FALSE(one.actions[0].immediate);
    EXPECT_EQ(one.actions[1].at, milliseconds(50));
    EXPECT_EQ(one.actions[1].direction, 1);
}

// Seek i of 60 comes at 500 + 5 × i ms with the target i × duration / 60. For 120 s that is 2 s at
// 505 ms for the first and the full 120 s at 800 ms for the last, followed by the report.
TEST(AutomationSchedule, SeekDragSpreadsSixtySeeksOverTheDuration) {
    const AutomationSchedule s = scheduleFor({{"QX_SEEKDRAG", "1"}});
    ASSERT_EQ(s.actions.size(), 61u);
    EXPECT_EQ(s.actions[0].at, milliseconds(505));
    EXPECT_DOUBLE_EQ(s.actions[0].value, 2.0);
    EXPECT_EQ(s.actions[59].at, milliseconds(800));
    EXPECT_DOUBLE_EQ(s.actions[59].value, kDuration);
    EXPECT_EQ(s.actions[60].kind, K::SeekDragReport);
    EXPECT_EQ(s.actions[60].at, milliseconds(1000));
}

TEST(AutomationSchedule, PictureAndSubtitleActionsRunDuringTheInstall) {
    const AutomationSchedule s = scheduleFor({{"QX_PICTEST", ""}, {"QX_SUBTITLE_FILE", "/media/film.srt"}});
    // QX_PICTEST gives two actions, an immediate one and a later shot with a fixed path, and the
    // subtitle file adds the third.
    ASSERT_EQ(s.actions.size(), 3u);
    EXPECT_EQ(s.actions[0].kind, K::PictureTest);
    EXPECT_TRUE(s.actions[0].immediate);
    EXPECT_EQ(s.actions[1].path, qx::kPictureTestShotPath);
    EXPECT_FALSE(s.actions[1].immediate);
    EXPECT_EQ(s.actions[2].kind, K::SubtitleFile);
    EXPECT_TRUE(s.actions[2].immediate);
    EXPECT_EQ(s.actions[2].path, "/media/film.srt");
}

TEST(AutomationSchedule, NothingIsReadOutsideAutomationMode) {
    int reads = 0;
    const AutomationSchedule s = qx::buildAutomationSchedule(
        false,
        [&](const char*) -> std::optional<std::string> {
            // Counts lookups and answers whatever name is asked for, so the test needs no list of
            // the variables.
            ++reads;
            return std::string("1");
        },
        kOpened, kDuration);
    EXPECT_TRUE(s.empty());
    // Must be checked before the second build, which adds to the same counter. An empty schedule
    // alone would not show that the environment was left unread.
    EXPECT_EQ(reads, 0);
    // With every variable set, automation mode schedules and reads each.
    const AutomationSchedule all = qx::buildAutomationSchedule(
        true,
        [&](const char*) -> std::optional<std::string> {
            ++reads;
            return std::string("1");
        },
        kOpened, kDuration);
    EXPECT_FALSE(all.empty());
    EXPECT_TRUE(all.uiSeekDriver);
    // A lower bound, so that a newly added variable does not break the test.
    EXPECT_GE(reads, 24);
}

// Text is accepted only if the whole of it is a number, apart from blanks around it and one sign.
// The integer parser is stricter: 1e3 is a number but not an integer, and twenty nines fit a
// double as 1e20 but not 64 bits. Infinity, nan and 1e999, which is too large for a double, give
// nothing.
TEST(AutomationSchedule, StrictNumbers) {
    struct Row {
        const char* text;
        std::optional<double> number;
        std::optional<std::int64_t> integer;
    } rows[] = {
        {"12", 12.0, 12},      {" +3.5 ", 3.5, std::nullopt}, {"-2", -2.0, -2},
        {"1e3", 1000.0, std::nullopt}, {"nan", std::nullopt, std::nullopt}, {"inf", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt}, {"3abc", std::nullopt, std::nullopt}, {"++1", std::nullopt, std::nullopt},
        {"1e999", std::nullopt, std::nullopt}, {"99999999999999999999", 1e20, std::nullopt},
    };
    for (const Row& row : rows) {
        // Comparing optionals checks both the presence and the exact value, so a rejected text
        // cannot pass as 0.
        EXPECT_EQ(qx::parseAutomationNumber(row.text), row.number) << '"' << row.text << '"';
        EXPECT_EQ(qx::parseAutomationInteger(row.text), row.integer) << '"' << row.text << '"';
    }
}

}  // namespace

// The settings behind the control bar: turbo on or off and its rate, and the
// timeline style with its change notification.
#include "player/TimelineStyle.hpp"
#include "player/TurboGesture.hpp"
#include "support/AppNotificationNames.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

// Each test gets its own defaults file in a scratch directory, so it starts with nothing stored
// and leaves the user's settings alone.
class ChromeSettings : public ::testing::Test {
protected:
    brimlo::testing::ScratchDir scratch;
    // Must stay below scratch: members are initialised in declaration order, and this one needs
    // the directory's path.
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
};

TEST_F(ChromeSettings, TurboIsOnAtTwiceTheSpeedUntilTheUserChoosesOtherwise) {
    EXPECT_TRUE(QXTurboGesture::enabledSetting(defaults));
    EXPECT_EQ(QXTurboGesture::rateSetting(defaults), 2.0);
    EXPECT_EQ(QXTurboGesture::rateChoices, (std::array<double, 4>{2, 3, 4, 5}));

    defaults.set(QXTurboGesture::kEnabledKey, platform::DefaultsValue(false));
    EXPECT_FALSE(QXTurboGesture::enabledSetting(defaults));
    // Zero would read as off if numbers were converted. Getting true shows that a value of the
    // wrong type falls back to the default.
    defaults.set(QXTurboGesture::kEnabledKey, platform::DefaultsValue(0));
    EXPECT_TRUE(QXTurboGesture::enabledSetting(defaults)) << "a number is not a Bool";

    struct Row {
        platform::DefaultsValue stored;
        double rate;
    };
    // A stored rate counts only if it is a number close to one of the choices. 4.0005 is 0.0005
    // away from 4 and is returned unrounded; 4.002 is 0.002 away, beyond the tolerance, and gives
    // the default 2.0.
    const Row rows[] = {
        {platform::DefaultsValue(3.0), 3.0},
        {platform::DefaultsValue(5), 5.0},               // an Int is a number too
        {platform::DefaultsValue(4.0005), 4.0005},       // within 0.001: used as stored
        {platform::DefaultsValue(4.002), 2.0},           // off the list
        {platform::DefaultsValue(1.0), 2.0},
        {platform::DefaultsValue("3"), 2.0},             // text is not a number
        {platform::DefaultsValue(true), 2.0},
    };
    for (const auto& r : rows) {
        // Each row overwrites the previous one, and a failed store stops the test, since the read
        // below would then check the wrong value.
        ASSERT_TRUE(defaults.set(QXTurboGesture::kRateKey, r.stored));
        EXPECT_EQ(QXTurboGesture::rateSetting(defaults), r.rate);
    }
}

TEST_F(ChromeSettings, TheTimelineStyleIsStarTrailUnlessTideOrClassicIsStored) {
    EXPECT_EQ(timelineStyleSetting(defaults), QXTimelineStyle::starTrail);
    for (const char* other : {"Tide", "", "bogus"}) {
        defaults.set(kTimelineStyleKey, platform::DefaultsValue(other));
        EXPECT_EQ(timelineStyleSetting(defaults), QXTimelineStyle::starTrail) << other;
    }
    defaults.set(kTimelineStyleKey, platform::DefaultsValue(1));
    EXPECT_EQ(timelineStyleSetting(defaults), QXTimelineStyle::starTrail) << "a number is not a style";

    // Notifications are delivered through the main queue, not inside the setter, so heard is only
    // checked after the loop has run.
    platform::RunLoop loop;
    int heard = 0;
    auto registration = platform::NotificationCenter::defaultCenter().observe(
        kTimelineStyleChangedNotification, nullptr, platform::mainQueue(),
        [&heard](const platform::Notification&) { ++heard; });
    setTimelineStyleSetting(QXTimelineStyle::tide, defaults);
    EXPECT_EQ(defaults.stringForKey(kTimelineStyleKey), "tide");
    EXPECT_EQ(timelineStyleSetting(defaults), QXTimelineStyle::tide);
    setTimelineStyleSetting(QXTimelineStyle::tide, defaults);  // the same again: announced again
    setTimelineStyleSetting(QXTimelineStyle::classic, defaults);
    EXPECT_EQ(timelineStyleSetting(defaults), QXTimelineStyle::classic);
    // Three setter calls, three announcements: tide, tide again and classic. The wait ends as soon
    // as the third arrives and fails after ten seconds.
    EXPECT_TRUE(loop.runUntil([&] { return heard >= 3; }, std::chrono::seconds(10)));
}

TEST_F(ChromeSettings, TheDustSwitchOverridesTheStoredStyle) {
    EXPECT_TRUE(particleTimelineEnabled(defaults)) << "nothing stored: starTrail";
    // Classic turns the particles off by itself, so the true result below can come only from the
    // switch.
    setTimelineStyleSetting(QXTimelineStyle::classic, defaults);
    EXPECT_FALSE(particleTimelineEnabled(defaults));
    ::setenv("QX_UI_DUST", "1", 1);
    EXPECT_TRUE(particleTimelineEnabled(defaults));
    // Now the style alone would say true, which makes the false result below proof that "0"
    // overrides it.
    setTimelineStyleSetting(QXTimelineStyle::starTrail, defaults);
    ::setenv("QX_UI_DUST", "0", 1);
    EXPECT_FALSE(particleTimelineEnabled(defaults));
    ::setenv("QX_UI_DUST", "", 1);
    // With starTrail still stored, true here is the style's own answer. The variable is removed
    // afterwards because the environment is shared by every test in the process.
    EXPECT_TRUE(particleTimelineEnabled(defaults)) << "any other value follows the style";
    ::unsetenv("QX_UI_DUST");
}

}  // namespace

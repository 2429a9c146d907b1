#include "player/PlayerWindowGeometry.hpp"
#include "shell/DefaultPlayerFormats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct SizeCase {
    double w, h;
    WindowSize expected;
};

TEST(PlayerWindowGeometry, DefaultContentSizeFollowsTheVisibleFrame) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SizeCase cases[] = {
        {1440, 875, {1280, 720}},   // wide screen: capped at 1280
        {2560, 1415, {1280, 720}},
        {1024, 500, {889, 500}},    // height-limited: 16:9 from the height
        {1000, 400, {711, 400}},
        {800, 600, {760, 428}},     // 760 * 9 / 16 = 427.5 rounds up
        {0, 0, {1280, 720}},        // no screen
        {-5, 600, {1280, 720}},
        {nan, 600, {1280, 720}},
        {30, 600, {1, 1}},          // narrower than the margin: at least 1 wide
        {1000, 400.7, {711, 400}},  // a fractional height is taken whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultContentSize(c.w, c.h), c.expected) << c.w << " x " << c.h;
    }
}

TEST(PlayerWindowGeometry, ContentSizeChangesOnlyFromOnePointOn) {
    EXPECT_FALSE(contentSizeNeedsChange({1280.4, 720}, {1280, 720}));
    EXPECT_FALSE(contentSizeNeedsChange({1280, 720.99}, {1280, 720}));
    EXPECT_TRUE(contentSizeNeedsChange({1281, 720}, {1280, 720}));
    EXPECT_TRUE(contentSizeNeedsChange({1280, 719}, {1280, 720}));
}

TEST(PlayerWindowGeometry, ResizeKeepsTheCentreInsideTheVisibleFrame) {
    const WindowRect visible{0, 25, 1440, 850};
    // Plenty of room: the centre stays where it was.
    EXPECT_EQ(originKeepingCentre({400, 300, 640, 360}, {1280, 720}, &visible), (WindowOrigin{80, 120}));
    // Near the right and bottom edges: pushed back inside.
    EXPECT_EQ(originKeepingCentre({1000, 600, 640, 360}, {1280, 720}, &visible), (WindowOrigin{160, 155}));
    // Near the top-left: pushed back inside.
    EXPECT_EQ(originKeepingCentre({0, 25, 640, 360}, {1280, 720}, &visible), (WindowOrigin{0, 25}));
    // Larger than the visible frame: the top-left edge wins, the title bar stays on screen.
    EXPECT_EQ(originKeepingCentre({0, 25, 640, 360}, {2000, 1000}, &visible), (WindowOrigin{0, 25}));
    // Rounded centre.
    EXPECT_EQ(originKeepingCentre({100, 100, 641, 361}, {640, 360}, &visible), (WindowOrigin{101, 101}));
    // Without a screen the rounded origin stands, even off screen.
    EXPECT_EQ(originKeepingCentre({-500, -500, 640, 360}, {1280, 720}, nullptr), (WindowOrigin{-820, -680}));
}

TEST(DefaultPlayerFormats, AudioRowsGiveTheSmallWindowAndAllRowsAreMedia) {
    EXPECT_EQ(defaultPlayerFormats().size(), 26u);
    const auto& audio = defaultPlayerAudioExtensions();
    for (const char* ext : {"flac", "mp3", "m4a", "aac", "wav", "aiff", "aif", "ogg", "opus", "ape", "wv", "tta", "ac3",
                            "dts", "mka", "amr"}) {
        EXPECT_TRUE(audio.count(ext)) << ext;
    }
    for (const char* ext : {"mkv", "mp4", "webm", "ts", "srt"}) EXPECT_FALSE(audio.count(ext)) << ext;
    const auto& media = defaultPlayerMediaExtensions();
    EXPECT_TRUE(media.count("flac"));
    EXPECT_TRUE(media.count("dnxhr"));
    EXPECT_FALSE(media.count("srt"));
    EXPECT_EQ(media.size(), 41u);
}

}  // namespace

TEST(PlayerWindowGeometry, ACascadedWindowStaysOnItsScreen) {
    const WindowRect visible{0, 25, 1440, 850};
    struct Row {
        WindowRect reference;
        WindowSize size;
        WindowOrigin expected;
    };
    const Row rows[] = {
        {{100, 100, 1280, 750}, {1280, 750}, {124, 124}},   // room enough: 24 right, 24 down
        {{150, 120, 1280, 750}, {1280, 750}, {160, 125}},   // would spill over the right and bottom edges
        {{-300, -50, 800, 450}, {800, 450}, {0, 25}},       // a reference partly off screen pulls it back in
        {{0, 25, 1440, 850}, {1600, 900}, {0, 25}},         // larger than the screen: the top-left edge wins
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cascadedOrigin(r.reference, 24, r.size, &visible), r.expected)
            << r.reference.x << "," << r.reference.y;
    }
    const WindowOrigin free = cascadedOrigin({150, 120, 1280, 750}, 24, {1280, 750}, nullptr);
    EXPECT_EQ(free, (WindowOrigin{174, 144})) << "without a screen: only the offset";
}

// The core's timeline-preview glue as the window drives it: a hover on a
// playing file makes the thumbnailer, whose picture arrives with the
// delegate's update; a stop tears the thumbnailer and its worker down;
// previews, audio-only files and an idle core get no thumbnailer; a hover
// lands on its own key frame on a title whose times do not start at 0.
#include "CoreTestFixture.hpp"
#include "RealDecodingComponents.hpp"

#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbWorker.hpp"

#include <cstdlib>

namespace coretest {
namespace {

using namespace std::chrono_literals;

class PreviewDelegate : public RecordingDelegate {
public:
    void playerCoreDidUpdateTimelinePreview(QXPlayerCore&) override { ++previewUpdates; }
    int previewUpdates = 0;
};

class TimelinePreviewTest : public CoreTest {
protected:
    // A window's core with the real decoders: the hover waits for the first picture.
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, /*preview=*/false, std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(previews);
        return core;
    }
    std::shared_ptr<PreviewDelegate> previews = std::make_shared<PreviewDelegate>();
};

TEST_F(TimelinePreviewTest, AHoverOnAPlayingFileBringsItsPictureAndAStopTearsTheThumbnailerDown) {
    auto core = makeRealCore();
    core->thumbnails().requestTimelinePreviewAt(1.0);  // idle: nothing
    EXPECT_EQ(core->thumbnails().thumbnailerForTesting(), nullptr);

    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac_6s.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    core->thumbnails().requestTimelinePreviewAt(-2.0);
    EXPECT_EQ(core->thumbnails().thumbnailerForTesting(), nullptr);
    core->thumbnails().requestTimelinePreviewAt(3.5);
    ASSERT_NE(core->thumbnails().thumbnailerForTesting(), nullptr);
    bool exact = false;
    std::shared_ptr<const QXTimelinePreviewImage> picture;
    ASSERT_TRUE(loop.runUntil(
        [&] { return (picture = core->thumbnails().timelinePreviewImageAt(3.5, &exact)) != nullptr; }, 20s));
    EXPECT_TRUE(exact);
    EXPECT_EQ(picture->width, 160);
    EXPECT_EQ(picture->height, 120);
    EXPECT_GT(previews->previewUpdates, 0);
    const auto dust = core->thumbnails().timelineDustSnapshot();
    ASSERT_TRUE(dust);
    EXPECT_GE(dust->coverCount(), 1u);

    core->stop();
    EXPECT_EQ(core->thumbnails().thumbnailerForTesting(), nullptr);
    EXPECT_EQ(core->thumbnails().timelineDustSnapshot(), nullptr);
    EXPECT_EQ(core->thumbnails().timelinePreviewImageAt(3.5, nullptr), nullptr);
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

// Mean absolute difference per 8-bit channel of two pictures of one size.
double meanDifference(const QXTimelinePreviewImage& a, const QXTimelinePreviewImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c)
                sum += std::abs(static_cast<int>((*a.pixels)[y * a.stride + x * 4 + c]) -
                                static_cast<int>((*b.pixels)[y * b.stride + x * 4 + c]));
    return sum / (3.0 * a.width * a.height);
}

// A Dolby Vision title with its layers on two transport-stream PIDs (times
// starting where the muxer put them, not at 0) has key frames at 0 and 1 s:
// a hover at 1.5 s shows the 1.0 s key frame, the picture a hover at 1.0 s
// shows, not the first one.
TEST_F(TimelinePreviewTest, AHoverOnATwoLayerTransportStreamShowsItsOwnKeyFrame) {
    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("dovi_p7_dual.ts")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto hover = [&](double seconds) {
        core->thumbnails().requestTimelinePreviewAt(seconds);
        bool exact = false;
        std::shared_ptr<const QXTimelinePreviewImage> picture;
        EXPECT_TRUE(loop.runUntil(
            [&] { return (picture = core->thumbnails().timelinePreviewImageAt(seconds, &exact)) != nullptr && exact; },
            20s))
            << seconds;
        return picture;
    };
    const auto first = hover(0.0), key = hover(1.0), between = hover(1.5);
    ASSERT_TRUE(first && key && between);
    ASSERT_EQ(between->width, key->width);
    ASSERT_EQ(between->height, key->height);
    ASSERT_EQ(between->width, first->width);
    EXPECT_LT(meanDifference(*between, *key), 1.0) << "the 1.0 s key frame";
    EXPECT_GT(meanDifference(*between, *first), 4.0) << "not the 0.0 s key frame";
    core->stop();
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

TEST_F(TimelinePreviewTest, PreviewsAndAudioOnlyFilesGetNoThumbnailer) {
    struct Case {
        const char* clip;
        bool preview;
    } cases[] = {{"h264_aac_6s.mp4", true}, {"aac.aac", false}};
    for (const Case& c : cases) {
        auto core = makeCore({}, c.preview);
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(c.clip))) << c.clip;
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying) << c.clip;
        core->thumbnails().requestTimelinePreviewAt(1.0);
        core->thumbnails().setTimelinePreviewSuspended(true);
        EXPECT_EQ(core->thumbnails().thumbnailerForTesting(), nullptr) << c.clip;
        EXPECT_EQ(core->thumbnails().timelineDustSnapshot(), nullptr) << c.clip;
        EXPECT_EQ(core->thumbnails().timelinePreviewImageAt(1.0, nullptr), nullptr) << c.clip;
        core->stop();
    }
}

}  // namespace
}  // namespace coretest

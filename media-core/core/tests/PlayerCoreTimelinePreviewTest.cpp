// The core's timeline-preview glue as the window drives it: a hover on a
// playing file makes the thumbnailer, whose picture arrives with the
// delegate's update; a stop tears the thumbnailer and its worker down;
// previews, audio-only files and an idle core get no thumbnailer.
#include "CoreTestFixture.hpp"
#include "RealDecodingComponents.hpp"

#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbWorker.hpp"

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
    auto& inner = qx::innerForTesting(*core);
    core->requestTimelinePreviewAt(1.0);  // idle: nothing
    EXPECT_EQ(inner.thumbnailerForTesting(), nullptr);

    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac_6s.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    core->requestTimelinePreviewAt(-2.0);
    EXPECT_EQ(inner.thumbnailerForTesting(), nullptr);
    core->requestTimelinePreviewAt(3.5);
    ASSERT_NE(inner.thumbnailerForTesting(), nullptr);
    bool exact = false;
    std::shared_ptr<const QXTimelinePreviewImage> picture;
    ASSERT_TRUE(loop.runUntil([&] { return (picture = core->timelinePreviewImageAt(3.5, &exact)) != nullptr; }, 20s));
    EXPECT_TRUE(exact);
    EXPECT_EQ(picture->width, 160);
    EXPECT_EQ(picture->height, 120);
    EXPECT_GT(previews->previewUpdates, 0);
    const auto dust = core->timelineDustSnapshot();
    ASSERT_TRUE(dust);
    EXPECT_GE(dust->coverCount(), 1u);

    core->stop();
    EXPECT_EQ(inner.thumbnailerForTesting(), nullptr);
    EXPECT_EQ(core->timelineDustSnapshot(), nullptr);
    EXPECT_EQ(core->timelinePreviewImageAt(3.5, nullptr), nullptr);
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
        core->requestTimelinePreviewAt(1.0);
        core->setTimelinePreviewSuspended(true);
        EXPECT_EQ(qx::innerForTesting(*core).thumbnailerForTesting(), nullptr) << c.clip;
        EXPECT_EQ(core->timelineDustSnapshot(), nullptr) << c.clip;
        EXPECT_EQ(core->timelinePreviewImageAt(1.0, nullptr), nullptr) << c.clip;
        core->stop();
    }
}

}  // namespace
}  // namespace coretest

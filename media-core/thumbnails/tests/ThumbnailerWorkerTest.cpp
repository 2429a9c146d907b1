// The thumbnailer with its worker on real files: hover pictures of rotated,
// anamorphic and PQ clips match reference pictures made by ffmpeg; a hover
// request is served while the sweep runs; a keyframe is decoded once for
// every target it answers; a thumbnailer dropped without
// shutdown still ends its worker, which closes its file; the heap is trimmed
// once the worker goes idle.
#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbWorker.hpp"

#include "io/PatchOverlay.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

std::shared_ptr<QXTimelineThumbnailer> makeThumbnailer(const std::string& name, std::int64_t durationUs, int* updates) {
    QXThumbnailerSource source;
    source.path = brimlo::testing::fixturePath(name).string();
    source.durationUs = durationUs;
    return std::make_shared<QXTimelineThumbnailer>(source, nullptr, nullptr, [updates] {
        if (updates) ++*updates;
    });
}

// Mean absolute difference per 8-bit channel.
double meanDifference(const QXTimelinePreviewImage& got, const std::vector<std::uint8_t>& referenceRgb) {
    double sum = 0;
    const std::size_t n = static_cast<std::size_t>(got.width) * got.height;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t y = i / got.width, x = i % got.width;
        const std::uint8_t* p = got.pixels->data() + y * got.stride + x * 4;
        for (int c = 0; c < 3; ++c) sum += std::abs(static_cast<int>(p[c]) - referenceRgb[3 * i + c]);
    }
    return sum / static_cast<double>(3 * n);
}

// The renderer's SDR mapping of PQ BT.2020 samples (16-bit non-linear RGB),
// peak 1000 nits, reference white 203 nits, to 8-bit sRGB.
std::vector<std::uint8_t> pqToSdr(const std::vector<std::uint8_t>& rgb48) {
    const auto eotf = [](double e) {
        const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
        const double ep = std::pow(std::max(e, 0.0), 1 / m2);
        return std::pow(std::max(ep - c1, 0.0) / (c2 - c3 * ep), 1 / m1);
    };
    const double m[9] = {1.660491, -0.587641, -0.072850, -0.124550, 1.132900, -0.008349, -0.018151, -0.100579, 1.118730};
    std::vector<std::uint8_t> out(rgb48.size() / 2);
    for (std::size_t i = 0; i + 5 < rgb48.size(); i += 6) {
        double l[3];
        for (int c = 0; c < 3; ++c) {
            const double code = rgb48[i + 2 * c] | (rgb48[i + 2 * c + 1] << 8);
            const double x = eotf(code / 65535.0) * 10000.0 / 203.0;
            const double w = 1000.0 / 203.0;
            l[c] = x * (1 + x / (w * w)) / (1 + x);
        }
        for (int c = 0; c < 3; ++c) {
            const double v = std::clamp(m[3 * c] * l[0] + m[3 * c + 1] * l[1] + m[3 * c + 2] * l[2], 0.0, 1.0);
            const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            out[i / 2 + c] = static_cast<std::uint8_t>(std::lround(s * 255));
        }
    }
    return out;
}

int openDescriptorsOf(const std::string& path) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
    }
    return n;
}

}  // namespace

TEST(ThumbnailerWorkerTest, HoverPicturesMatchReferencesForRotatedAnamorphicAndPqClips) {
    platform::RunLoop loop;
    struct Case {
        const char* clip;
        const char* reference;
        int width, height;
        bool pq;
    } cases[] = {
        {"thumb_anamorphic.mp4", "thumb_anamorphic.288x216.rgb", 288, 216, false},  // the sample aspect once
        {"thumb_rot90.mp4", "thumb_rot90.162x216.rgb", 162, 216, false},            // upright
        {"thumb_pq.mp4", "thumb_pq.288x216.rgb48", 288, 216, true},                 // tone-mapped
    };
    for (const Case& c : cases) {
        int updates = 0;
        auto t = makeThumbnailer(c.clip, 2'000'000, &updates);
        t->requestPreviewAt(1.5);  // the keyframe at 1 s, frame 25
        bool exact = false;
        std::shared_ptr<const QXTimelinePreviewImage> picture;
        ASSERT_TRUE(loop.runUntil([&] { return (picture = t->previewImageAt(1.5, &exact)) != nullptr; }, 20s)) << c.clip;
        EXPECT_TRUE(exact) << c.clip;
        EXPECT_GT(updates, 0) << c.clip;
        ASSERT_EQ(picture->width, c.width) << c.clip;
        ASSERT_EQ(picture->height, c.height) << c.clip;
        std::vector<std::uint8_t> reference = brimlo::testing::readFile(brimlo::testing::fixturePath(c.reference));
        if (c.pq) reference = pqToSdr(reference);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.width) * c.height * 3) << c.clip;
        // JPEG and the two scalers differ a little; a wrong turn, aspect or
        // tone mapping differs by tens of levels.
        EXPECT_LT(meanDifference(*picture, reference), 6.0) << c.clip;
        const auto dust = t->dustSnapshot();
        ASSERT_TRUE(dust);
        EXPECT_EQ(dust->coverCount(), 1u) << c.clip;
        EXPECT_EQ(dust->cover(0).valid, 1.0f) << c.clip;
        t->shutdown();
    }
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

TEST(ThumbnailerWorkerTest, HoverIsServedWhileTheSweepRunsAndTheSweepThenCoversTheTimeline) {
    platform::RunLoop loop;
    auto t = makeThumbnailer("thumb_sweep_30s.mp4", 30'000'000, nullptr);
    t->startSweep();
    t->requestPreviewAt(20.4);
    bool exact = false;
    ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(20.4, &exact) != nullptr; }, 20s));
    EXPECT_TRUE(exact);
    // Six sweep targets (30 s / 5 s), visited coarse to fine; the hover came first.
    EXPECT_LT(t->coverage().size(), 4u);
    ASSERT_TRUE(loop.runUntil([&] { return t->coverage().size() >= 7; }, 30s));
    const auto dust = t->dustSnapshot();
    ASSERT_TRUE(dust);
    EXPECT_EQ(dust->sweepSpacingUs(), 5'000'000);
    EXPECT_EQ(dust->keyCount(), 30u);  // one record per keyframe of the index
    EXPECT_EQ(dust->coverCount(), 7u);
    // A second target inside a delivered keyframe's interval is answered from
    // the known key (no new picture).
    const std::size_t pictures = t->encodedByKey().size();
    t->requestPreviewAt(20.9);
    ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(20.9, &exact) && exact; }, 10s));
    EXPECT_EQ(t->encodedByKey().size(), pictures);
    t->shutdown();
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

// Open GOPs: the first keyframe's picture lies 80 ms after its index time,
// every later one's 120 ms, the offset the first picture calibrates. A second
// target inside the first keyframe's interval is answered with the picture
// already made (the same object), not by decoding the keyframe again.
TEST(ThumbnailerWorkerTest, AKeyframeOffUnlikeTheOthersIsDecodedOnceForItsWholeInterval) {
    platform::RunLoop loop;
    auto t = makeThumbnailer("thumb_open_gop.mp4", 10'000'000, nullptr);
    bool exact = false;
    t->requestPreviewAt(3.0);  // the keyframe at 2 s calibrates the offset
    ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(3.0, &exact) && exact; }, 20s));
    t->requestPreviewAt(1.0);
    ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(1.0, &exact) && exact; }, 20s));
    const auto first = t->previewImageAt(1.0, &exact);
    ASSERT_EQ(t->encodedByKey().count(0), 1u);
    for (const double seconds : {1.5, 0.5, 1.9}) {
        t->requestPreviewAt(seconds);
        ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(seconds, &exact) && exact; }, 10s)) << seconds;
        EXPECT_EQ(t->previewImageAt(seconds, &exact), first) << seconds;
    }
    EXPECT_EQ(t->encodedByKey().size(), 2u);
    t->shutdown();
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

// The heap the decodes freed goes back to the system once the worker is
// idle, not after each picture, where the next picture of the hover would
// fault it in again.
TEST(ThumbnailerWorkerTest, TheHeapIsTrimmedOnceTheWorkerGoesIdleNotBetweenHoverPictures) {
    platform::RunLoop loop;
    ASSERT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
    auto t = makeThumbnailer("thumb_sweep_30s.mp4", 30'000'000, nullptr);
    const std::uint64_t before = qxthumb::heapTrimCount();
    const auto start = std::chrono::steady_clock::now();
    bool exact = false;
    for (const double seconds : {2.5, 9.5, 16.5, 23.5}) {
        t->requestPreviewAt(seconds);
        ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(seconds, &exact) && exact; }, 20s)) << seconds;
    }
    EXPECT_EQ(t->encodedByKey().size(), 4u) << "four keyframes decoded";
    // Pictures less than the idle time apart never trim in between; a
    // machine too busy to make them that quickly cannot tell.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::microseconds(qxthumb::kHeapTrimIdleUs)) {
        EXPECT_EQ(qxthumb::heapTrimCount(), before) << "no trim between the pictures";
    }
    EXPECT_TRUE(loop.runUntil([&] { return qxthumb::heapTrimCount() == before + 1; }, 20s)) << "one trim once idle";
    t->shutdown();
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

// A file the player repairs at open (a video sample count with a high bit
// set, which leaves the plain demultiplexer without a picture to index): the
// thumbnails read it through the patch the player reads it through and match
// the clean clip.
TEST(ThumbnailerWorkerTest, AFileRepairedAtOpenIsReadThroughThePlayersPatches) {
    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    const auto path = dir.copyOf("thumb_rot90.mp4");
    auto bytes = brimlo::testing::readFile(path);
    const auto stsz = std::search(bytes.begin(), bytes.end(), std::begin("stsz"), std::end("stsz") - 1);
    ASSERT_NE(stsz, bytes.end());
    const auto count = stsz + 12;  // after version, flags and the constant size
    const qxresil::Patch restore{count - bytes.begin(), std::vector<std::uint8_t>(count, count + 4)};
    *(count + 1) |= 0x01;  // 50 samples become 65,586
    brimlo::testing::writeFile(path, bytes);

    QXThumbnailerSource source;
    source.path = path.string();
    source.durationUs = 2'000'000;
    source.patches = qxresil::PatchOverlay::build(qxresil::PatchList{restore});
    auto t = std::make_shared<QXTimelineThumbnailer>(source, nullptr, nullptr, nullptr);
    t->requestPreviewAt(1.5);
    std::shared_ptr<const QXTimelinePreviewImage> picture;
    ASSERT_TRUE(loop.runUntil([&] { return (picture = t->previewImageAt(1.5, nullptr)) != nullptr; }, 20s));
    ASSERT_EQ(picture->width, 162);
    ASSERT_EQ(picture->height, 216);
    const auto reference = brimlo::testing::readFile(brimlo::testing::fixturePath("thumb_rot90.162x216.rgb"));
    EXPECT_LT(meanDifference(*picture, reference), 6.0);
    t->shutdown();
    EXPECT_EQ(brimlo::testing::readFile(path), bytes);
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

TEST(ThumbnailerWorkerTest, DroppingTheThumbnailerWithoutShutdownEndsTheWorkerAndClosesTheFile) {
    platform::RunLoop loop;
    const std::string path = std::filesystem::canonical(brimlo::testing::fixturePath("thumb_sweep_30s.mp4")).string();
    const int before = openDescriptorsOf(path);
    auto t = makeThumbnailer("thumb_sweep_30s.mp4", 30'000'000, nullptr);
    t->requestPreviewAt(3.0);
    ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(3.0, nullptr) != nullptr; }, 20s));
    EXPECT_EQ(openDescriptorsOf(path), before + 1);
    EXPECT_EQ(qxthumb::liveWorkerCount(), 1);
    t.reset();  // no shutdown
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
    EXPECT_EQ(openDescriptorsOf(path), before);
}

// With the core's description of the stream, and without one (the worker
// analyses the stream itself: a transport stream's tables name only the codec).
TEST(ThumbnailerWorkerTest, TransportStreamTargetsAreFoundByTheBackwardScan) {
    platform::RunLoop loop;
    const std::string path = brimlo::testing::fixturePath("thumb_sparse_gop.ts").string();
    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(ctx, nullptr);
    const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    const AVStream* st = ctx->streams[index];
    // The timeline starts at the stream's first picture.
    const std::int64_t originUs = av_rescale_q(st->start_time, st->time_base, AVRational{1, 1'000'000});

    for (const bool described : {true, false}) {
        QXThumbnailerSource source;
        source.path = path;
        source.durationUs = 12'000'000;
        source.timelineOriginUs = originUs;
        if (described) {
            source.videoParams = st->codecpar;
            source.videoStreamIndex = index;
            source.videoStreamId = st->id;
        }
        auto t = std::make_shared<QXTimelineThumbnailer>(source, nullptr, nullptr, nullptr);
        t->requestPreviewAt(10.6);  // the keyframe at 10 s, ten seconds after the first
        bool exact = false;
        ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(10.6, &exact) != nullptr; }, 20s)) << described;
        EXPECT_TRUE(exact);
        ASSERT_EQ(t->encodedByKey().size(), 1u);
        EXPECT_NEAR(static_cast<double>(t->encodedByKey().begin()->first), 10'000'000.0, 100'000.0);
        // A later target before the next keyframe resolves to the same key.
        t->requestPreviewAt(10.9);
        ASSERT_TRUE(loop.runUntil([&] { return t->previewImageAt(10.9, &exact) && exact; }, 10s)) << described;
        EXPECT_EQ(t->encodedByKey().size(), 1u);
        // The keys table stays empty: a transport stream's index is not trusted.
        const auto dust = t->dustSnapshot();
        ASSERT_TRUE(dust);
        EXPECT_EQ(dust->keyCount(), 0u);
        t->shutdown();
    }
    avformat_close_input(&ctx);
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

TEST(ThumbnailerWorkerTest, SweepPlanSpreadsTargetsOverTheTimelineCoarseToFine) {
    unsetenv("QX_THUMBS_MAX");
    struct Case {
        const char* what;
        std::int64_t durationUs;
        std::size_t keyframes;
        bool remote;
        std::size_t targets;
    } cases[] = {
        {"2 s: no plan", 2'000'000, 0, false, 0},
        {"3 s: shorter than one slice", 3'000'000, 0, false, 0},
        {"60 s, 200 keyframes", 60'000'000, 200, false, 12},
        {"untrusted index: 16 at most", 600'000'000, 0, false, 16},
        {"2 h, 2000 keyframes", 7'200'000'000, 2000, false, 120},
        {"2 h on a remote volume", 7'200'000'000, 2000, true, 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qxthumb::sweepPlan(0, c.durationUs, c.keyframes, c.remote).size(), c.targets) << c.what;
    setenv("QX_THUMBS_MAX", "1000", 1);
    EXPECT_EQ(qxthumb::sweepPlan(0, 7'200'000'000, 2000, false).size(), 1000u);
    setenv("QX_THUMBS_MAX", "0", 1);
    EXPECT_TRUE(qxthumb::sweepPlan(0, 7'200'000'000, 2000, false).empty());
    unsetenv("QX_THUMBS_MAX");
    // Eight slices of 80 s from an origin of 5 s: the middles, bit-reversed.
    const std::vector<std::int64_t> plan = qxthumb::sweepPlan(5'000'000, 80'000'000, 8, false);
    const std::vector<std::int64_t> expected = {10'000'000, 50'000'000, 30'000'000, 70'000'000,
                                                20'000'000, 60'000'000, 40'000'000, 80'000'000};
    EXPECT_EQ(plan, expected);
}

// The whole program on a private X server, as a user sees it: the film's
// pictures are drawn by the GPU into the player window's own surface, and what
// the X server shows in that window is the fixture's frame-numbered picture
// (matched against the frames Debian's ffmpeg decodes from the same file);
// widgets stacked above the picture stay visible above the surface.
#include "program/PlayerOnX.hpp"

#include "platform/UserDefaults.hpp"
#include "shell/QXDefaultPlayer.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

namespace {

using brimlo::testing::XGrab;

// Mean absolute difference per channel (0..255) under which a grab shows a
// frame: the player's scaler and colour conversion differ from ffmpeg's by a
// few levels; another frame of the pattern or a flipped picture differs by tens.
constexpr double kSameFrame = 8.0;

// Every frame of the film as RGB at the size given, decoded by Debian's ffmpeg.
std::vector<std::vector<std::uint8_t>> referenceFrames(const std::filesystem::path& film, int width, int height,
                                                       const std::filesystem::path& scratch) {
    const auto out = scratch / "frames.rgb";
    if (!runFfmpeg({"-i", film.string(), "-vf",
                    "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic", "-f", "rawvideo",
                    "-pix_fmt", "rgb24", out.string()}))
        return {};
    const auto bytes = brimlo::testing::readFile(out);
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
    return frames;
}

// The grab brought to the film's own size: the mean of the window pixels
// each film pixel covers (the window is the film scaled up).
std::vector<std::uint8_t> toFilmSize(const XGrab& grab, int width, int height) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const int y0 = y * grab.height / height, y1 = std::max(y0 + 1, (y + 1) * grab.height / height);
        for (int x = 0; x < width; ++x) {
            const int x0 = x * grab.width / width, x1 = std::max(x0 + 1, (x + 1) * grab.width / width);
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int yy = y0; yy < y1; ++yy)
                    for (int xx = x0; xx < x1; ++xx) sum += grab.at(xx, yy)[c];
                out[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(sum / ((y1 - y0) * (x1 - x0)));
            }
        }
    }
    return out;
}

// The frame the picture shows best and its mean difference.
std::pair<int, double> bestFrame(const std::vector<std::uint8_t>& picture,
                                 const std::vector<std::vector<std::uint8_t>>& frames) {
    std::pair<int, double> best{-1, std::numeric_limits<double>::max()};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].size() != picture.size()) continue;
        std::uint64_t sum = 0;
        // A frame already worse than the best is left after a row's worth.
        const double limit = best.second * static_cast<double>(picture.size());
        for (std::size_t b = 0; b < picture.size(); ++b) {
            sum += static_cast<std::uint64_t>(std::abs(frames[i][b] - picture[b]));
            if (b % 480 == 479 && static_cast<double>(sum) > limit) break;
        }
        const double mean = static_cast<double>(sum) / static_cast<double>(picture.size());
        if (mean < best.second) best = {static_cast<int>(i), mean};
    }
    return best;
}

// The pictures are compared with the film as decoded, so they are shown
// without matching them to the screen's colours (the layer's colour matching
// has tests of its own).
const std::map<std::string, std::string> kUnmatched = {{"QX_NO_COLORMATCH", "1"}};

TEST(ProgramWindow, UnderXTheFilmIsDrawnIntoTheWindowsOwnSurface) {
    PlayerOnX run(1280, 800, false);
    // 30 s: under a sanitizer on a busy machine the first picture can take
    // ten seconds and a grab with its comparison a second, and a 6 s film
    // ended on its last frame before three had been seen.
    const auto film = run.scratch.copyOf("h264_aac_30s.mp4");
    constexpr int kFilmWidth = 160, kFilmHeight = 120;
    const auto frames = referenceFrames(film, kFilmWidth, kFilmHeight, run.scratch.path());
    ASSERT_EQ(frames.size(), 750u) << "30 s at 25 fps";
    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}, kUnmatched));
    ASSERT_NO_FATAL_FAILURE(run.waitForSurface());
    EXPECT_NE(run.logText().find("[GPU] pictures go into the window's own surface"), std::string::npos)
        << "one line says which path";

    // Playing: the window shows frame after frame of the film, each one whole
    // and right side up, whatever size the window took.
    std::set<int> seen;
    std::pair<int, double> last{-1, 0};
    int grabWidth = 0, grabHeight = 0;
    ASSERT_TRUE(run.player->waitUntil([&] {
        auto now = brimlo::testing::grabWindow(run.x.display(), run.surface);
        if (!now) return false;
        grabWidth = now->width;
        grabHeight = now->height;
        last = bestFrame(toFilmSize(*now, kFilmWidth, kFilmHeight), frames);
        if (last.second < kSameFrame) seen.insert(last.first);
        return seen.size() >= 3;
    })) << "frames shown: "
        << seen.size() << ", last best match frame " << last.first << " at " << last.second << " in a " << grabWidth
        << "x" << grabHeight << " window; log:\n"
        << run.logText();

    run.endsCleanly();
}

// With matching on, as people run the player, a BT.2020-tagged film reaches
// the window matched to the screen (sRGB: Xvfb publishes no profile): the
// grabbed colour is lcms2's transform of the decoded colour from BT.2020 (the
// renderer's SDR curve) to sRGB, and plainly not the colour as decoded.
TEST(ProgramWindow, ABt2020FilmIsShownMatchedToTheScreen) {
    PlayerOnX run(1280, 800, false);
    const auto film = run.scratch.path() / "bt2020.mp4";
    ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=c=0x30B050:s=160x120:r=25:d=30", "-vf",
                           "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p", "-c:v", "libx264", "-preset",
                           "veryfast", "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt2020-10",
                           film.string()}));
    const auto decodedFile = run.scratch.path() / "decoded.rgb";
    ASSERT_TRUE(runFfmpeg({"-i", film.string(), "-vf", "scale=in_color_matrix=bt2020:in_range=tv", "-frames:v", "1",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", decodedFile.string()}));
    const auto decodedBytes = brimlo::testing::readFile(decodedFile);
    ASSERT_EQ(decodedBytes.size(), 160u * 120u * 3u);
    const std::size_t centre = (60u * 160u + 80u) * 3u;
    const std::uint8_t decoded[3] = {decodedBytes[centre], decodedBytes[centre + 1], decodedBytes[centre + 2]};

    // BT.2020 primaries, D65, the renderer's curve max(c^1.9609375, c/16).
    const cmsCIExyY d65{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE bt2020{{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
    constexpr double kGamma = 1.9609375;
    const cmsFloat64Number curve[5] = {kGamma, 1, 0, 1.0 / 16, std::pow(16.0, -1.0 / (kGamma - 1))};
    cmsToneCurve* tone = cmsBuildParametricToneCurve(nullptr, 4, curve);
    cmsToneCurve* tones[3] = {tone, tone, tone};
    cmsHPROFILE from = cmsCreateRGBProfile(&d65, &bt2020, tones);
    cmsFreeToneCurve(tone);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        cmsCreateTransform(from, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    ASSERT_TRUE(transform);
    std::uint8_t want[3] = {0, 0, 0};
    cmsDoTransform(transform, decoded, want, 1);
    cmsDeleteTransform(transform);
    cmsCloseProfile(from);
    cmsCloseProfile(srgb);
    int apart = 0;
    for (int c = 0; c < 3; ++c) apart = std::max(apart, std::abs(want[c] - decoded[c]));
    ASSERT_GT(apart, 20) << "a colour the match changes";

    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}));
    ASSERT_NO_FATAL_FAILURE(run.waitForSurface());
    // The player's colour conversion and the match's table differ from
    // ffmpeg and lcms2 by a few levels; the unmatched colour is tens away.
    constexpr int kNear = 6;
    int worst = 255;
    std::array<int, 3> seen{};
    EXPECT_TRUE(run.player->waitUntil([&] {
        auto grab = brimlo::testing::grabWindow(run.x.display(), run.surface);
        if (!grab || grab->width < 4 || grab->height < 4) return false;
        const std::uint8_t* p = grab->at(grab->width / 2, grab->height / 2);
        worst = 0;
        for (int c = 0; c < 3; ++c) {
            seen[static_cast<std::size_t>(c)] = p[c];
            worst = std::max(worst, std::abs(p[c] - want[c]));
        }
        return worst <= kNear;
    })) << "shown "
        << seen[0] << "," << seen[1] << "," << seen[2] << "; lcms2 " << int{want[0]} << "," << int{want[1]} << ","
        << int{want[2]} << "; decoded " << int{decoded[0]} << "," << int{decoded[1]} << "," << int{decoded[2]}
        << "; log:\n"
        << run.logText();

    run.endsCleanly();
}

// The picture's own X window lies over the player view: the pointer must pass
// through it, or a move over the picture never brings the hidden controls back.
TEST(ProgramWindow, APointerMovedOverThePictureBringsTheHiddenControlsBack) {
    PlayerOnX run(1280, 800, false);
    const auto film = run.scratch.copyOf("h264_aac_30s.mp4");
    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}, kUnmatched));
    ASSERT_NO_FATAL_FAILURE(run.waitForSurface());
    // The controls show once installed, then hide when the pointer stays away.
    ASSERT_TRUE(run.player->waitUntil([&] { return run.count("[Chrome] 空闲隐藏") >= 1; })) << run.logText();
    const std::size_t shown = run.count("[Chrome] 显示");
    int step = 0;
    EXPECT_TRUE(run.player->waitUntil([&] {
        ++step;
        brimlo::testing::movePointer(run.x.display(), run.surface, 40 + 7 * (step % 20), 40 + 5 * (step % 20));
        return run.count("[Chrome] 显示") > shown;
    })) << "the controls came back; log:\n"
        << run.logText();

    run.endsCleanly();
}

// A click on the picture, given by the X server's test extension as a
// person's mouse would, goes through the picture's own X window to the player
// view: a click hides the shown control bar, and every click is seen.
TEST(ProgramWindow, AClickOnThePictureReachesThePlayerView) {
    PlayerOnX run(1280, 800, false);
    const auto film = run.scratch.copyOf("h264_aac_30s.mp4");
    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}, kUnmatched));
    ASSERT_NO_FATAL_FAILURE(run.waitForSurface());
    ASSERT_TRUE(run.player->waitUntil([&] { return run.count("[Chrome] 显示") >= 1; })) << run.logText();
    // The window settles first: the player places it once the film's size is
    // known, and a press and release around that move read as a drag.
    std::optional<std::pair<int, int>> placed;
    int stillPolls = 0;
    ASSERT_TRUE(run.player->waitUntil([&] {
        const auto now = brimlo::testing::screenPosition(run.x.display(), run.surface);
        stillPolls = now && now == placed ? stillPolls + 1 : 0;
        placed = now;
        return stillPolls >= 25;  // half a second in place
    })) << run.logText();
    brimlo::testing::XTestInput input(run.x.display());
    ASSERT_TRUE(input.connected());
    // Apart by more than a double click's interval, which would toggle full screen.
    ASSERT_TRUE(input.click(run.surface, 60, 60));
    EXPECT_TRUE(run.player->waitUntil([&] { return run.count("[Chrome] 单击 → 隐藏") == 1; })) << run.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(input.click(run.surface, 60, 60));
    EXPECT_TRUE(run.player->waitUntil([&] { return run.count("[Chrome] 单击") == 2; })) << run.logText();

    run.endsCleanly();
}

// The readbacks each of the window's pacing summaries counts, in order.
std::vector<unsigned long> summaryReadbacks(const std::string& log) {
    static const std::string kMark = "readbacks=";
    std::vector<unsigned long> counts;
    for (auto at = log.find("[GPU] window "); at != std::string::npos; at = log.find("[GPU] window ", at + 1)) {
        const auto end = log.find('\n', at);
        const auto mark = log.find(kMark, at);
        if (mark == std::string::npos || (end != std::string::npos && mark > end)) continue;
        counts.push_back(std::strtoul(log.c_str() + mark + kMark.size(), nullptr, 10));
    }
    return counts;
}

// The particle strip in a window whose film goes into its own surface is
// laid over the picture by the GPU: its frames go to the surface, and nothing
// is read back while the film plays with the controls and the strip shown.
TEST(ProgramWindow, TheParticleStripIsDrawnIntoTheWindowsSurface) {
    PlayerOnX run(1280, 800, false);
    const auto film = run.scratch.copyOf("h264_aac_30s.mp4");
    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}, {{"QX_NO_COLORMATCH", "1"},
                                                        {"QX_UI_DUST", "1"},
                                                        {"QX_UI_PIN", "1"},     // the controls stay up once shown
                                                        {"QX_VSTATS", "1"}}));  // the summaries count the readbacks
    ASSERT_NO_FATAL_FAILURE(run.waitForSurface());
    int step = 0;
    std::size_t summariesBefore = 0;
    ASSERT_TRUE(run.player->waitUntil([&] {
        ++step;
        brimlo::testing::movePointer(run.x.display(), run.surface, 40 + 7 * (step % 20), 40 + 5 * (step % 20));
        const std::string text = run.logText();
        summariesBefore = summaryReadbacks(text).size();
        return text.find("[Dust] 窗口表面 1") != std::string::npos && text.find("[Dust] 帧 1 ") != std::string::npos;
    })) << "the strip drew into the window's surface; log:\n"
        << run.logText();
    // Two whole summaries while the film plays with the strip shown.
    std::vector<unsigned long> readbacks;
    ASSERT_TRUE(run.player->waitUntil([&] {
        return (readbacks = summaryReadbacks(run.logText())).size() >= summariesBefore + 2;
    })) << run.logText();
    for (std::size_t i = summariesBefore; i < readbacks.size(); ++i)
        EXPECT_EQ(readbacks[i], 0u) << "summary " << i << "; log:\n" << run.logText();

    run.endsCleanly();
}

TEST(ProgramWindow, TheWelcomeScreenAboveTheSurfaceIsSeen) {
    PlayerOnX run(1280, 800, false);
    {
        // A first launch asks once whether to become the default player, in a
        // dialog over the welcome page that would cover part of what is measured.
        platform::UserDefaults defaults(run.scratch.path() / "config" / "BrimloPlayer" / "defaults.json");
        defaults.set(QXDefaultPlayer::kPromptShownKey, true);
        ASSERT_TRUE(defaults.synchronize());
    }
    ASSERT_NO_FATAL_FAILURE(run.start({}, kUnmatched));
    ASSERT_NO_FATAL_FAILURE(run.waitForSurface());
    // The welcome page's own colour (16, 16, 18), not the surface's black, fills most of the window.
    double share = 0;
    EXPECT_TRUE(run.player->waitUntil([&] {
        const auto windows = brimlo::testing::mappedTopLevelWindows(run.x.display(), 100, 100);
        if (windows.empty()) return false;
        auto grab = brimlo::testing::grabWindow(run.x.display(), windows.front());
        if (!grab) return false;
        std::size_t grey = 0;
        const std::size_t pixels = static_cast<std::size_t>(grab->width) * grab->height;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = grab->rgb.data() + 3 * i;
            if (p[0] == 16 && p[1] == 16 && p[2] == 18) ++grey;
        }
        share = static_cast<double>(grey) / static_cast<double>(pixels);
        return share > 0.5;
    })) << "welcome grey covers "
        << share << " of the window; log:\n"
        << run.logText();
    ASSERT_TRUE(run.player->signal(SIGTERM));
    EXPECT_TRUE(run.player->waitForExit());
}

}  // namespace

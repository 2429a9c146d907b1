// Dolby Vision pictures checked against an independent renderer: Debian's
// mpv drawing with --vo=gpu-next (its library's own reshaping and colour
// metadata) on llvmpipe under Xvfb. The two renderers tone-map PQ to SDR
// with their own curves, so what is compared first is the effect of the
// metadata: per fixture, the picture with its RPUs minus the same stream
// without them (removed by Debian's ffmpeg), in our drawn picture and in
// mpv's window screenshot; the tone maps largely cancel in that difference.
// The pictures with their metadata are compared as well, within a wider
// margin.
//
// Each case first shows that mpv applies the metadata at all (its two
// pictures differ). Debian's build reads no RPU of an AV1 or an H.264
// stream, so profiles 10 and 9 only check that mpv still does not.
// Skipped without mpv, ffmpeg or xvfb-run.
#include "GpuTestSupport.hpp"

#include "decode/QXDoviWrapping.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "demux/Demuxer.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/SubmitMailbox.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/ReferenceFrames.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/RunLoop.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using brimlo::testing::RgbImage;
using platform::gpu::PresentedImage;
using qx::QXMetalRenderer;

namespace fs = std::filesystem;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Runs a shell command line of ours (paths quoted); true on exit status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The stream's pictures without their Dolby Vision metadata: the RPU NAL
// units (HEVC type 62, H.264 type 28) or metadata OBUs (AV1 type 5) left out.
bool withoutMetadata(const fs::path& in, const fs::path& out, int removedType) {
    return run("ffmpeg -nostdin -v error -y -i " + quoted(in) + " -map 0:v:0 -c copy -bsf:v filter_units=remove_types=" +
               std::to_string(removedType) + " " + quoted(out));
}

// mpv's window at 1.0 s, paused, the picture unscaled in a window of its size,
// drawn for an sRGB BT.709 display as ours is, its HDR peak taken from the
// stream's metadata. The PNG is 8-bit and untagged: a 16-bit one would be
// read as linear light and re-encoded.
std::optional<RgbImage> mpvPicture(const fs::path& clip, const fs::path& dir, const std::string& name) {
    const fs::path script = dir / "shot.lua", png = dir / (name + ".png");
    std::ofstream(script) << "local out = mp.get_opt('shot-out')\n"
                             "local done = false\n"
                             "mp.register_event('playback-restart', function()\n"
                             "  if done then return end\n"
                             "  done = true\n"
                             "  mp.add_timeout(0.5, function()\n"
                             "    mp.commandv('screenshot-to-file', out, 'window')\n"
                             "    mp.command('quit')\n"
                             "  end)\n"
                             "end)\n";
    const std::string command =
        "timeout 120 xvfb-run -a -s '-screen 0 640x480x24' mpv --no-config --vo=gpu-next --gpu-context=x11egl "
        "--gpu-sw=yes --hwdec=no --ao=null --pause --start=1.0 --geometry=320x240 --no-border --video-unscaled=yes "
        "--osd-level=0 --hdr-compute-peak=no --target-trc=srgb --target-prim=bt.709 --screenshot-tag-colorspace=no "
        "--screenshot-high-bit-depth=no "
        "--script=" +
        quoted(script) + " --script-opts=shot-out=" + png.string() + " " + quoted(clip);
    if (!run(command) || !fs::exists(png)) return std::nullopt;
    return brimlo::testing::decodePNG(brimlo::testing::readFile(png));
}

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The picture a session decodes at `ptsUs`: the engine's demuxer and the
// session's wrap of a software decoder (metadata attached to the picture).
platform::PixelBufferRef decodedPicture(const fs::path& path, std::int64_t ptsUs) {
    qx::Demuxer demuxer;
    if (demuxer.open(path.string(), true) != 0) return nullptr;
    const AVStream* st = demuxer.formatContext()->streams[demuxer.videoIndex()];
    std::unique_ptr<QXVideoDecoding> decoder = QXWrapDoviDecoder(std::make_unique<QXFFmpegDecoder>(), st->codecpar,
                                                                 st->time_base.num, st->time_base.den, nullptr);
    if (!decoder || decoder->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den) != 0)
        return nullptr;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    platform::PixelBufferRef found;
    for (int i = 0; i < 1000 && !found; ++i) {
        const bool more = demuxer.readPacket(pkt.get()) == 1;
        if (more && pkt->stream_index != demuxer.videoIndex()) {
            av_packet_unref(pkt.get());
            continue;
        }
        QXDecodedVideoOutput out = decoder->decodePacketOutput(more ? pkt.get() : nullptr);
        av_packet_unref(pkt.get());
        if (out.pixelBuffer && std::llabs(out.ptsUs - ptsUs) < 1000) found = out.pixelBuffer;
        if (!more && !out.pixelBuffer) break;
    }
    decoder->shutdown();
    return found;
}

RgbImage rgbOf(const PresentedImage& im) {
    RgbImage out{im.width, im.height, std::vector<std::uint8_t>(static_cast<std::size_t>(im.width) * im.height * 3)};
    const bool bgra = im.pixelFormat == platform::gpu::PixelFormat::BGRA8Unorm;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            const std::uint8_t* p = &im.pixels[static_cast<std::size_t>(y) * im.bytesPerRow + x * 4u];
            std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * im.width + x) * 3];
            o[0] = bgra ? p[2] : p[0];
            o[1] = p[1];
            o[2] = bgra ? p[0] : p[2];
        }
    return out;
}

double meanAbsolute(const RgbImage& a, const RgbImage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

// Mean over every channel of |(a1 - a0) - (b1 - b0)|: how far the two
// effects of the metadata lie apart, in 8-bit levels.
double effectDistance(const RgbImage& a1, const RgbImage& a0, const RgbImage& b1, const RgbImage& b0) {
    double sum = 0;
    for (std::size_t i = 0; i < a1.pixels.size(); ++i)
        sum += std::abs((int(a1.pixels[i]) - int(a0.pixels[i])) - (int(b1.pixels[i]) - int(b0.pixels[i])));
    return sum / static_cast<double>(a1.pixels.size());
}

// Mean of the signed difference (brightness moved by the metadata).
double meanSigned(const RgbImage& a, const RgbImage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += int(a.pixels[i]) - int(b.pixels[i]);
    return sum / static_cast<double>(a.pixels.size());
}

class DoviAgainstMpv : public ::testing::Test {
protected:
    void SetUp() override {
        if (!executable("/usr/bin/mpv") || !executable("/usr/bin/xvfb-run") || !executable("/usr/bin/ffmpeg"))
            GTEST_SKIP() << "Debian's mpv, ffmpeg and xvfb-run are needed";
        ASSERT_TRUE(gputest::device());
        layer->setEdrHeadroom(1.0, 1.0);
        layer->setDisplayColorProfile(nullptr);
        layer->setPresenter(presenter.presenter());
        r = QXMetalRenderer::initWithLayer(layer, 3);
        ASSERT_TRUE(r);
        r->setViewportPixelSize(320, 240);
        r->setDoviMappingEnabled(true);
        r->synchronizeOutputModeWithCompletion([](bool) {});
        ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(r->snapshot().doviPipeline); }, 20s));
    }
    void TearDown() override {
        if (r) {
            EXPECT_TRUE(loop.runUntil(
                [&] { return !r->specializedBuildRunning() && !r->submitMailbox()->state().drainScheduled; }, 60s));
        }
    }
    std::optional<RgbImage> ours(const fs::path& clip) {
        const platform::PixelBufferRef frame = decodedPicture(clip, 1'000'000);
        if (!frame) return std::nullopt;
        const auto before = r->committedFrameCount();
        const auto shown = presenter.count();
        if (!r->renderPixelBuffer(frame) || !loop.runUntil([&] { return r->committedFrameCount() > before; }, 60s) ||
            !loop.runUntil([&] { return !r->submitMailbox()->state().drainScheduled; }, 20s) ||
            !presenter.waitForCount(shown + 1, 60'000'000))
            return std::nullopt;
        const auto image = presenter.lastImage();
        if (!image || image->width != 320 || image->height != 240) return std::nullopt;
        return rgbOf(*image);
    }
    platform::RunLoop loop;
    platform::gpu::HeadlessPresenter presenter;
    std::shared_ptr<platform::gpu::Layer> layer = std::make_shared<platform::gpu::Layer>();
    std::shared_ptr<QXMetalRenderer> r;
};

// The tolerances, as the mean over the picture of the absolute difference
// per 8-bit channel. The two renderers tone-map PQ to SDR with their own
// curves (ours takes Dolby Vision pictures to a 100-nit target, mpv to 203
// nits), so their pictures differ by a few levels even where both apply the
// metadata alike; a wrong matrix, offset or curve moves them by 15 to 40.
// Measured here (llvmpipe, mpv 0.35): effects 4.3 (8.1) and 6.2 (8.4) apart,
// pictures with their metadata 3.9 (8.1, 8.4) and 7.0 (5) apart.
constexpr double kEffectTolerance = 8.0;
constexpr double kPictureTolerance = 10.0;

TEST_F(DoviAgainstMpv, TheMetadataChangesThePictureAsMpvChangesIt) {
    struct Case {
        const char* clip;
        int removedType;
        bool mpvApplies;    // whether Debian's build reads the stream's RPUs
        bool plainDefined;  // whether the stream means anything without them
    } cases[] = {
        {"dovi_p81_rpu.mp4", 62, true, true},  // 8.1: luma to three quarters, over HDR10
        {"dovi_p84.mp4", 62, true, true},      // 8.4: the same RPUs over an HLG base
        {"dovi_p5.mp4", 62, true, false},      // 5: the base layer is IPT
        {"dovi_p10.mp4", 5, false, true},      // AV1: luma to three quarters
        {"dovi_p9.mp4", 28, false, true},      // H.264: luma to three quarters
    };
    brimlo::testing::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const fs::path clip = brimlo::testing::fixturePath(c.clip);
        const fs::path plain = dir.path() / (std::string("plain_") + c.clip);
        ASSERT_TRUE(withoutMetadata(clip, plain, c.removedType));
        const auto oursDv = ours(clip), oursPlain = ours(plain);
        ASSERT_TRUE(oursDv && oursPlain);
        const auto mpvDv = mpvPicture(clip, dir.path(), "dv"), mpvPlain = mpvPicture(plain, dir.path(), "plain");
        ASSERT_TRUE(mpvDv && mpvPlain) << "mpv gave no screenshot";
        ASSERT_EQ(mpvDv->width, 320);
        ASSERT_EQ(mpvDv->height, 240);
        const double oursMoved = meanAbsolute(*oursDv, *oursPlain), mpvMoved = meanAbsolute(*mpvDv, *mpvPlain);
        const double effects = effectDistance(*oursDv, *oursPlain, *mpvDv, *mpvPlain);
        const double pictures = meanAbsolute(*oursDv, *mpvDv);
        std::printf("%s: ours moved %.2f (signed %.2f), mpv moved %.2f (signed %.2f); effects %.2f apart, "
                    "pictures with metadata %.2f apart\n",
                    c.clip, oursMoved, meanSigned(*oursDv, *oursPlain), mpvMoved, meanSigned(*mpvDv, *mpvPlain),
                    effects, pictures);
        if (!c.mpvApplies) {
            EXPECT_LT(mpvMoved, 0.5) << "Debian's mpv reads these RPUs now: compare the effects";
            continue;
        }
        EXPECT_GT(mpvMoved, 4.0) << "mpv applies the metadata";
        EXPECT_GT(oursMoved, 4.0) << "ours applies the metadata";
        if (c.plainDefined) {
            EXPECT_LT(effects, kEffectTolerance);
        }
        EXPECT_LT(pictures, kPictureTolerance);
    }
}

}  // namespace

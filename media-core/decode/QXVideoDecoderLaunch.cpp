/*
 * Sets up a QXVideoDecoder for H.264 and then HEVC from built-in parameter sets and shuts each one
 * down without decoding a packet. QXPrewarmVideoDecoders claims the job through an atomic flag, so
 * a later caller returns at once, and queues the task at utility priority. The task checks the
 * open flag before each codec; a set-up already under way is not interrupted.
 */
#include "decode/QXVideoDecoderLaunch.hpp"

#include "decode/QXVideoDecoder.hpp"

#include "BrimloPlayerZovudArod/QXVideoDecoders.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Env.hpp"
#include "platform/FormatDescription.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <vector>

namespace {

// A 128 x 96 Baseline H.264 configuration: the smallest session that still
// loads the decoder.
constexpr std::uint8_t kWarmupAvcC[] = {
    0x01, 0x42, 0x00, 0x0A, 0xFD, 0xE1, 0x00, 0x07, 0x67, 0x42, 0x00,
    0x0A, 0xF8, 0x41, 0xA2, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x06, 0xE2,
};

// A 1920 x 1080 Main-profile HEVC stream's parameter sets (progressive,
// frame only, level 4); the 'hvcC' record is built from them.
constexpr std::uint8_t kWarmupVps[] = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x78, 0x95, 0x94, 0x09};
constexpr std::uint8_t kWarmupSps[] = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                                       0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x78, 0xA0, 0x03, 0xC0, 0x80,
                                       0x11, 0x07, 0xCB, 0x96, 0x56, 0x54, 0xA4, 0xC2, 0xF0, 0x16, 0x80,
                                       0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0C, 0x84};
constexpr std::uint8_t kWarmupPps[] = {0x44, 0x01, 0xC0, 0x73, 0xC0, 0x89};

std::atomic<bool> gWarmupClaimed{false};
std::atomic<bool> gOpenBegun{false};

void warmUp(int codecId, int width, int height, const std::vector<std::uint8_t>& extradata) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par) return;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = static_cast<AVCodecID>(codecId);
    par->width = width;
    par->height = height;
    // The codec parameters own this buffer and avcodec_parameters_free releases it, so it must
    // come from FFmpeg's allocator. The zeroed padding lets bitstream readers run past the end;
    // extradata_size leaves it out, so the 22-byte H.264 record is reported as 22.
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata) {
        std::memcpy(par->extradata, extradata.data(), extradata.size());
        par->extradata_size = static_cast<int>(extradata.size());
        // The set-up result is ignored because shutdown follows either way.
        QXVideoDecoder decoder;
        (void)decoder.setupWithCodecParameters(par, 1, 1);
        decoder.shutdown();
    }
    avcodec_parameters_free(&par);
}

}  // namespace

void QXVideoDecoder::warmUpDecoderForCodecID(int codecId) {
    // Tested after the claim, so when the variable is present the flag is still taken and both
    // codec calls return at once.
    if (platform::env::present("QX_NO_WARMUP")) return;
    if (codecId == AV_CODEC_ID_H264) {
        warmUp(codecId, 16, 16, std::vector<std::uint8_t>(std::begin(kWarmupAvcC), std::end(kWarmupAvcC)));
    } else if (codecId == AV_CODEC_ID_HEVC) {
        const std::vector<platform::ParameterSet> sets = {kWarmupVps, kWarmupSps, kWarmupPps};
        if (auto hvcC = platform::buildHvcC(sets, 4)) warmUp(codecId, 1920, 1080, *hvcC);
    }
}

namespace qx {

std::atomic<bool>& videoDecoderWarmupClaimed() { return gWarmupClaimed; }
std::atomic<bool>& videoDecoderOpenBegun() { return gOpenBegun; }

// exchange returns the old value in one atomic step: the first caller gets false and wins, and of
// two racing threads only one can. A separate load and store would let both through.
bool claimVideoDecoderWarmup() { return !gWarmupClaimed.exchange(true); }

void runVideoDecoderWarmup(const std::function<void(int)>& warmOne) {
    auto warm = warmOne ? warmOne : [](int id) { QXVideoDecoder::warmUpDecoderForCodecID(id); };
    if (gOpenBegun.load()) return;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    warm(AV_CODEC_ID_H264);
    // An open that begins during the H.264 set-up is noticed here, which skips HEVC and the timing
    // line as well.
    if (gOpenBegun.load()) return;
    warm(AV_CODEC_ID_HEVC);
    if (platform::log::debugEnabled())
        platform::log::debug("[Launch] VT预热(main入口): %lldms",
                             static_cast<long long>((platform::clock::uptimeMicros() - t0) / 1000));
}

void resetVideoDecoderLaunchFlagsForTesting() {
    gWarmupClaimed.store(false);
    gOpenBegun.store(false);
}

}  // namespace qx

void QXPrewarmVideoDecoders() {
    if (!qx::claimVideoDecoderWarmup()) return;
    platform::globalQueue(platform::Qos::utility)->async([] { qx::runVideoDecoderWarmup(); });
}


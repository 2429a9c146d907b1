/*
 * Opens a decoder for the enhancement layer. The request's parameter sets become codec parameters,
 * which are offered to the hardware decoder first, unless software is preferred, and then to the
 * software decoder. A decoder whose setup fails is shut down before the next step. The result is
 * null when the parameters cannot be allocated or no decoder accepts them, so callers must be
 * ready to go on without one.
 */
#include "decode/DoviEnhancementDecoder.hpp"

#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"
#include "decode/VideoParameterSets.hpp"
#include "platform/FormatDescription.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace qx {
namespace {

// avcodec_parameters_free() wants the pointer's address and also frees the extradata, so each
// early return in makeParameters() releases everything built so far.
struct ParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersDeleter>;

// Codec parameters of the enhancement layer; null when an allocation fails.
ParametersPtr makeParameters(const DoviEnhancementDecoderRequest& r) {
    ParametersPtr par(avcodec_parameters_alloc());
    if (!par) return nullptr;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_HEVC;
    // Every depth other than 8 is described as 10-bit.
    par->format = r.bitDepth == 8 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV420P10LE;
    par->color_range = AVCOL_RANGE_MPEG;
    par->video_delay = r.videoDelay;
    std::vector<platform::ParameterSet> sets;
    std::vector<std::uint8_t> annexB;
    for (const auto& set : r.chain) {
        // Empty sets are left out, so the extradata may hold fewer units than the chain has
        // entries.
        if (set.empty()) continue;
        sets.emplace_back(set.data(), set.size());
        vps::appendAnnexB(annexB, set);
    }
    // The picture size comes from parsing the sets. With fewer than two of them, or when parsing
    // fails, width and height keep their initial 0 and setup is still tried with the extradata
    // alone.
    if (sets.size() > 1) {
        platform::FormatDescriptionRef fd;
        if (platform::FormatDescription::createVideoFromHEVCParameterSets(sets, 4, nullptr, &fd) == platform::noErr &&
            fd && fd->dimensions().width > 0 && fd->dimensions().height != 0) {
            par->width = fd->dimensions().width;
            par->height = fd->dimensions().height;
        }
    }
    // This must come from FFmpeg's allocator because the parameters' deleter frees it with the
    // matching call; the zeroed padding is there for readers that run past the end.
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return nullptr;
    if (!annexB.empty()) std::memcpy(par->extradata, annexB.data(), annexB.size());
    par->extradata_size = static_cast<int>(annexB.size());
    return par;
}

std::unique_ptr<QXVideoDecoding> makeHardware(const DoviEnhancementDecoderRequest& r, const AVCodecParameters* par) {
    auto hw = std::make_unique<QXVideoDecoder>();
    hw->setQxLogId(r.logId);
    hw->setOutputWidthHint(r.widthHint);
    hw->setOutputHeightHint(r.heightHint);
    hw->setFirstPacketHint(r.firstAccessUnit);
    // Every consumer of the layer (the video pass, the reconstruction of the
    // frame generator) samples its chroma from one interleaved plane.
    hw->setTwoPlaneOutputOnly(true);
    const int ret = hw->setupWithCodecParameters(par, r.timeBase.num, r.timeBase.den);
    // The first access unit serves setup alone: the hint is cleared whether setup succeeded or
    // not, before the decoder is handed out.
    hw->setFirstPacketHint(std::nullopt);
    if (ret == 0) return hw;
    hw->shutdown();
    return nullptr;
}

std::unique_ptr<QXVideoDecoding> makeSoftware(const DoviEnhancementDecoderRequest& r, const AVCodecParameters* par) {
    auto sw = std::make_unique<QXFFmpegDecoder>();
    sw->setQxLogId(r.logId);
    sw->preserveChromaLocation = true;
    sw->outputWidthHint = r.widthHint;
    sw->outputHeightHint = r.heightHint;
    // Only the software decoder is told about single-frame use; the hardware path ignores that
    // field of the request.
    sw->singleFrameMode = r.singleFrame;
    const int ret = sw->setupWithCodecParameters(par, r.timeBase.num, r.timeBase.den);
    if (ret == 0) return sw;
    sw->shutdown();
    if (platform::log::debugEnabled())
        platform::log::debugCore(r.logId, "[DoVi] software EL setup failed ret=%d %dx%d", ret, par->width, par->height);
    return nullptr;
}

}  // namespace

std::unique_ptr<QXVideoDecoding> makeDoviEnhancementDecoder(const DoviEnhancementDecoderRequest& request) {
    const ParametersPtr par = makeParameters(request);
    if (!par) return nullptr;
    std::unique_ptr<QXVideoDecoding> decoder;
    if (!request.preferSoftware) decoder = makeHardware(request, par.get());
    // decoder is null here either because hardware was skipped or because its setup failed. There
    // is no way back: when software was preferred and fails, hardware is not tried.
    if (!decoder) decoder = makeSoftware(request, par.get());
    if (platform::log::debugEnabled())
        platform::log::debugCore(request.logId, "[DoVi] enhancement decoder=%s",
                                 decoder ? decoder->decoderName().c_str() : "unavailable; compatible BL");
    return decoder;
}

}  // namespace qx

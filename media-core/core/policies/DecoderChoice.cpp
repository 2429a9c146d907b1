/*
 * Decides whether a stream needs software decoding and whether racing for the first frame pays
 * off. The race decision takes plain values, among them whether the stream's signature is known
 * and whether a hardware decoder has been loaded. Both facts live in one process-wide history, the
 * signatures under a mutex and the loaded flag as an atomic.
 */
#include "core/policies/DecoderChoice.hpp"

#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <atomic>
#include <set>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/defs.h>
#include <libavutil/pixdesc.h>
}

namespace qx {
namespace {
// H.264 High 4:4:4 Predictive and CAVLC 4:4:4 Intra.
constexpr int kProfileHigh444Predictive = 244, kProfileCavlc444Intra = 44;
}  // namespace

bool softwareDecodingRequired(const AVCodecParameters* par, int matrix, bool forced) {
    if (forced || !par) return true;
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
        d && (d->flags & AV_PIX_FMT_FLAG_RGB))
        return true;
    if (par->codec_id == AV_CODEC_ID_H264) {
        int profile = par->profile;
        // Unknown profile: byte 1 of an avcC record (AVCProfileIndication).
        if (profile < 0 && par->extradata && par->extradata_size > 3 && par->extradata[0] == 1)
            profile = par->extradata[1];
        // An unknown profile that the extradata could not supply stays negative and matches
        // neither value.
        if (profile == kProfileHigh444Predictive || profile == kProfileCavlc444Intra) return true;
    }
    return matrix == 0;
}

}  // namespace qx

namespace qx {
namespace {
// 3840 × 2160: from here on a high-depth picture decodes faster in hardware than in the race.
constexpr std::int64_t kLargePictureArea = 8294400;
constexpr int kHighBitDepthAbove = 9;

struct HardwareHistory {
    platform::Mutex mtx;
    std::set<std::uint64_t> known GUARDED_BY(mtx);
    std::atomic<bool> loaded{false};
};
// Built on first use; the language makes that initialization thread-safe.
HardwareHistory& history() {
    static HardwareHistory h;
    return h;
}
}  // namespace

// The pixel format wins over bits_per_raw_sample, and 8 is the fallback when neither tells.
int streamBitDepth(const AVCodecParameters* par) {
    if (!par) return 8;
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
        d && d->nb_components > 0)
        return d->comp[0].depth;
    return par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : 8;
}

// Packs the fields side by side, codec id in the upper 32 bits. H.264 4:2:0 at 8 bits with profile
// 100 has the low half 1 + 4 + (8 << 4) + (101 << 12) = 413829.
std::uint64_t streamSignature(const AVCodecParameters* par) {
    if (!par) return 0;
    std::uint64_t chromaH = 0, chromaW = 0;
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format))) {
        chromaH = d->log2_chroma_h & 3u;
        chromaW = d->log2_chroma_w & 3u;
    }
    const std::uint64_t depth = static_cast<std::uint64_t>(streamBitDepth(par)) & 0x3Fu;
    // Shifted up by one so that profile 0 differs from an unknown profile, which is stored as 0.
    const std::uint64_t profile = par->profile < 0 ? 0 : (static_cast<std::uint64_t>(par->profile) + 1) & 0xFFFFFu;
    return chromaH | (chromaW << 2) | (depth << 4) | (profile << 12) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(par->codec_id)) << 32);
}

bool streamSignatureKnown(std::uint64_t signature) {
    HardwareHistory& h = history();
    platform::MutexLock lock(h.mtx);
    return h.known.count(signature) != 0;
}

void markStreamSignatureKnown(std::uint64_t signature) {
    HardwareHistory& h = history();
    platform::MutexLock lock(h.mtx);
    h.known.insert(signature);
}

bool hardwareDecoderLoaded() { return history().loaded.load(); }
void noteHardwareDecoderLoaded() { history().loaded.store(true); }

void forgetHardwareDecoderHistoryForTesting() {
    HardwareHistory& h = history();
    platform::MutexLock lock(h.mtx);
    h.known.clear();
    h.loaded.store(false);
}

bool firstFrameRaceWorthIt(bool signatureKnown, bool hardwareLoaded, int width, int height, int bitDepth) {
    if (signatureKnown) return false;
    // Widened before multiplying, and negative sizes count as 0.
    const std::int64_t area = static_cast<std::int64_t>(std::max(width, 0)) * std::max(height, 0);
    // Skips the race only when all three hold: 3840 × 2160 at 10 bits with the decoder loaded
    // does, while 9 bits still races.
    return !(hardwareLoaded && area >= kLargePictureArea && bitDepth > kHighBitDepthAbove);
}

}  // namespace qx

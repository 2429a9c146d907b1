// QXVideoDecoder: the coded-scan evidence (what the parameter sets of the
// sample description and of the stream say about interlacing) and the
// frame-local deinterlacing request. The per-packet interpolation scan that
// builds on this evidence is in QXVideoDecoderInterpolationScan.cpp.
#include "decode/QXVideoDecoder.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace platform;
namespace vps = qx::vps;

void QXVideoDecoder::requestFrameLocalDeinterlacingForKnownCodedContent() {
    codedInterlacedSeen_ = true;
    requestFrameLocalDeinterlacingIfNeeded("decoder replacement");
}

void QXVideoDecoder::requestFrameLocalDeinterlacingIfNeeded(const char* reason) {
    // The attempt is marked only once a session exists, so an earlier call leaves the request open
    // for a later one. After that there is no retry: a failing status is only logged.
    if (!session_ || deinterlacePropertiesAttempted_) return;
    deinterlacePropertiesAttempted_ = true;
    ++deinterlaceRequests_;
    const OSStatus field = session_->setProperty(kVTDecompressionPropertyKey_FieldMode,
                                                 std::string(kVTDecompressionProperty_FieldMode_DeinterlaceFields));
    const OSStatus mode = session_->setProperty(kVTDecompressionPropertyKey_DeinterlaceMode,
                                                std::string(kVTDecompressionProperty_DeinterlaceMode_VerticalFilter));
    log::debugCore(qxLogId_, "[VT] 动态隔行证据 %s → 请求逐帧去隔行 field=%d mode=%d", reason ? reason : "未知", field,
                   mode);
}

void QXVideoDecoder::observeCodedParameterSets(vps::Bytes sets, bool baseline) {
    if (!isH264() && !isHEVC()) return;
    const bool hevc = isHEVC();
    const std::uint64_t fp = vps::spsFingerprint(sets, hevc);
    // Fingerprint 0 leaves all state untouched.
    if (fp == 0) return;
    const int verdict = hevc ? vps::hevcSpsScanVerdict(sets) : 0;
    if (hevc && verdict == 2) {
        codedInterlacedSeen_ = true;
        requestFrameLocalDeinterlacingIfNeeded("HEVC SPS");
    }
    if (baseline) {
        codedSPSFingerprint_ = fp;
        codedHEVCConfig_ = verdict;
        codedBaselineHEVCConfig_ = verdict;
        codedBaselineHadSets_ = true;
    } else if (codedSPSFingerprint_ != 0) {
        // Example: a baseline with verdict 1 followed by stream sets with another fingerprint and
        // verdict 2 taints the configuration and moves the current verdict to 2, while
        // codedBaselineHEVCConfig_ stays 1.
        if (fp != codedSPSFingerprint_) {
            codedConfigTainted_ = true;
            codedSPSFingerprint_ = fp;
            codedHEVCConfig_ = verdict;
        } else if (verdict == 2) {
            // With an unchanged fingerprint the verdict can only move to 2; a 0 or 1 here does not
            // overwrite what is stored.
            codedHEVCConfig_ = 2;
        }
        return;
    } else {
        codedSPSFingerprint_ = fp;
        codedHEVCConfig_ = verdict;
    }
    // Reached for a baseline or for the first sets seen without one. H.264 verdicts are fixed at 0
    // above, so the hevc test keeps them from tainting.
    if (hevc && verdict == 0) codedConfigTainted_ = true;
}

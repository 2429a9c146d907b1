// QXVideoDecoder: the coded-scan evidence (what the parameter sets say about
// interlacing), the frame-local deinterlacing request and the per-picture
// scan verdict. The per-packet parser inspection is not part of this decoder
// yet: with the scan on, a stream that is not known progressive or interlaced
// keeps the unknown verdict (fail closed).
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
    if (!session_ || deinterlacePropertiesAttempted_) return;
    deinterlacePropertiesAttempted_ = true;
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
        if (fp != codedSPSFingerprint_) {
            codedConfigTainted_ = true;
            codedSPSFingerprint_ = fp;
            codedHEVCConfig_ = verdict;
        } else if (verdict == 2) {
            codedHEVCConfig_ = 2;
        }
        return;
    } else {
        codedSPSFingerprint_ = fp;
        codedHEVCConfig_ = verdict;
    }
    if (hevc && verdict == 0) codedConfigTainted_ = true;
}

void QXVideoDecoder::resetInterpolationScanMarks() { reorder_.clearScanMarks(); }

void QXVideoDecoder::setInterpolationScanEnabled(bool enabled, const AVCodecParameters* par) {
    if (!enabled) {
        interpolationScanKnown_ = false;
        interpolationScanInterlaced_ = false;
        interpolationScanEnabled_ = false;
        interpolationCurrentPacketScanCovered_ = false;
        interpolationScanHEVCConfig_ = 0;
        interpolationScanAwaitingRandomAccess_ = false;
        interpolationScanSafeFromPTSUs_ = INT64_MAX;
        resetInterpolationScanMarks();
        return;
    }
    if (interpolationScanEnabled_) return;
    interpolationScanEnabled_ = true;
    interpolationScanKnown_ = false;
    interpolationScanInterlaced_ = false;
    interpolationCurrentPacketScanCovered_ = false;
    interpolationScanAwaitingRandomAccess_ = true;
    interpolationScanHEVCConfig_ = 0;
    interpolationScanSafeFromPTSUs_ = INT64_MAX;
    resetInterpolationScanMarks();
    if (!par) return;
    if (par->codec_id == AV_CODEC_ID_VP8 || par->codec_id == AV_CODEC_ID_VP9 || par->codec_id == AV_CODEC_ID_AV1) {
        // These codecs have no interlaced coding.
        interpolationScanKnown_ = true;
        interpolationScanAwaitingRandomAccess_ = false;
        interpolationScanSafeFromPTSUs_ = INT64_MIN;
        return;
    }
    if (codedInterlacedSeen_ || par->field_order > AV_FIELD_PROGRESSIVE) {
        interpolationScanKnown_ = true;
        interpolationScanInterlaced_ = true;
        interpolationScanAwaitingRandomAccess_ = false;
        interpolationScanSafeFromPTSUs_ = INT64_MAX;
    }
}

void QXVideoDecoder::inspectPacketForInterpolation(const AVPacket*) { interpolationCurrentPacketScanCovered_ = false; }

void QXVideoDecoder::scanVerdictForPicture(std::uint8_t* verdict, bool* covered) const {
    *verdict = 0;
    *covered = false;
    if (!interpolationScanEnabled_) return;
    if (interpolationScanKnown_) {
        if (interpolationScanInterlaced_) {
            *verdict = 2;
        } else if (interpolationScanSafeFromPTSUs_ == INT64_MIN) {
            *verdict = 1;
            *covered = true;
        } else if (interpolationCurrentPacketScanCovered_) {
            *verdict = 1;
            *covered = true;
        }
        return;
    }
    if (interpolationScanInterlaced_) *verdict = 2;
}

// QXVideoDecoder: the interpolation scan. Frame interpolation must not run
// on interlaced material, and the session does not say whether the pictures
// it returns were coded as fields. While the player core has interpolation
// on, every packet goes through a libavcodec parser that reads its field
// order and picture structure; with the parameter-set evidence this gives
// each packet a verdict (interlaced, progressive or unknown), which rides
// through the session as its sample's reference value and comes out with the
// packet's own picture, however late the session hands it out.
//
// Everything fails closed: malformed or conflicting parameter sets, a parser
// that cannot be rebuilt or an incomplete parse leave the verdict unknown
// until a key packet proves progressive again; an interlaced verdict stays
// until the scan is switched off.
//
// Runs on the decoder's caller thread only (set-up, decodePacketOutput,
// flush, setInterpolationScanEnabled).
#include "decode/QXVideoDecoder.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <unordered_map>

using namespace platform;
namespace vps = qx::vps;

namespace {

constexpr AVRational kMicros = {1, 1000000};

vps::Bytes bytesOf(const std::uint8_t* p, int size) {
    if (!p || size <= 0) return {};
    return vps::Bytes(p, static_cast<std::size_t>(size));
}

bool inherentlyProgressive(AVCodecID codec) {
    return codec == AV_CODEC_ID_VP8 || codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1;
}

// A sample's reference value: bit 3 says a verdict is there, bits 0-1 hold
// it, bit 2 the covered flag, the bits above the scan's epoch.
constexpr std::uintptr_t kMarkPresent = 8;
constexpr std::uintptr_t kMarkCovered = 4;
constexpr std::uintptr_t kMarkVerdict = 3;
constexpr int kMarkEpochShift = 4;
constexpr std::uintptr_t kMarkEpochMask = ~std::uintptr_t{0} >> kMarkEpochShift;

// What one parameter-set list of a packet (its side-data record or its own
// units) says: usable, the fingerprint of the whole list and of its SPS, and
// for HEVC the SPS scan verdict.
struct ListEvidence {
    vps::ParameterSetList list;
    std::uint64_t whole = 0;
    std::uint64_t sps = 0;
    int hevcVerdict = 0;
};

ListEvidence evidenceOf(vps::ParameterSetList list, bool hevc) {
    ListEvidence e;
    e.list = std::move(list);
    if (!e.list.valid) return e;
    e.whole = vps::fingerprint(e.list.bytes);
    e.sps = vps::spsFingerprint(e.list.bytes, hevc);
    e.hevcVerdict = hevc ? vps::hevcSpsScanVerdict(e.list.bytes) : 0;
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// The switch

void QXVideoDecoder::resetInterpolationScanMarks() { reorder_.clearScanMarks(); }

void QXVideoDecoder::closeInterpolationScanParser() {
    if (interpolationScanParser_) av_parser_close(interpolationScanParser_);
    interpolationScanParser_ = nullptr;
    avcodec_free_context(&interpolationScanContext_);
}

void QXVideoDecoder::freeInterpolationScanParameters() { avcodec_parameters_free(&interpolationScanParameters_); }

void QXVideoDecoder::takeInterlacedScanVerdict() {
    interpolationScanKnown_ = true;
    interpolationScanInterlaced_ = true;
    interpolationScanAwaitingRandomAccess_ = false;
    interpolationScanSafeFromPTSUs_ = INT64_MAX;
}

void QXVideoDecoder::resetInterpolationScanToUnknown() {
    interpolationScanKnown_ = false;
    interpolationScanAwaitingRandomAccess_ = true;
    interpolationScanSafeFromPTSUs_ = INT64_MAX;
}

void QXVideoDecoder::setInterpolationScanEnabled(bool enabled, const AVCodecParameters* par) {
    if (!enabled) {
        closeInterpolationScanParser();
        freeInterpolationScanParameters();
        interpolationScanParameterSetFp_ = 0;
        interpolationScanExtradataFp_ = 0;
        scanRepeatPacketFp_ = 0;
        scanRepeatRetainedFp_ = 0;
        interpolationScanNALLengthSize_ = 4;
        interpolationScanKnown_ = false;
        interpolationScanInterlaced_ = false;
        interpolationScanEnabled_ = false;
        interpolationCurrentPacketScanCovered_ = false;
        interpolationScanHEVCConfig_ = 0;
        interpolationScanAwaitingRandomAccess_ = false;
        interpolationScanSafeFromPTSUs_ = INT64_MAX;
        ++interpolationScanEpoch_;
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
    ++interpolationScanEpoch_;
    resetInterpolationScanMarks();
    if (!par) return;
    const vps::Bytes extradata = bytesOf(par->extradata, par->extradata_size);
    if (!extradata.empty()) {
        interpolationScanExtradataFp_ = vps::fingerprint(extradata);
        if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC)
            if (const int ls = vps::recordLengthSize(extradata, par->codec_id == AV_CODEC_ID_HEVC))
                interpolationScanNALLengthSize_ = ls;
    }
    if (inherentlyProgressive(par->codec_id)) {
        // These codecs have no interlaced coding.
        interpolationScanKnown_ = true;
        interpolationScanAwaitingRandomAccess_ = false;
        interpolationScanSafeFromPTSUs_ = INT64_MIN;
        return;
    }
    if (codedInterlacedSeen_ || par->field_order > AV_FIELD_PROGRESSIVE) {
        takeInterlacedScanVerdict();
        return;
    }
    interpolationScanParameters_ = avcodec_parameters_alloc();
    if (!interpolationScanParameters_) return;
    if (avcodec_parameters_copy(interpolationScanParameters_, par) < 0) {
        freeInterpolationScanParameters();
        return;
    }
    reseedInterpolationScanConfigFingerprint();
    if (interpolationScanHEVCConfig_ == 2) {
        takeInterlacedScanVerdict();
        return;
    }
    rebuildInterpolationScanParser();
}

bool QXVideoDecoder::rebuildInterpolationScanParser() {
    closeInterpolationScanParser();
    if (!interpolationScanParameters_) return false;
    interpolationScanParser_ = av_parser_init(interpolationScanParameters_->codec_id);
    interpolationScanContext_ = avcodec_alloc_context3(nullptr);
    if (interpolationScanParser_ && interpolationScanContext_ &&
        avcodec_parameters_to_context(interpolationScanContext_, interpolationScanParameters_) >= 0) {
        interpolationScanParser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        return true;
    }
    closeInterpolationScanParser();
    return false;
}

void QXVideoDecoder::reseedInterpolationScanConfigFingerprint() {
    interpolationScanParameterSetFp_ = 0;
    const AVCodecParameters* copy = interpolationScanParameters_;
    if (!copy || (copy->codec_id != AV_CODEC_ID_H264 && copy->codec_id != AV_CODEC_ID_HEVC)) return;
    const bool hevc = copy->codec_id == AV_CODEC_ID_HEVC;
    const auto list = vps::extractParameterSets(bytesOf(copy->extradata, copy->extradata_size), hevc,
                                                vps::ExtractMode::Record, interpolationScanNALLengthSize_);
    if (!list.valid || codedConfigTainted_ ||
        (codedSPSFingerprint_ != 0 && codedSPSFingerprint_ != vps::spsFingerprint(list.bytes, hevc))) {
        if (hevc) interpolationScanHEVCConfig_ = 0;
        return;
    }
    interpolationScanParameterSetFp_ = vps::fingerprint(list.bytes);
    if (hevc) interpolationScanHEVCConfig_ = codedHEVCConfig_;
}

// ---------------------------------------------------------------------------
// One packet

bool QXVideoDecoder::hevcPacketSetsRetained(vps::Bytes packetList, std::uint64_t packetListFp) {
    const AVCodecParameters* copy = interpolationScanParameters_;
    const vps::Bytes extradata = bytesOf(copy->extradata, copy->extradata_size);
    const std::uint64_t extradataFp = vps::fingerprint(extradata);
    if (packetListFp == scanRepeatPacketFp_ && extradataFp == scanRepeatRetainedFp_) return true;
    const auto retained =
        vps::extractParameterSets(extradata, true, vps::ExtractMode::Record, interpolationScanNALLengthSize_);
    if (!retained.valid || retained.empty() || packetList.empty()) return false;
    // The retained units by fingerprint, so a packet of many units costs one
    // look-up each however many the extradata holds.
    std::unordered_multimap<std::uint64_t, vps::Bytes> known;
    vps::forEachAnnexBUnit(retained.bytes, [&](vps::Bytes unit) {
        unit = vps::trimTrailingZeros(unit);
        if (!unit.empty()) known.emplace(vps::fingerprint(unit), unit);
        return true;
    });
    bool all = true;
    vps::forEachAnnexBUnit(packetList, [&](vps::Bytes unit) {
        unit = vps::trimTrailingZeros(unit);
        bool found = false;
        if (!unit.empty()) {
            auto [first, last] = known.equal_range(vps::fingerprint(unit));
            for (auto it = first; it != last && !found; ++it)
                found = it->second.size() == unit.size() && std::memcmp(it->second.data(), unit.data(), unit.size()) == 0;
        }
        all = found;
        return found;
    });
    if (!all) return false;
    scanRepeatPacketFp_ = packetListFp;
    scanRepeatRetainedFp_ = extradataFp;
    return true;
}

bool QXVideoDecoder::replaceInterpolationScanExtradata(vps::Bytes sets) {
    AVCodecParameters* copy = interpolationScanParameters_;
    auto* fresh = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!fresh) {
        interpolationScanParameterSetFp_ = 0;
        interpolationScanHEVCConfig_ = 0;
        resetInterpolationScanToUnknown();
        return false;
    }
    std::memcpy(fresh, sets.data(), sets.size());
    std::uint8_t* old = copy->extradata;
    const int oldSize = copy->extradata_size;
    copy->extradata = fresh;
    copy->extradata_size = static_cast<int>(sets.size());
    if (rebuildInterpolationScanParser()) {
        av_free(old);
        return true;
    }
    copy->extradata = old;
    copy->extradata_size = oldSize;
    av_free(fresh);
    rebuildInterpolationScanParser();
    interpolationScanParameterSetFp_ = 0;
    interpolationScanHEVCConfig_ = 0;
    resetInterpolationScanToUnknown();
    return false;
}

std::int64_t QXVideoDecoder::microsFromTicks(std::int64_t ticks) const {
    return av_rescale_q(ticks, AVRational{static_cast<int>(tbNum_), static_cast<int>(tbDen_)}, kMicros);
}

void QXVideoDecoder::inspectPacketForInterpolation(const AVPacket* packet) {
    interpolationCurrentPacketScanCovered_ = false;
    if (!interpolationScanEnabled_ || interpolationScanInterlaced_ || !interpolationScanParser_ ||
        !interpolationScanContext_ || !interpolationScanParameters_ || !packet || !packet->data || packet->size <= 0)
        return;
    const AVCodecID codec = interpolationScanParameters_->codec_id;
    const bool hevc = codec == AV_CODEC_ID_HEVC;
    const bool h26x = hevc || codec == AV_CODEC_ID_H264;
    const vps::Bytes payload = bytesOf(packet->data, packet->size);
    const bool key = packet->flags & AV_PKT_FLAG_KEY;

    bool consistent = true;
    bool commitPending = false;
    std::uint64_t pending = 0;
    if (h26x) {
        std::size_t sideSize = 0;
        const std::uint8_t* sideData = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        const vps::Bytes side = sideData && sideSize > 0 ? vps::Bytes(sideData, sideSize) : vps::Bytes{};
        int lengthSize = interpolationScanNALLengthSize_;
        if (!side.empty())
            if (const int ls = vps::recordLengthSize(side, hevc)) lengthSize = ls;
        vps::ParameterSetList noRecord;
        noRecord.valid = true;
        const ListEvidence s =
            evidenceOf(side.empty() ? noRecord : vps::extractParameterSets(side, hevc, vps::ExtractMode::Record, lengthSize),
                       hevc);
        const ListEvidence p = evidenceOf(
            vps::extractParameterSets(payload, hevc,
                                      annexBBitstream_ ? vps::ExtractMode::AnnexB : vps::ExtractMode::LengthPrefixed,
                                      lengthSize),
            hevc);

        if (hevc && (s.hevcVerdict == 2 || p.hevcVerdict == 2)) {
            takeInterlacedScanVerdict();
            interpolationScanHEVCConfig_ = 2;
            requestFrameLocalDeinterlacingIfNeeded("HEVC access unit");
            log::debugCore(qxLogId_, "[VT] MEMC coded-scan detected interlaced HEVC SPS");
            return;
        }

        const bool malformed = !p.list.valid || !s.list.valid;
        consistent = !malformed && (s.sps == 0 || p.sps == 0 || s.sps == p.sps);
        if (!consistent) {
            resetInterpolationScanToUnknown();
            interpolationScanParameterSetFp_ = 0;
            interpolationScanHEVCConfig_ = 0;
            log::debugCore(qxLogId_, "[VT] MEMC coded-scan parameter evidence %s; fail closed",
                           malformed ? "malformed" : "conflicted");
        } else {
            const std::uint64_t d = p.whole != 0 ? p.whole : s.whole;
            const bool newSets = d != 0 && d != interpolationScanParameterSetFp_;
            const std::uint64_t sideFp = side.empty() ? 0 : vps::fingerprint(side);
            const bool sideChanged = sideFp != 0 && sideFp != interpolationScanExtradataFp_;
            bool isNew = newSets;
            // A packet that repeats sets the scan already holds (an HEVC PPS
            // sent again with every picture) brings nothing new.
            if (hevc && !sideChanged && newSets && !codedConfigTainted_ && p.whole != 0 && p.sps == 0)
                isNew = !hevcPacketSetsRetained(p.list.bytes, p.whole);
            if (sideChanged || isNew) {
                resetInterpolationScanToUnknown();
                if (hevc) {
                    const std::uint64_t spsSeen = p.sps != 0 ? p.sps : s.sps;
                    const bool trusted = !codedConfigTainted_ && codedSPSFingerprint_ != 0 &&
                                         codedSPSFingerprint_ == spsSeen;
                    if (trusted) {
                        interpolationScanHEVCConfig_ = codedHEVCConfig_;
                    } else {
                        const bool inBandProgressive = codedConfigCanChangeInBand_ && p.sps != 0 &&
                                                       p.hevcVerdict == 1 && (s.sps == 0 || s.hevcVerdict == 1);
                        const bool descriptionAllows = !codedBaselineHadSets_ || codedBaselineHEVCConfig_ == 1;
                        interpolationScanHEVCConfig_ = inBandProgressive && descriptionAllows ? 1 : 0;
                        if (interpolationScanHEVCConfig_ == 1 && !codedConfigTainted_)
                            log::debugCore(qxLogId_,
                                           "[VT] MEMC coded-scan: in-band progressive SPS overrides sample description");
                    }
                }
                // The parser learns the new sets: the record when the packet
                // has one, else (Annex B) the packet's own list; a
                // length-prefixed packet's sets reach it with the packet.
                const vps::Bytes sets = !side.empty()        ? side
                                        : annexBBitstream_ ? vps::Bytes(p.list.bytes)
                                                           : vps::Bytes{};
                if (!sets.empty()) {
                    if (!replaceInterpolationScanExtradata(sets)) return;
                    interpolationScanExtradataFp_ = sideFp;
                    interpolationScanNALLengthSize_ = lengthSize;
                    if (isNew) interpolationScanParameterSetFp_ = d;
                } else if (isNew) {
                    commitPending = true;
                    pending = d;
                }
            }
        }
    }

    // libavcodec's parsers may read a little past the payload: a packet
    // that does not own its (padded) buffer is parsed from a padded copy.
    const std::uint8_t* data = packet->data;
    if (!packet->buf) {
        interpolationScanPadded_.assign(payload.begin(), payload.end());
        interpolationScanPadded_.resize(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        data = interpolationScanPadded_.data();
    }
    interpolationScanParser_->field_order = AV_FIELD_UNKNOWN;
    interpolationScanParser_->picture_structure = AV_PICTURE_STRUCTURE_UNKNOWN;
    std::uint8_t* out = nullptr;
    int outSize = 0;
    // With complete frames the parser takes the packet whole and keeps no
    // bytes of it for later: its work is one pass over this payload.
    const int consumed = av_parser_parse2(interpolationScanParser_, interpolationScanContext_, &out, &outSize, data,
                                          packet->size, packet->pts, packet->dts, packet->pos);
    const bool complete = consumed == packet->size && outSize > 0;
    if (commitPending) {
        interpolationScanParameterSetFp_ = complete ? pending : 0;
        if (!complete) interpolationScanHEVCConfig_ = 0;
    }
    const int fieldOrder = interpolationScanParser_->field_order;
    const int structure = interpolationScanParser_->picture_structure;

    if (structure == AV_PICTURE_STRUCTURE_TOP_FIELD || structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD ||
        (!hevc && fieldOrder >= AV_FIELD_TT)) {
        takeInterlacedScanVerdict();
        requestFrameLocalDeinterlacingIfNeeded("coded picture");
        log::debugCore(qxLogId_, "[VT] MEMC coded-scan detected interlaced field_order=%d picture=%d", fieldOrder,
                       structure);
    } else if (consistent && complete && (!interpolationScanAwaitingRandomAccess_ || key)) {
        const bool codecProves = hevc ? interpolationScanHEVCConfig_ == 1
                                 : codec == AV_CODEC_ID_H264
                                     ? interpolationScanParameterSetFp_ != 0 && fieldOrder == AV_FIELD_PROGRESSIVE
                                     : fieldOrder == AV_FIELD_PROGRESSIVE;
        if (codecProves && packet->pts != AV_NOPTS_VALUE) {
            interpolationScanKnown_ = true;
            interpolationCurrentPacketScanCovered_ = true;
            interpolationScanAwaitingRandomAccess_ = false;
            if (interpolationScanSafeFromPTSUs_ == INT64_MAX) interpolationScanSafeFromPTSUs_ = microsFromTicks(packet->pts);
        }
    }
    if (key && log::debugEnabled())
        log::debugCore(qxLogId_,
                       "[MEMCScan] RAP codec=%d complete=%d field=%d picture=%d config=%d codedConfig=%d tainted=%d "
                       "fp=%llu codedFp=%llu known=%d covered=%d",
                       static_cast<int>(codec), complete, fieldOrder, structure, interpolationScanHEVCConfig_,
                       codedHEVCConfig_, codedConfigTainted_,
                       static_cast<unsigned long long>(interpolationScanParameterSetFp_),
                       static_cast<unsigned long long>(codedSPSFingerprint_), interpolationScanKnown_,
                       interpolationCurrentPacketScanCovered_);
}

// ---------------------------------------------------------------------------
// Flush and verdicts

void QXVideoDecoder::flushInterpolationScan() {
    if (!interpolationScanEnabled_ || interpolationScanInterlaced_ || interpolationScanSafeFromPTSUs_ == INT64_MIN)
        return;
    // The parser's state belongs to before the jump; the verdict must be
    // proven again from a key packet.
    rebuildInterpolationScanParser();
    resetInterpolationScanToUnknown();
    if (codedConfigCanChangeInBand_) reseedInterpolationScanConfigFingerprint();
}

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

std::uintptr_t QXVideoDecoder::scanMarkForPacket() const {
    if (!interpolationScanEnabled_) return 0;
    std::uint8_t verdict = 0;
    bool covered = false;
    scanVerdictForPicture(&verdict, &covered);
    return ((static_cast<std::uintptr_t>(interpolationScanEpoch_) & kMarkEpochMask) << kMarkEpochShift) | kMarkPresent |
           (covered ? kMarkCovered : 0) | (verdict & kMarkVerdict);
}

void QXVideoDecoder::scanVerdictOfMark(std::uintptr_t mark, std::uint8_t* verdict, bool* covered) const {
    *verdict = 0;
    *covered = false;
    if (!interpolationScanEnabled_) return;
    // What holds for the whole stream now holds for every picture still
    // coming out: interlaced is final, and some codecs are never interlaced.
    if (interpolationScanKnown_ && (interpolationScanInterlaced_ || interpolationScanSafeFromPTSUs_ == INT64_MIN)) {
        scanVerdictForPicture(verdict, covered);
        return;
    }
    if (interpolationScanInterlaced_) {
        *verdict = 2;
        return;
    }
    // Otherwise the picture carries its own packet's verdict, when that was
    // taken under the scan as it is now.
    if (!(mark & kMarkPresent) || (mark >> kMarkEpochShift) != (interpolationScanEpoch_ & kMarkEpochMask)) return;
    *verdict = static_cast<std::uint8_t>(mark & kMarkVerdict);
    *covered = (mark & kMarkCovered) != 0;
}

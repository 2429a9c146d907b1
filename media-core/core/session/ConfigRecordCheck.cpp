/*
 * Decides whether a stream's H.264 or HEVC configuration record fits its first video packet, and
 * swaps in a rebuilt one if not. The checks run from cheap to costly: missing inputs and other
 * codecs leave early, then the suspicion test, then the full analysis of the access unit. Nothing
 * in the prepared open changes until the analysis has succeeded and a dry run is ruled out. After
 * that the decoder's parameters, the thumbnail parameters and the packet layout are updated in
 * that order.
 */
#include "core/session/ConfigRecordCheck.hpp"

#include "core/policies/AccessUnitAdoption.hpp"
#include "core/session/OpenPreparation.hpp"
#include "io/ConfigRecordSuspicion.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <string>

namespace qx {

namespace {

// Replaces the extradata of par with record, padded as libavcodec reads it.
bool replaceExtradata(AVCodecParameters* par, const std::vector<std::uint8_t>& record) {
    // The new buffer is made before the old one is freed, so a failed allocation leaves par as it
    // was. The zeroed padding is not counted in extradata_size.
    auto* buffer = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!buffer) return false;
    std::copy(record.begin(), record.end(), buffer);
    av_freep(&par->extradata);
    par->extradata = buffer;
    par->extradata_size = static_cast<int>(record.size());
    return true;
}

}  // namespace

ConfigRecordOutcome checkConfigRecordAtOpen(PreparedOpen& p, bool dryRun, std::uint32_t logId) {
    // Here and in the next checks, sound also covers the cases where there was nothing to judge.
    if (p.preludeVideoPkts.empty() || !p.preludeVideoPkts.front() || !p.videoParCopy || !p.thumbVideoPar)
        return ConfigRecordOutcome::sound;
    AVCodecParameters* par = p.videoParCopy.get();
    const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
    if (par->codec_id != AV_CODEC_ID_H264 && !hevc) return ConfigRecordOutcome::sound;
    const AVPacket* first = p.preludeVideoPkts.front().get();
    if (!first->data || first->size <= 0) return ConfigRecordOutcome::sound;
    const auto size = static_cast<std::size_t>(first->size);
    // A negative size would become a huge value in the unsigned type, so it is raised to 0 first.
    const auto extradataSize = static_cast<std::size_t>(std::max(par->extradata_size, 0));
    if (!configRecordSuspect(judgeConfigRecord(hevc, par->extradata, extradataSize, first->data, size)))
        return ConfigRecordOutcome::sound;

    const char* codec = hevc ? "HEVC" : "H.264";
    const AccessUnitAdoption a =
        analyseFirstAccessUnit(par->codec_id, par->extradata, par->extradata_size, first->data, size);
    if (!a.ok) {
        platform::log::debugCore(logId, "[Resilient] %s 配置记录与首包不符, 无法重建 (首包无带内参数集或分帧不唯一)",
                                 codec);
        return ConfigRecordOutcome::notRebuildable;
    }
    // Comes after the analysis, so a dry run still answers notRebuildable when the packet cannot
    // supply a record.
    if (dryRun) {
        platform::log::debugCore(logId, "[Resilient] %s 配置记录与首包不符, 可从首包重建（干跑：不采纳）", codec);
        return ConfigRecordOutcome::dryRun;
    }
    // The decoders' copy first; a copy that cannot be allocated keeps its old
    // record (the thumbnails' copy only costs the thumbnails then).
    if (!replaceExtradata(par, a.configRecord)) return ConfigRecordOutcome::notRebuildable;
    replaceExtradata(p.thumbVideoPar.get(), a.configRecord);
    // The assignment below replaces the whole layout, so sc is saved and put back to keep its
    // earlier value.
    const std::uint8_t sc = p.videoLayout.sc;
    p.videoLayout = a.layout;
    p.videoLayout.sc = sc;
    std::string counts;
    if (hevc) counts = std::to_string(a.vpsCount) + " VPS / ";
    counts += std::to_string(a.spsCount) + " SPS / " + std::to_string(a.ppsCount) + " PPS";
    const std::string framing =
        a.layout.kind == 2 ? std::string("Annex-B") : std::to_string(a.layout.nalLengthSize) + "-byte lengths";
    platform::log::debugCore(logId,
                             "[Resilient] %s configuration record contradicted the samples; rebuilt from the first "
                             "keyframe packet's in-band parameter sets (%s, %s)",
                             codec, counts.c_str(), framing.c_str());
    return ConfigRecordOutcome::rebuilt;
}

}  // namespace qx

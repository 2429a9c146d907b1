// The Dolby Vision dual-layer set-up of every stream-table rebuild: which
// enhancement-layer stream belongs to which base stream, what the base
// stream's parameters tell the decoder about the pair, and the joiner's
// configuration for the selected video stream.
#include "demux/Demuxer.hpp"

#include "io/DoviBaseLayerMatch.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

namespace qx {
namespace {

// Gives the base parameters the enhancement layer's hvcC and its
// configuration record (with the base layer marked present).
bool describePairOnBase(AVCodecParameters* base, const AVCodecParameters* enhancement) {
    const std::optional<AVDOVIDecoderConfigurationRecord> record = doviConfigRecord(enhancement);
    if (!record) return false;
    // Extradata starting with 1 is taken as an hvcC. If it is absent or starts otherwise, the pair
    // is described by the record alone; a failed attachment returns false, and pairDoviLayers then
    // drops the pair.
    if (enhancement->extradata && enhancement->extradata_size >= 1 && enhancement->extradata[0] == 1 &&
        !attachDoviElConfig(base, enhancement->extradata, static_cast<std::size_t>(enhancement->extradata_size)))
        return false;
    AVDOVIDecoderConfigurationRecord withBase = *record;
    withBase.bl_present_flag = 1;
    return addDoviConfigRecord(base, withBase);
}

bool dualLayerProfile(const std::optional<AVDOVIDecoderConfigurationRecord>& r) {
    // A missing record counts as profile 0, and so as not dual-layer.
    const int p = r ? r->dv_profile : 0;
    return p == 2 || p == 3 || p == 4 || p == 6 || p == 7;
}

}  // namespace

std::vector<int> Demuxer::pairDoviLayers() {
    // Indexed by base stream: -1 for no enhancement layer, -2 for several claimants, otherwise the
    // enhancement stream's index. Without an input it is empty and both loops are skipped.
    std::vector<int> enhancementOf(ctx_ ? ctx_->nb_streams : 0, -1);
    for (unsigned i = 0; i < enhancementOf.size(); ++i) {
        const int b = findDoviBaseLayerStream(ctx_, i);
        // If streams 1 and 2 both name base 0, its entry goes from -1 to 1 to -2, and a third
        // claim leaves it at -2, so an ambiguous base is not paired.
        if (b >= 0) enhancementOf[b] = enhancementOf[b] == -1 ? static_cast<int>(i) : -2;
    }
    for (unsigned j = 0; j < enhancementOf.size(); ++j) {
        AVStream* stream = ctx_->streams[j];
        if (doviEnhancementOnly(doviConfigRecord(stream->codecpar))) stream->disposition |= AV_DISPOSITION_DEPENDENT;
        const int e = enhancementOf[j];
        if (e >= 0 && !describePairOnBase(stream->codecpar, ctx_->streams[e]->codecpar)) enhancementOf[j] = -1;
    }
    return enhancementOf;
}

void Demuxer::configureDoviJoiner(const std::vector<int>& enhancementOf) {
    DoviElJoiner& j = doviJoiner_;
    // Comes before the checks, so an early return leaves no earlier pair configured.
    j.reset();
    const int S = videoIndex_;
    if (!ctx_ || S < 0 || static_cast<unsigned>(S) >= ctx_->nb_streams) return;
    // Folds the ambiguous -2 into -1, so the code below knows only a pair or no pair.
    const int E = static_cast<std::size_t>(S) < enhancementOf.size() ? std::max(enhancementOf[S], -1) : -1;
    const AVStream* base = ctx_->streams[S];
    const AVProgram* program = nullptr;
    // A transport stream can announce the enhancement layer after the open, so a dual-layer base
    // is worth watching through its program even while E is -1.
    if (ctx_->iformat && std::strstr(ctx_->iformat->name, "mpegts") &&
        dualLayerProfile(doviConfigRecord(base->codecpar)))
        program = av_find_program_from_stream(ctx_, nullptr, S);
    if (E < 0 && !program) return;
    j.searchBaseIndex = S;
    j.clear();
    j.baseIndex = S;
    j.baseTimeBase = base->time_base;
    ++j.generation;
    if (E >= 0) {
        const AVStream* el = ctx_->streams[E];
        j.enhancementIndex = E;
        j.enhancementTimeBase = el->time_base;
        j.enhancementLengthSize = doviNalLengthSize(el->codecpar);
        j.enhancementStreamId = el->id;
    }
    if (program) {
        // While programId is not negative, applyStreamDiscard treats every enhancement-only stream
        // as belonging to the video.
        j.programId = program->id;
        j.pmtVersion = program->pmt_version;
        j.streamCount = static_cast<int>(ctx_->nb_streams);
    }
}

}  // namespace qx

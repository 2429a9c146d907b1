/*
 * Finds the HEVC stream that holds the base layer for a given enhancement-layer stream. The
 * enhancement's own configuration record is checked first, then the base's stream id is read from
 * its metadata. Exactly one other stream must have that id and pass as a base, and in a file with
 * programs the two must share one. A failed or ambiguous step gives -1 instead of a guess.
 */
#include "io/DoviBaseLayerMatch.hpp"

#include "io/DoviConfigRecord.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/dovi_meta.h>
}

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qx {
namespace {

// The base id the stream names: complete decimal text from 0 to INT_MAX; else -1.
long namedBaseId(const AVStream* stream) {
    const AVDictionaryEntry* e = av_dict_get(stream->metadata, kDoviBaseIdKey, nullptr, 0);
    if (!e || !e->value || !*e->value) return -1;
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it, so an old error would otherwise
    // reject a good value.
    errno = 0;
    const long id = std::strtol(e->value, &end, 10);
    if (errno != 0 || *end != '\0' || id < 0 || id > INT_MAX) return -1;
    return id;
}

bool candidateBase(const AVStream* stream, const AVDOVIDecoderConfigurationRecord& el) {
    const AVCodecParameters* par = stream->codecpar;
    if (!par || par->codec_type != AVMEDIA_TYPE_VIDEO || par->codec_id != AV_CODEC_ID_HEVC) return false;
    // Attached pictures and streams that depend on another one cannot serve as a base.
    if (stream->disposition & (AV_DISPOSITION_ATTACHED_PIC | AV_DISPOSITION_DEPENDENT)) return false;
    const auto r = doviConfigRecord(par);
    // A base layer may be plain HEVC with no record of its own; if it has one, it must agree with
    // the enhancement's.
    if (!r) return true;
    return r->dv_profile == el.dv_profile && r->bl_present_flag &&
           (el.dv_profile == 7 || r->dv_bl_signal_compatibility_id == el.dv_bl_signal_compatibility_id);
}

bool programHolds(const AVProgram* program, unsigned index) {
    for (unsigned i = 0; i < program->nb_stream_indexes; ++i)
        if (program->stream_index[i] == index) return true;
    return false;
}

}  // namespace

int findDoviBaseLayerStream(const AVFormatContext* ctx, unsigned enhancementIndex) {
    if (!ctx || enhancementIndex >= ctx->nb_streams) return -1;
    const AVStream* enhancement = ctx->streams[enhancementIndex];
    const AVCodecParameters* par = enhancement->codecpar;
    if (!par || par->codec_id != AV_CODEC_ID_HEVC) return -1;
    const auto el = doviConfigRecord(par);
    if (!el || el->bl_present_flag) return -1;
    // Profile 3 skips the support and flag checks that the other accepted profiles have to pass.
    if (el->dv_profile != 3) {
        const int p = el->dv_profile;
        if (p != 2 && p != 4 && p != 6 && p != 7) return -1;
        if (!doviConfigSupported(par) || !el->el_present_flag || !el->rpu_present_flag) return -1;
    }
    const long baseId = namedBaseId(enhancement);
    if (baseId < 0) return -1;
    int found = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        // The name refers to the stream's id, not to its index in the file.
        if (i == enhancementIndex || ctx->streams[i]->id != baseId || !candidateBase(ctx->streams[i], *el)) continue;
        // Two matching streams leave the choice open, so neither is taken.
        if (found >= 0) return -1;
        found = static_cast<int>(i);
    }
    if (found < 0 || ctx->nb_programs == 0) return found;
    // One program listing both streams is enough; a match found only in other programs is refused.
    for (unsigned p = 0; p < ctx->nb_programs; ++p)
        if (programHolds(ctx->programs[p], enhancementIndex) && programHolds(ctx->programs[p], unsigned(found)))
            return found;
    return -1;
}

}  // namespace qx

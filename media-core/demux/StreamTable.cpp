// The stream table's rules over a libavformat context.
#include "demux/StreamTable.hpp"

#include "demux/DisplayMatrix.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

// Sizes below which side data is not read: a display matrix is 3x3 int32, a
// content light level two uint32, a Dolby Vision configuration record 9 bytes.
constexpr size_t kDisplayMatrixBytes = 36;
constexpr size_t kLightLevelBytes = 8;
constexpr size_t kDoviConfigBytes = 9;
// av_channel_layout_describe writes at most this much (63 characters).
constexpr size_t kChannelLayoutText = 64;

// A null record counts as not decodable. A yes means only that libavcodec has a decoder registered
// for the id, not that it will open this stream.
bool isDecodable(const AVCodecParameters* par) { return par && avcodec_find_decoder(par->codec_id) != nullptr; }

// libavformat marks an unknown rate or aspect ratio with a zero term, such as 0/1. Refusing those
// keeps frameRate from dividing by zero.
bool validRational(AVRational r) { return r.num >= 1 && r.den >= 1; }

// With flags 0 the lookup ignores case and needs the whole key. A missing tag comes back as an
// empty string, so an absent tag and an empty one look the same.
std::string metadataText(const AVDictionary* metadata, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(metadata, key, nullptr, 0);
    return e && e->value ? std::string(e->value) : std::string();
}

// Asks the sources from the most direct to the vaguest and takes the first that answers: pixel
// format, raw sample bits, codec profile, coded sample bits, then 8. H.264 with format -1, no raw
// sample bits and profile 110 therefore gives 10.
int lumaBitDepth(const AVCodecParameters* par) {
    if (par->format >= 0) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
        if (desc && desc->comp[0].depth > 0) return desc->comp[0].depth;
    }
    if (par->bits_per_raw_sample > 0) return par->bits_per_raw_sample;
    // High 10, High 4:2:2 and their intra forms; HEVC Main 10 and range extensions.
    if (par->codec_id == AV_CODEC_ID_H264 &&
        (par->profile == 110 || par->profile == 122 || par->profile == 2158 || par->profile == 2170))
        return 10;
    if (par->codec_id == AV_CODEC_ID_HEVC && (par->profile == 2 || par->profile == 4)) return 10;
    // Comes last because some containers store the bits of a whole pixel here. The range drops
    // such values: 24 falls through to 8.
    if (par->bits_per_coded_sample >= 1 && par->bits_per_coded_sample <= 16) return par->bits_per_coded_sample;
    return 8;
}

// Copies what the container declared into info. An entry that is too short is skipped and leaves
// the defaults, and a later entry of the same type overwrites an earlier one.
void readCodedSideData(const AVCodecParameters* par, StreamInfo& info) {
    for (int i = 0; i < par->nb_coded_side_data; ++i) {
        const AVPacketSideData& sd = par->coded_side_data[i];
        if (!sd.data) continue;
        switch (sd.type) {
        case AV_PKT_DATA_DISPLAYMATRIX:
            if (sd.size >= kDisplayMatrixBytes) {
                std::int32_t matrix[9];
                // Copied rather than cast, so the alignment of the byte buffer does not matter.
                std::memcpy(matrix, sd.data, sizeof matrix);
                std::uint8_t turns[2];
                classifyDisplayMatrix(matrix, turns);
                info.quarterTurns = turns[0];
                info.mirrored = turns[1];
            }
            break;
        case AV_PKT_DATA_CONTENT_LIGHT_LEVEL:
            if (sd.size >= kLightLevelBytes) {
                AVContentLightMetadata light;
                // The copy stops at the shorter of the two sizes. The 8-byte minimum above
                // guarantees that both fields read below have been filled.
                std::memcpy(&light, sd.data, std::min(sizeof light, sd.size));
                info.maxCll = light.MaxCLL;
                info.maxFall = light.MaxFALL;
            }
            break;
        case AV_PKT_DATA_DOVI_CONF:
            if (sd.size >= kDoviConfigBytes) {
                info.hasDovi = true;
                // libavutil's record spends one byte on each field, unlike the bit-packed box in a
                // file: byte 2 is the profile, byte 7 the base layer compatibility id.
                info.doviProfile = sd.data[2];
                info.doviCompatId = sd.data[7];
            }
            break;
        case AV_PKT_DATA_DYNAMIC_HDR10_PLUS: info.hasHdr10Plus = true; break;
        default: break;
        }
    }
}

// Frames per second from the average rate, or r_frame_rate when that is not usable; 30000/1001
// gives about 29.97, and 0 means neither was valid. It reads codecpar unchecked, so the caller
// must have tested it, as describeStream does.
double frameRate(const AVStream* st, bool rawAv1Format) {
    AVRational rate = st->avg_frame_rate;
    if (rawAv1Format && st->codecpar->codec_id == AV_CODEC_ID_AV1 && validRational(st->codecpar->framerate))
        rate = st->codecpar->framerate;
    if (!validRational(rate)) rate = st->r_frame_rate;
    return validRational(rate) ? static_cast<double>(rate.num) / rate.den : 0.0;
}

// First default decodable, else first decodable, else first default, else first.
struct Preference {
    // Each slot keeps the first index that met its condition; -1 means still empty.
    int defaultDecodable = -1, decodable = -1, defaulted = -1, first = -1;
    // Streams must be offered in ascending order, since the first to fill a slot keeps it. With 0
    // default but undecodable, 1 decodable and 2 both, the choice is 2; without stream 2 it is 1.
    void offer(int index, bool isDefault, bool canDecode) {
        if (isDefault && canDecode && defaultDecodable < 0) defaultDecodable = index;
        if (canDecode && decodable < 0) decodable = index;
        if (isDefault && defaulted < 0) defaulted = index;
        if (first < 0) first = index;
    }
    // Falls back to an undecodable stream rather than none, so -1 means that nothing was offered.
    int choice() const {
        if (defaultDecodable >= 0) return defaultDecodable;
        if (decodable >= 0) return decodable;
        if (defaulted >= 0) return defaulted;
        return first;
    }
};

// One step of an FNV-1a style hash, taking a whole 64-bit value instead of a byte. The product
// wraps by design, and the result depends on the order of the values.
std::uint64_t mix(std::uint64_t h, std::uint64_t value) { return (h ^ value) * kStreamHashPrime; }
// Goes through 32 bits so that a negative value is not sign-extended: -1 is mixed as 0xFFFFFFFF.
std::uint64_t word(int v) { return static_cast<std::uint32_t>(v); }

}  // namespace

bool isTextSubtitleCodec(int codecId) {
    // TEXT, SSA, MOV_TEXT, SUBRIP, WEBVTT and ASS as bits over the ids from TEXT.
    static_assert(AV_CODEC_ID_TEXT == 94210 && AV_CODEC_ID_ASS - AV_CODEC_ID_TEXT == 20);
    const int bit = codecId - AV_CODEC_ID_TEXT;
    // The range test must come first, because shifting by a negative or too large count is
    // undefined. Id 94225 gives bit 15, which is set; 94211 gives bit 1, which is clear, so it is
    // refused.
    return bit >= 0 && bit <= 20 && ((0x11800DU >> bit) & 1U);
}

std::int64_t timelineOriginOf(const AVFormatContext* ctx) {
    if (!ctx) return 0;
    if (ctx->start_time != AV_NOPTS_VALUE) return ctx->start_time;
    bool found = false;
    std::int64_t origin = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->start_time == AV_NOPTS_VALUE) continue;
        // Time bases differ between streams, so starts are compared in microseconds: 90000 at
        // 1/90000 is 1000000, later than 500 at 1/1000, which is 500000.
        const std::int64_t us = av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
        // The flag, not a special value of origin, marks the first candidate, so zero and negative
        // starts take part like the others.
        if (!found || us < origin) origin = us;
        found = true;
    }
    return found ? origin : 0;
}

// Fills a record from its defaults, so whatever the stream does not state keeps the "unknown"
// value of StreamInfo. Without codec parameters only the index, time base, duration and start are
// set, and codecType stays -1.
StreamInfo describeStream(const AVStream* st, std::int64_t timelineOriginUs, bool rawAv1Format) {
    StreamInfo info;
    info.index = st->index;
    info.timeBase = st->time_base;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        info.durationUs = std::max<std::int64_t>(0, av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q));
    if (st->start_time != AV_NOPTS_VALUE) {
        const std::int64_t start = av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
        std::int64_t shifted = 0;
        // A start of 2500000 on an origin of 1400000 becomes 1100000. A difference that does not
        // fit in 64 bits leaves 0, the value for unknown.
        if (!__builtin_sub_overflow(start, timelineOriginUs, &shifted)) info.startUs = shifted;
    }
    const AVCodecParameters* par = st->codecpar;
    if (!par) return info;

    info.codecType = par->codec_type;
    info.bitRate = par->bit_rate;
    info.width = par->width;
    info.height = par->height;
    // The container's aspect ratio wins over the codec's. If neither is valid the record keeps
    // 1:1.
    AVRational sar = validRational(st->sample_aspect_ratio) ? st->sample_aspect_ratio : par->sample_aspect_ratio;
    if (validRational(sar)) {
        info.sarNum = sar.num;
        info.sarDen = sar.den;
    }
    info.colorPrimaries = par->color_primaries;
    info.colorTransfer = par->color_trc;
    info.colorSpace = par->color_space;
    info.colorRange = par->color_range;
    if (const AVCodec* decoder = avcodec_find_decoder(par->codec_id)) {
        info.decoderName = decoder->name ? decoder->name : "";
        info.decoderLongName = decoder->long_name ? decoder->long_name : "";
    }
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        info.channels = par->ch_layout.nb_channels;
        // A container that gives only the count (order unspecified) is
        // described by the usual layout of that many channels ("stereo",
        // "5.1"): its own description would repeat the count ("2 channels").
        AVChannelLayout layout{};
        if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && par->ch_layout.nb_channels > 0)
            av_channel_layout_default(&layout, par->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&layout, &par->ch_layout) < 0)
            layout = AVChannelLayout{};
        char text[kChannelLayoutText] = {};
        // A negative result is an error and leaves the text empty. A description too long for the
        // buffer is cut but still terminated.
        if (layout.nb_channels > 0 && av_channel_layout_describe(&layout, text, sizeof text) >= 1)
            info.channelLayout = text;
        // Copying a custom channel order allocates its map, which has to be released here.
        av_channel_layout_uninit(&layout);
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        info.bitDepth = lumaBitDepth(par);
        readCodedSideData(par, info);
        info.fps = frameRate(st, rawAv1Format);
    }
    info.language = metadataText(st->metadata, "language");
    info.title = metadataText(st->metadata, "title");
    info.textSubtitle = par->codec_type == AVMEDIA_TYPE_SUBTITLE && isTextSubtitleCodec(par->codec_id);
    return info;
}

// Walks the streams once in index order. Streams without codec parameters are passed over, and a
// kind with no candidate stays -1.
StreamChoice chooseStreams(const AVFormatContext* ctx, const std::set<int>& excludedVideo) {
    StreamChoice choice;
    if (!ctx) return choice;
    Preference video, audio;
    int subtitleDefault = -1, subtitleFirst = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (!par) continue;
        const int index = static_cast<int>(i);
        const bool isDefault = st->disposition & AV_DISPOSITION_DEFAULT;
        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            // These breaks leave the switch, not the loop. Without this test cover art could win
            // as the first or default video stream.
            if (st->disposition & (AV_DISPOSITION_ATTACHED_PIC | AV_DISPOSITION_DEPENDENT)) break;
            if (excludedVideo.count(index)) break;
            video.offer(index, isDefault, isDecodable(par));
            break;
        case AVMEDIA_TYPE_AUDIO: audio.offer(index, isDefault, isDecodable(par)); break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (!isTextSubtitleCodec(par->codec_id)) break;
            if (isDefault && subtitleDefault < 0) subtitleDefault = index;
            if (subtitleFirst < 0) subtitleFirst = index;
            break;
        default: break;
        }
    }
    choice.video = video.choice();
    choice.audio = audio.choice();
    // Unlike video and audio, a subtitle is not tested for a decoder, only for a text codec.
    choice.subtitle = subtitleDefault >= 0 ? subtitleDefault : subtitleFirst;
    return choice;
}

// Stricter than chooseStreams: still images, timed thumbnails and undecodable streams are left out
// too, with no fallback. The stream chosen there may therefore be absent from this list.
std::vector<int> alternateVideoCandidates(const AVFormatContext* ctx, const std::set<int>& excludedVideo) {
    std::vector<int> list;
    if (!ctx) return list;
    constexpr int kNotSwitchable = AV_DISPOSITION_ATTACHED_PIC | AV_DISPOSITION_TIMED_THUMBNAILS |
                                   AV_DISPOSITION_DEPENDENT | AV_DISPOSITION_STILL_IMAGE;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const int index = static_cast<int>(i);
        if (excludedVideo.count(index) || !st->codecpar || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if (st->disposition & kNotSwitchable) continue;
        if (!isDecodable(st->codecpar)) continue;
        list.push_back(index);
    }
    return list;
}

// Covers types and codec ids only, so a change of resolution, language or bit rate leaves the
// signature as it was.
std::uint64_t codecSignature(const AVFormatContext* ctx) {
    std::uint64_t h = kStreamHashBasis;
    if (!ctx) return h;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        // A stream without parameters still takes a step, hashed like one of unknown type (-1)
        // with codec id 0.
        const std::uint32_t type = par ? static_cast<std::uint32_t>(par->codec_type) : 0xFFFFFFFFU;
        const std::uint32_t id = par ? static_cast<std::uint32_t>(par->codec_id) : 0;
        h = mix(h, (static_cast<std::uint64_t>(type) << 32) | id);
    }
    return h;
}

std::uint64_t tsProgramHash(const AVFormatContext* ctx) {
    std::uint64_t h = kStreamHashBasis;
    if (!ctx) return h;
    h = mix(h, ctx->nb_programs);
    for (unsigned p = 0; p < ctx->nb_programs; ++p) {
        const AVProgram* program = ctx->programs[p];
        if (!program) {
            // An empty slot is mixed as a marker, so that it still counts in the sequence.
            h = mix(h, 0xFFFFFFFFULL);
            continue;
        }
        h = mix(h, word(program->id));
        h = mix(h, word(program->pcr_pid));
        h = mix(h, word(program->pmt_pid));
        h = mix(h, word(program->pmt_version));
        // The count goes in before the indices to mark where each list ends, so the same indices
        // split differently between programs feed different sequences.
        h = mix(h, program->nb_stream_indexes);
        for (unsigned s = 0; s < program->nb_stream_indexes; ++s) h = mix(h, program->stream_index[s]);
    }
    return h;
}

std::vector<TsPcrIdentity> tsPcrIdentitiesOf(const AVFormatContext* ctx) {
    std::vector<TsPcrIdentity> list;
    if (!ctx) return list;
    for (unsigned p = 0; p < ctx->nb_programs; ++p) {
        const AVProgram* program = ctx->programs[p];
        if (!program) continue;
        for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
            const int index = static_cast<int>(program->stream_index[s]);
            // If programs with PCR PIDs 256 and 512 both list stream 3, the entry with 256 is
            // kept.
            const bool known = std::any_of(list.begin(), list.end(),
                                           [&](const TsPcrIdentity& id) { return id.streamIndex == index; });
            if (known) continue;
            list.push_back({index, program->pcr_pid, program->pmt_pid, program->pmt_version});
        }
    }
    return list;
}

}  // namespace qx

// The media information's inputs taken from the open's demuxer
// (MediaInfoCapture.hpp).
#include "core/status/MediaInfoCapture.hpp"

#include "demux/StreamInfo.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace qx {

namespace {

// The output's layout as libavutil describes it ("5.1(side)" ...); empty when unknown.
std::string layoutName(std::uint64_t mask) {
    AVChannelLayout layout{};
    // A mask libavutil can't turn into a layout, 0 among them, gives the empty name.
    if (av_channel_layout_from_mask(&layout, mask) < 0) return {};
    char buffer[64] = {};
    // The return value is the size the full name needs, so a name longer than the buffer still
    // counts as success and comes back cut short.
    const int n = av_channel_layout_describe(&layout, buffer, sizeof buffer);
    av_channel_layout_uninit(&layout);
    return n > 0 ? std::string(buffer) : std::string();
}

}  // namespace

std::optional<MediaInfoInputs> captureMediaInfoInputs(const std::vector<StreamInfo>& table,
                                                      const AVFormatContext* ctx, const std::string& containerFallback,
                                                      const MediaInfoCaptureFacts& facts) {
    const int video = facts.videoStreamIndex;
    // The same index is used in the table and in the format context, so it must lie inside both
    // before either is read.
    if (!ctx || video < 0 || static_cast<std::size_t>(video) >= table.size() ||
        static_cast<unsigned>(video) >= ctx->nb_streams)
        return std::nullopt;
    const StreamInfo& v = table[static_cast<std::size_t>(video)];
    const AVCodecID codec = ctx->streams[video]->codecpar->codec_id;
    MediaInfoInputs in;
    in.codecShortName = avcodec_get_name(codec);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    // avcodec_get_name gives a string for every id, but a codec may have no descriptor or no long
    // name; the short name then stands in.
    in.codecLongName = descriptor && descriptor->long_name ? descriptor->long_name : in.codecShortName;
    in.width = v.width;
    in.height = v.height;
    in.fps = v.fps;
    in.bitRate = v.bitRate;
    in.primaries = v.colorPrimaries;
    in.transfer = v.colorTransfer;
    in.bitDepth = v.bitDepth;
    in.quarterTurns = v.quarterTurns;
    in.mirrored = v.mirrored != 0;
    in.maxCll = v.maxCll;
    in.maxFall = v.maxFall;
    in.hasDovi = v.hasDovi;
    in.doviProfile = v.doviProfile;
    in.doviCompatId = v.doviCompatId;
    in.hdr10Plus = v.hasHdr10Plus;
    in.durationSec = facts.durationSec;
    in.doviIpt = facts.doviIpt;
    in.containerName = ctx->iformat && ctx->iformat->name ? ctx->iformat->name : containerFallback;
    const int audio = facts.audioStreamIndex;
    // Audio is optional: an index outside either list leaves the audio fields at their defaults
    // and the capture still succeeds.
    if (audio >= 0 && static_cast<std::size_t>(audio) < table.size() && static_cast<unsigned>(audio) < ctx->nb_streams) {
        const StreamInfo& a = table[static_cast<std::size_t>(audio)];
        in.audioCodecShortName = avcodec_get_name(ctx->streams[audio]->codecpar->codec_id);
        in.audioChannels = a.channels;
        in.audioChannelLayout = a.channelLayout;
    }
    // The channel count is the number of bits set in the mask: 0x3F gives 6. Otherwise the count
    // stays 0 and the name empty.
    if (facts.audioActive && facts.outputChannelMask != 0) {
        in.outputChannels = __builtin_popcountll(facts.outputChannelMask);
        in.outputLayoutName = layoutName(facts.outputChannelMask);
    }
    // decoderName and showAudio are still at their defaults here; buildMediaInformation adds no
    // audio row until showAudio is set.
    return in;
}

}  // namespace qx

// The media information of an open: the video stream's description taken on
// the open queue (while the preparation still owns the demuxer) and handed,
// with the session's decoder and audio, to the media status role
// (QXMediaStatus.hpp) when the open completes: the role builds the
// information panel's rows and the HDR texts and forgets them at a stop. The
// capture is the preparation's step (OpenPreparation.hpp).
#include "core/session/PlayerCoreInner.hpp"
#include "demux/Demuxer.hpp"

#include "platform/Bundle.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cstdio>

namespace qx {

namespace {

// The output's layout as libavutil describes it ("5.1(side)" ...); empty when unknown.
std::string layoutName(std::uint64_t mask) {
    AVChannelLayout layout{};
    if (av_channel_layout_from_mask(&layout, mask) < 0) return {};
    char buffer[64] = {};
    const int n = av_channel_layout_describe(&layout, buffer, sizeof buffer);
    av_channel_layout_uninit(&layout);
    return n > 0 ? std::string(buffer) : std::string();
}

}  // namespace

void OpenPreparation::captureMediaInfoInputs() {
    owner_.checkBound("OpenPreparation::captureMediaInfoInputs");
    const PreparedOpen& p = prepared_;
    prepared_.mediaInfo.reset();
    const auto& table = links_.demux->demuxer().streams();
    AVFormatContext* ctx = links_.demux->formatContext();
    if (!ctx || p.videoStreamIndex < 0 || static_cast<std::size_t>(p.videoStreamIndex) >= table.size() ||
        static_cast<unsigned>(p.videoStreamIndex) >= ctx->nb_streams)
        return;
    const StreamInfo& v = table[static_cast<std::size_t>(p.videoStreamIndex)];
    const AVCodecID codec = ctx->streams[p.videoStreamIndex]->codecpar->codec_id;
    MediaInfoInputs in;
    in.codecShortName = avcodec_get_name(codec);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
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
    in.durationSec = p.duration;
    in.doviIpt = p.output.doviIPT;
    in.containerName = ctx->iformat && ctx->iformat->name ? ctx->iformat->name : links_.demux->demuxer().formatName();
    const int audio = p.trackSnapshot ? p.trackSnapshot->initialAudioTrackIndex() : -1;
    if (audio >= 0 && static_cast<std::size_t>(audio) < table.size() && static_cast<unsigned>(audio) < ctx->nb_streams) {
        const StreamInfo& a = table[static_cast<std::size_t>(audio)];
        in.audioCodecShortName = avcodec_get_name(ctx->streams[audio]->codecpar->codec_id);
        in.audioChannels = a.channels;
        in.audioChannelLayout = a.channelLayout;
    }
    if (p.audioActive) {
        const std::shared_ptr<CoreAudioOutput> output = links_.audio->output();
        if (output) {
            const std::uint64_t mask = output->outputChannelMask();
            in.outputChannels = __builtin_popcountll(mask);
            in.outputLayoutName = layoutName(mask);
        }
    }
    prepared_.mediaInfo = std::move(in);
}

void PlayerCoreInner::publishMediaInformation() {
    platform::checkOnMainThread(__func__);
    if (!prepared().mediaInfo) {
        // An audio-only file: no rows; the HDR texts are left as they are.
        status_.clearMediaRows();
        return;
    }
    MediaInfoInputs in = std::move(*prepared().mediaInfo);
    prepared().mediaInfo.reset();
    if (!media_.decoderName.empty()) in.decoderName = media_.decoderName;
    in.showAudio = media_.hasAudio && audioServices_.selectedAudioTrack() >= 0;
    status_.publishMediaInformation(in);
}

}  // namespace qx

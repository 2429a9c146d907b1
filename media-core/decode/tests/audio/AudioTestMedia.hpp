// Helpers of the audio tests: codec parameters for raw PCM made in memory,
// packets over such PCM, and whole-file decoding with plain libavformat.
#pragma once

#include "decode/QXAudioDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace audiotest {

struct ParDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using ParPtr = std::unique_ptr<AVCodecParameters, ParDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

inline ParPtr pcmParameters(AVCodecID id, int rate, std::uint64_t mask) {
    ParPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    par->sample_rate = rate;
    av_channel_layout_from_mask(&par->ch_layout, mask);
    return par;
}

inline PacketPtr packetOf(const void* data, std::size_t bytes) {
    PacketPtr pkt(av_packet_alloc());
    av_new_packet(pkt.get(), static_cast<int>(bytes));
    std::memcpy(pkt->data, data, bytes);
    return pkt;
}

// Decodes everything in the file's best audio stream and drains the decoder.
struct DecodedFile {
    int setup = -100;
    int channels = 0;
    std::vector<float> pcm;
    std::vector<std::uint8_t> extradata;
    int refusedPackets = 0;
};

inline DecodedFile decodeFile(const std::string& path, std::uint64_t mask, QXAudioDecoder& dec) {
    DecodedFile r;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return r;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return r;
    }
    const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (si < 0) {
        avformat_close_input(&fmt);
        return r;
    }
    const AVCodecParameters* par = fmt->streams[si]->codecpar;
    r.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    r.setup = dec.setupWithCodecParameters(par, mask);
    r.channels = dec.outputChannels();
    if (r.setup == 0) {
        PacketPtr pkt(av_packet_alloc());
        while (av_read_frame(fmt, pkt.get()) >= 0) {
            if (pkt->stream_index == si && dec.decodePacket(pkt.get(), r.pcm) < 0) ++r.refusedPackets;
            av_packet_unref(pkt.get());
        }
        while (dec.decodePacket(nullptr, r.pcm) == 1) {
        }
    }
    avformat_close_input(&fmt);
    return r;
}

// Root mean square of one channel over frames [from, to).
inline double rms(const std::vector<float>& pcm, int channels, int channel, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t f = from; f < to; ++f) sum += double(pcm[f * channels + channel]) * pcm[f * channels + channel];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

}  // namespace audiotest

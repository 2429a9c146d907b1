// Reads the video packets of a fixture for the session tests.
#pragma once

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace videotest {

struct Packet {
    std::vector<std::uint8_t> data;
    std::int64_t ptsUs = 0;
    std::int64_t dtsUs = 0;
    std::int64_t durationUs = 0;
    bool key = false;
};

struct VideoTrack {
    int codecId = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> extradata;
    std::vector<Packet> packets;
};

inline VideoTrack readVideoTrack(const std::string& fixture) {
    VideoTrack t;
    auto path = brimlo::testing::fixturePath(fixture);
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return t;
    avformat_find_stream_info(fmt, nullptr);
    int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx >= 0) {
        AVStream* st = fmt->streams[idx];
        t.codecId = st->codecpar->codec_id;
        t.width = st->codecpar->width;
        t.height = st->codecpar->height;
        t.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
        AVPacket* pkt = av_packet_alloc();
        const AVRational us = {1, 1000000};
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == idx) {
                Packet p;
                p.data.assign(pkt->data, pkt->data + pkt->size);
                // A packet without times gets them as the decoders synthesise
                // them: its decode time, else one 25 fps frame after the last.
                const std::int64_t last = t.packets.empty() ? -40000 : t.packets.back().ptsUs;
                p.dtsUs = pkt->dts != AV_NOPTS_VALUE ? av_rescale_q(pkt->dts, st->time_base, us) : last + 40000;
                p.ptsUs = pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, st->time_base, us) : p.dtsUs;
                p.durationUs = av_rescale_q(pkt->duration, st->time_base, us);
                p.key = pkt->flags & AV_PKT_FLAG_KEY;
                t.packets.push_back(std::move(p));
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return t;
}

}  // namespace videotest

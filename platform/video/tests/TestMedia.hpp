// Reads the video packets and parameter sets of fixtures for the tests.
#pragma once

#include "brimlo/testing/Fixtures.hpp"
#include "platform/NalUnitHeader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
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

using Bytes = std::vector<std::uint8_t>;

inline int nalType(const Bytes& unit, bool hevc) {
    return hevc ? platform::hevcNalType(unit[0]) : platform::h264NalType(unit[0]);
}

// Every unit of a NAL type in a raw Annex B file, in file order.
inline std::vector<Bytes> annexBUnitsOfType(const std::string& fixture, bool hevc, int type) {
    std::vector<Bytes> out;
    const Bytes file = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
    auto startCodeAt = [&](std::size_t p) {
        return p + 3 <= file.size() && file[p] == 0 && file[p + 1] == 0 && file[p + 2] == 1;
    };
    std::size_t i = 0;
    while (i < file.size() && !startCodeAt(i)) ++i;
    while (i < file.size()) {
        const std::size_t begin = i + 3;
        std::size_t end = begin;
        while (end < file.size() && !startCodeAt(end)) ++end;
        i = end;
        while (end > begin && file[end - 1] == 0) --end;
        const Bytes unit(file.begin() + static_cast<std::ptrdiff_t>(begin),
                         file.begin() + static_cast<std::ptrdiff_t>(end));
        if (!unit.empty() && nalType(unit, hevc) == type) out.push_back(unit);
    }
    return out;
}

// The units of an avcC record (its SPS, then its PPS) or an hvcC record (its
// arrays in order).
inline std::vector<Bytes> recordUnits(const Bytes& r, bool hevc) {
    std::vector<Bytes> out;
    std::size_t pos = hevc ? 23 : 5;
    const int lists = hevc ? (r.size() > 22 ? r[22] : 0) : 2;
    for (int a = 0; a < lists && pos < r.size(); ++a) {
        std::size_t count = 0;
        if (hevc) {
            if (pos + 3 > r.size()) break;
            count = static_cast<std::size_t>((r[pos + 1] << 8) | r[pos + 2]);
            pos += 3;
        } else {
            count = a == 0 ? (r[pos] & 0x1F) : r[pos];
            pos += 1;
        }
        for (std::size_t i = 0; i < count && pos + 2 <= r.size(); ++i) {
            const std::size_t len = static_cast<std::size_t>((r[pos] << 8) | r[pos + 1]);
            pos += 2;
            if (len == 0 || pos + len > r.size()) return out;
            out.emplace_back(r.begin() + static_cast<std::ptrdiff_t>(pos),
                             r.begin() + static_cast<std::ptrdiff_t>(pos + len));
            pos += len;
        }
    }
    return out;
}

// The VPS, SPS and PPS units of an hvcC record, in order (an encoder's record
// may carry SEI arrays too).
inline std::vector<Bytes> hvcCParameterSets(const Bytes& record) {
    std::vector<Bytes> out;
    for (Bytes& unit : recordUnits(record, true))
        if (nalType(unit, true) >= 32 && nalType(unit, true) <= 34) out.push_back(std::move(unit));
    return out;
}

// The first unit of a NAL type in the configuration record of each H.264 or
// HEVC stream of a container, in stream order.
inline std::vector<Bytes> recordUnitsOfType(const std::string& fixture, int type) {
    std::vector<Bytes> out;
    const auto path = brimlo::testing::fixturePath(fixture);
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return out;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
        if (!hevc && par->codec_id != AV_CODEC_ID_H264) continue;
        for (const Bytes& unit : recordUnits(Bytes(par->extradata, par->extradata + par->extradata_size), hevc)) {
            if (nalType(unit, hevc) != type) continue;
            out.push_back(unit);
            break;
        }
    }
    avformat_close_input(&fmt);
    return out;
}

}  // namespace videotest

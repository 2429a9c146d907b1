// Helpers of the video decoder tests: codec parameters and packets made by
// hand, and a fixture's video track read with plain libavformat.
#pragma once

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace decodetest {

using ByteVec = std::vector<std::uint8_t>;

struct ParamsDeleter {
    // libav's free functions take the address of the pointer and null it; here that is the local
    // copy, which is enough because unique_ptr has already let go of its own.
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using Params = std::unique_ptr<AVCodecParameters, ParamsDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// With empty extradata the pointer stays null and the size 0, which is how tests express a stream
// without a configuration record.
inline Params makeParams(AVCodecID codec, int width, int height, const ByteVec& extradata = {}) {
    Params p(avcodec_parameters_alloc());
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = codec;
    p->width = width;
    p->height = height;
    if (!extradata.empty()) {
        // The buffer must come from libav's allocator because avcodec_parameters_free releases it.
        // The zeroed padding is there for readers that run past the end, and extradata_size leaves
        // it out.
        p->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(p->extradata, extradata.data(), extradata.size());
        p->extradata_size = static_cast<int>(extradata.size());
    }
    return p;
}

// A reference-counted packet holding a copy of bytes.
inline Packet makePacket(const ByteVec& bytes, std::int64_t pts, std::int64_t dts, bool key = false) {
    Packet p(av_packet_alloc());
    if (!bytes.empty()) {
        // This call resets the packet's other fields, so the timestamps and the key flag have to
        // be set after it. Empty bytes skip it and leave a packet with no data.
        av_new_packet(p.get(), static_cast<int>(bytes.size()));
        std::memcpy(p->data, bytes.data(), bytes.size());
    }
    p->pts = pts;
    p->dts = dts;
    if (key) p->flags |= AV_PKT_FLAG_KEY;
    return p;
}

// One NAL unit with a 4-byte length prefix.
inline ByteVec lengthPrefixed(const ByteVec& unit) {
    const std::size_t n = unit.size();
    // Big-endian, high byte first: a 300-byte unit gets the prefix 00 00 01 2C.
    ByteVec out = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

inline ByteVec cat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Owns its parameters and packets, so it outlives the file it was read from. Packet timestamps are
// in timeBase units; params stays null if the file did not open or has no video stream.
struct Track {
    Params params;
    AVRational timeBase{1, 1};
    std::vector<Packet> packets;
};

inline Track readTrack(const std::string& path) {
    Track t;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return t;
    avformat_find_stream_info(fmt, nullptr);
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx >= 0) {
        AVStream* st = fmt->streams[idx];
        // The stream's own parameters are freed with the format context at the end, so a deep copy
        // is kept.
        t.params.reset(avcodec_parameters_alloc());
        avcodec_parameters_copy(t.params.get(), st->codecpar);
        t.timeBase = st->time_base;
        Packet pkt(av_packet_alloc());
        while (av_read_frame(fmt, pkt.get()) >= 0) {
            if (pkt->stream_index == idx) {
                t.packets.emplace_back(av_packet_alloc());
                // Moving the reference leaves pkt blank and ready for the next read, so the unref
                // below then has nothing to release. For packets of other streams that unref frees
                // the data.
                av_packet_move_ref(t.packets.back().get(), pkt.get());
            }
            av_packet_unref(pkt.get());
        }
    }
    avformat_close_input(&fmt);
    return t;
}

inline Track readFixture(const std::string& name) { return readTrack(brimlo::testing::fixturePath(name).string()); }

// A 1920 x 1080 Main-profile HEVC stream's parameter sets.
inline const ByteVec kHevcVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                                 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x78, 0x95, 0x94, 0x09};
inline const ByteVec kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                                 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x78, 0xA0, 0x03, 0xC0, 0x80,
                                 0x11, 0x07, 0xCB, 0x96, 0x56, 0x54, 0xA4, 0xC2, 0xF0, 0x16, 0x80,
                                 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x0C, 0x84};
inline const ByteVec kHevcPps = {0x44, 0x01, 0xC0, 0x73, 0xC0, 0x89};
// A 128 x 96 Baseline H.264 SPS and its PPS.
inline const ByteVec kH264Sps = {0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2};
inline const ByteVec kH264Pps = {0x68, 0xCE, 0x06, 0xE2};

// An 'avcC' with one SPS and one PPS and the given length size (1, 2 or 4).
inline ByteVec avcC(int lengthSize = 4, const ByteVec& sps = kH264Sps, const ByteVec& pps = kH264Pps) {
    // Version 1, then profile, compatibility and level copied from SPS bytes 1 to 3, so sps needs
    // at least four bytes. The length size is stored minus one under six set bits: 4 gives 0xFF, 2
    // gives 0xFD. 0xE1 is three set bits and an SPS count of one.
    ByteVec r = {0x01, sps[1], sps[2], sps[3], std::uint8_t(0xFC | (lengthSize - 1)), 0xE1};
    // Set sizes are 16-bit big-endian. With the default sets the record is 6 + 2 + 7 + 1 + 2 + 4 =
    // 22 bytes, and tests patch it by these offsets.
    r.push_back(std::uint8_t(sps.size() >> 8));
    r.push_back(std::uint8_t(sps.size()));
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    r.push_back(std::uint8_t(pps.size() >> 8));
    r.push_back(std::uint8_t(pps.size()));
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

inline const ByteVec kStartCode = {0, 0, 0, 1};

}  // namespace decodetest

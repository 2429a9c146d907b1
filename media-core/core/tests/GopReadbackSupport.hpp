// A real file's video packets and a source view over its bytes, for the GOP
// readback's tests: what the demux thread would hand the decode thread, and
// what the readback reads the file through.
#pragma once

#include "core/queues/QueueRecords.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/tracks/TrackLists.hpp"
#include "io/ReadSourceView.hpp"

#include <brimlo/testing/Fixtures.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace readbacktest {

struct FileVideo {
    std::vector<qx::PacketPtr> packets;  // stream 0 in decode order, as the demuxer gives them
    qx::CodecParPtr par;
    AVRational timeBase{0, 1};
    std::string formatName;
    std::shared_ptr<std::vector<std::uint8_t>> bytes;

    // Index of the n-th key packet (n from 0), -1 when there are fewer.
    int keyIndex(int n) const {
        for (std::size_t i = 0; i < packets.size(); ++i)
            if ((packets[i]->flags & AV_PKT_FLAG_KEY) && n-- == 0) return static_cast<int>(i);
        return -1;
    }
    std::int64_t ptsUs(int i) const { return av_rescale_q(packets[i]->pts, timeBase, AVRational{1, 1000000}); }
};

inline FileVideo readFileVideo(const std::filesystem::path& path) {
    FileVideo v;
    v.bytes = std::make_shared<std::vector<std::uint8_t>>(brimlo::testing::readFile(path));
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr) < 0) return v;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams > 0) {
        v.formatName = ctx->iformat->name;
        v.timeBase = ctx->streams[0]->time_base;
        v.par.reset(avcodec_parameters_alloc());
        avcodec_parameters_copy(v.par.get(), ctx->streams[0]->codecpar);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == 0) v.packets.emplace_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return v;
}

// A view over the bytes; alive while *alive holds (null: always).
inline qx::ReadSourceView viewOver(std::shared_ptr<std::vector<std::uint8_t>> bytes,
                                   std::shared_ptr<std::atomic<bool>> alive = nullptr,
                                   std::shared_ptr<std::atomic<std::int64_t>> bytesRead = nullptr) {
    qx::ReadSourceView view;
    const auto size = static_cast<std::int64_t>(bytes->size());
    view.size = view.logicalSize = size;
    view.alive = [alive] { return !alive || alive->load(); };
    view.read = [bytes, bytesRead](std::int64_t at, std::uint8_t* out, std::uint64_t n) -> std::int64_t {
        if (at < 0 || at >= static_cast<std::int64_t>(bytes->size())) return 0;
        const std::size_t count = std::min<std::size_t>(n, bytes->size() - static_cast<std::size_t>(at));
        std::memcpy(out, bytes->data() + at, count);
        if (bytesRead) bytesRead->fetch_add(static_cast<std::int64_t>(count));
        return static_cast<std::int64_t>(count);
    };
    return view;
}

}  // namespace readbacktest

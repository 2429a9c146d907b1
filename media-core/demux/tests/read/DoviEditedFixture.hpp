// Dolby Vision fixtures changed in memory for one test and opened by the
// demuxer: the signalling edits no muxer writes (program map descriptors and
// versions of a transport stream, boxes and tracks of an MP4).
#pragma once

#include "demux/Demuxer.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/TsForge.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace qxtest::dovi {

using Bytes = std::vector<std::uint8_t>;

// The PIDs of the layers in dovi_p7_dual.ts and dovi_p7_layers.ts.
inline constexpr int kBasePid = 0x100;
inline constexpr int kEnhancementPid = 0x101;

// A copy of a fixture changed by `edit`, opened by the demuxer.
class EditedOpen {
public:
    EditedOpen(const char* fixture, const std::function<bool(Bytes&)>& edit) {
        Bytes file = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
        edited_ = edit(file);
        path_ = scratch_.path() / fixture;
        brimlo::testing::writeFile(path_, file);
        opened_ = demuxer_.open(path_.string(), false);
    }
    bool ready() const { return edited_ && opened_ == 0; }
    qx::Demuxer& demuxer() { return demuxer_; }
    AVStream* stream(int index) { return demuxer_.formatContext()->streams[index]; }
    AVStream* streamOfId(int id) {
        AVFormatContext* ctx = demuxer_.formatContext();
        for (unsigned i = 0; i < ctx->nb_streams; ++i)
            if (ctx->streams[i]->id == id) return ctx->streams[i];
        return nullptr;
    }
    // Reads every packet, so that every program map copy has been seen.
    void readToEnd() {
        std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
        for (int i = 0; i < 100000 && demuxer_.readPacket(pkt.get()) == 1; ++i) av_packet_unref(pkt.get());
    }

private:
    brimlo::testing::ScratchDir scratch_;
    std::filesystem::path path_;
    qx::Demuxer demuxer_;
    bool edited_ = false;
    int opened_ = -1;
};

inline bool unchanged(Bytes&) { return true; }

// Every copy of the program map.
inline constexpr int kAllCopies = 1 << 20;

// A program map edit for the copies of a transport stream: `first` changes
// the first `count` copies, `later` every copy after them (there must be some).
inline std::function<bool(Bytes&)> editPmtCopies(int count, const std::function<bool(Bytes&)>& first,
                                                 const std::function<bool(Bytes&)>& later) {
    return [=](Bytes& file) {
        int seen = 0;
        bool ok = true;
        const int rewritten = brimlo::testing::ts::rewritePmtCopies(
            file, 188, 0, [&](Bytes& section) { ok = ok && (seen++ < count ? first(section) : later(section)); });
        return ok && rewritten == seen && (seen > count || (count == kAllCopies && seen > 0));
    };
}

// A Dolby Vision video stream descriptor (0xB0) on the entry of `pid`.
inline std::function<bool(Bytes&)> descriptor(int pid, const Bytes& body) {
    return [=](Bytes& section) {
        return brimlo::testing::ts::addEsDescriptor(section, static_cast<std::uint16_t>(pid), {0xB0, body});
    };
}

// The next program map version, with `also` applied.
inline std::function<bool(Bytes&)> newVersion(const std::function<bool(Bytes&)>& also) {
    return [=](Bytes& section) {
        brimlo::testing::ts::setSectionVersion(section, ((section[5] >> 1) + 1) & 0x1F);
        return also(section);
    };
}

}  // namespace qxtest::dovi

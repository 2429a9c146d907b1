/*
 * Runs one demuxer through whole open and read cycles and condenses each into a plain result
 * struct that tests can compare. An open closes the previous input first, then gathers either the
 * failure hint or the format details, and drains the recovery events in both cases. Reading uses
 * the format context which that open left behind.
 */
#include "DemuxDriver.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace qxtest {

DemuxDriver::DemuxDriver() {
    if (platform::log::debugEnabled())
        demuxer_.setPlanLogSink([](const char* line) { platform::log::printf("[c1]%s", line); });
}

const char* DemuxDriver::diagnosisName(int hint) {
    switch (hint) {
    case 1: return "zeroHead";
    case 2: return "missingMetadata";
    case 3: return "indexAtTail";
    default: return "openFailed";
    }
}

OpenOutcome DemuxDriver::open(const std::string& path, bool analyze, const std::vector<int>& excludedVideo) {
    demuxer_.close();
    // Set after the close and before the open, so the exclusions apply to this input; an empty
    // list clears those of an earlier call.
    demuxer_.setExcludedVideoStreams(excludedVideo);
    OpenOutcome out;
    out.result = demuxer_.open(path, analyze);
    if (out.result < 0) {
        out.hint = demuxer_.openDiagnosis().hint();
        out.diagnosis = diagnosisName(out.hint);
    } else {
        out.formatName = demuxer_.formatName();
        out.zeroHeadSkipped = demuxer_.zeroHeadSkipped();
    }
    out.events = demuxer_.takeRecoveryEvents();
    return out;
}

ReadOutcome DemuxDriver::readAll() {
    ReadOutcome out;
    AVFormatContext* ctx = demuxer_.formatContext();
    if (!ctx) {
        // Without an open input the counts stay 0 and the result is an error, distinct from
        // AVERROR_EOF.
        out.result = AVERROR(EINVAL);
        return out;
    }
    AVPacket* packet = av_packet_alloc();
    for (;;) {
        const int r = av_read_frame(ctx, packet);
        if (r < 0) {
            out.result = r;
            break;
        }
        ++out.packets;
        out.bytes += packet->size;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return out;
}

}  // namespace qxtest

/*
 * Looks through a second, private open of the file for a sequence header that can stand in for a
 * damaged one. The first packet is judged in memory, so an intact or unfindable header costs no
 * file access. Otherwise packets are read until a match, a packet limit, a read failure or the
 * interrupt ends the loop. Failures are not reported separately: the candidate simply stays empty.
 */
#include "core/session/Av1SequenceSearch.hpp"

#include "io/PrivateInput.hpp"
#include "io/TrialTypes.hpp"
#include "platform/Clock.hpp"
#include "repair/Av1SequenceHeader.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace qx {

Av1SequenceSearch searchAv1SequenceHeader(const std::string& path, int streamIndex, const AVPacket& first,
                                          std::function<bool()> cancel) {
    Av1SequenceSearch out;
    if (!first.data || first.size <= 0) return out;
    const auto bad = qxresil::findAv1SequenceHeader(first.data, static_cast<std::size_t>(first.size));
    if (!bad || bad->length > 4096) return out;
    if (qxresil::parseAv1SequenceHeader(first.data + bad->offset, bad->length).intact) return out;
    out.searched = true;
    const std::int64_t started = platform::clock::uptimeMicros();
    qxtrial::InterruptCtx interrupt;
    interrupt.cancelQuery = std::move(cancel);
    // The deadline is fixed before the open, so time spent opening the file counts against the
    // same budget as the reading.
    interrupt.deadlineUs = started + kAv1SearchBudgetUs;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "0", 0);
    AVFormatContext* ctx = nullptr;
    const int opened = openPrivateInput(&ctx, path, qxtrial::interruptCallback, &interrupt, &options);
    av_dict_free(&options);
    // Stays null when the open failed, which skips the loop and goes straight to the cleanup.
    AVPacket* pkt = opened >= 0 ? av_packet_alloc() : nullptr;
    int packets = 0;
    while (pkt && out.candidate.empty() && out.videoPackets < kAv1SearchVideoPackets && packets < kAv1SearchPackets &&
           !interrupt.interrupted()) {
        if (av_read_frame(ctx, pkt) < 0) break;
        ++packets;
        if (pkt->stream_index == streamIndex && pkt->data) {
            ++out.videoPackets;
            const auto span = qxresil::findAv1SequenceHeader(pkt->data, static_cast<std::size_t>(pkt->size));
            // Only an equal length qualifies, because the copy later overwrites the damaged header
            // without moving the bytes after it.
            if (span && span->length == bad->length) {
                const std::uint8_t* obu = pkt->data + span->offset;
                const qxresil::Av1SequenceInfo info = qxresil::parseAv1SequenceHeader(obu, span->length);
                if (info.intact) {
                    // Copied out here because obu points into the packet's buffer, which the unref
                    // below releases.
                    out.candidate.assign(obu, obu + span->length);
                    out.width = info.width;
                    out.height = info.height;
                }
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    closePrivateInput(&ctx);
    out.elapsedMs = static_cast<double>(platform::clock::uptimeMicros() - started) / 1e3;
    return out;
}

}  // namespace qx

/*
 * Packets enter through push, which sends those of the enhancement stream to one queue and the
 * rest to orderQueue. pair moves an enhancement packet onto the base packet of equal time, and
 * take hands out the front of a queue. refresh watches the program map and calls flush when the
 * enhancement stream changes, which moves orderQueue into releasedQueue under the old
 * configuration. totalBytes is the sum of the costs of the entries in all three queues, so a cost
 * must move or leave with its packet.
 */
#include "demux/DoviElJoiner.hpp"

#include "io/DoviBaseLayerMatch.hpp"
#include "io/DoviElAttachment.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace qx {

void DoviElJoiner::PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }

void DoviElJoiner::dropFront(Queue& queue) {
    totalBytes -= queue.front().cost;
    queue.pop_front();
}

bool DoviElJoiner::push(AVPacket* owned) {
    if (!owned) return false;
    // False always comes before ownership is taken, so the caller still holds the packet.
    if (enhancementIndex >= 0 && owned->stream_index == enhancementIndex) {
        const std::uint64_t cost = doviPacketCost(owned);
        if (owned->pts == AV_NOPTS_VALUE || owned->size < 1 || cost > kDoviMaxQueuedBytes) return false;
        std::size_t extradataSize = 0;
        // New extradata changes the length size for this and later packets; entries already queued
        // keep the value stored with them.
        if (const std::uint8_t* extradata = av_packet_get_side_data(owned, AV_PKT_DATA_NEW_EXTRADATA, &extradataSize))
            enhancementLengthSize = doviHevcNalLengthSize(extradata, extradataSize);
        enhancementQueue.push_back(Entry{std::unique_ptr<AVPacket, PacketFree>(owned), cost, enhancementLengthSize});
        totalBytes += cost;
        // Order and released packets count towards totalBytes but only enhancements are dropped,
        // oldest first. If those packets alone exceed the limit, even the packet just queued goes,
        // and push still returns true.
        while (!enhancementQueue.empty() &&
               (enhancementQueue.size() > kDoviMaxQueuedEnhancements || totalBytes > kDoviMaxQueuedBytes))
            dropFront(enhancementQueue);
        return true;
    }
    if (baseIndex >= 0 && owned->stream_index == baseIndex) {
        // A foreign opaque_ref stays; the packet then travels without a record.
        attachDoviElPacket(owned, nullptr, 0, static_cast<std::int64_t>(generation));
    }
    const std::uint64_t cost = doviPacketCost(owned);
    orderQueue.push_back(Entry{std::unique_ptr<AVPacket, PacketFree>(owned), cost, 0});
    totalBytes += cost;
    return true;
}

bool DoviElJoiner::pair(Entry& entry) {
    AVPacket* base = entry.packet.get();
    if (!base || baseIndex < 0 || base->stream_index != baseIndex || base->pts == AV_NOPTS_VALUE) return false;
    auto found = enhancementQueue.begin();
    for (; found != enhancementQueue.end(); ++found) {
        const AVPacket* el = found->packet.get();
        // Compared across time bases: pts 90000 at 1/90000 equals pts 1000 at 1/1000.
        if (el->pts != AV_NOPTS_VALUE && av_compare_ts(base->pts, baseTimeBase, el->pts, enhancementTimeBase) == 0)
            break;
    }
    if (found == enhancementQueue.end()) return false;
    AVPacket* el = found->packet.release();
    DoviElAttachment* record = doviElAttachmentOf(base->opaque_ref);
    if (record && !record->enhancement && av_buffer_is_writable(base->opaque_ref)) {
        record->enhancement = el;
        record->lengthSize = found->lengthSize;
        // The cost moves from the enhancement entry to the base entry, so totalBytes stays as it
        // is until the base packet leaves.
        entry.cost += found->cost;
    } else if (attachDoviElPacket(base, el, found->lengthSize, 0)) {
        av_packet_free(&el);
        entry.cost += found->cost;
    } else {
        // Nothing took the enhancement packet, so its bytes leave the total; the result is still
        // true.
        av_packet_free(&el);
        totalBytes -= found->cost;
    }
    enhancementQueue.erase(found);
    return true;
}

int DoviElJoiner::take(Queue& queue, AVPacket* out) {
    av_packet_unref(out);
    // The queue must not be empty. The move leaves an empty packet shell, which dropFront frees
    // along with the cost.
    av_packet_move_ref(out, queue.front().packet.get());
    dropFront(queue);
    return 0;
}

void DoviElJoiner::flush(int newEnhancementIndex, AVRational newTimeBase, int lengthSize) {
    // Pairing comes before the switch because pair compares times with the old
    // enhancementTimeBase.
    while (!orderQueue.empty()) {
        pair(orderQueue.front());
        releasedQueue.push_back(std::move(orderQueue.front()));
        orderQueue.pop_front();
    }
    while (!enhancementQueue.empty()) dropFront(enhancementQueue);
    enhancementIndex = newEnhancementIndex;
    enhancementLengthSize = lengthSize;
    enhancementTimeBase = newTimeBase;
    ++generation;
}

bool DoviElJoiner::refresh(const AVFormatContext* ctx) {
    if (programId < 0 || !ctx) return false;
    const AVProgram* program = nullptr;
    for (unsigned p = 0; p < ctx->nb_programs; ++p)
        if (ctx->programs[p]->id == programId) program = ctx->programs[p];
    const int version = program ? program->pmt_version : -1;
    const int count = static_cast<int>(ctx->nb_streams);
    if (version == pmtVersion && count == streamCount) return false;
    pmtVersion = version;
    streamCount = count;
    int index = -1, id = -1, matches = 0;
    if (program && count > 0) {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            if (searchBaseIndex < 0 || findDoviBaseLayerStream(ctx, i) != searchBaseIndex) continue;
            ++matches;
            index = static_cast<int>(i);
            id = ctx->streams[i]->id;
        }
        // Two or more candidates are ambiguous and count as none, which turns joining off.
        if (matches != 1) index = id = -1;
    }
    if (index == enhancementIndex && id == enhancementStreamId) return false;
    enhancementStreamId = id;
    if (index < 0)
        flush(-1, AVRational{0, 1}, 0);
    else
        flush(index, ctx->streams[index]->time_base, doviNalLengthSize(ctx->streams[index]->codecpar));
    return true;
}

void DoviElJoiner::clear() {
    orderQueue.clear();
    releasedQueue.clear();
    enhancementQueue.clear();
    totalBytes = 0;
    deferredError = 0;
}

// With programId at -1, refresh does nothing until it is set again.
void DoviElJoiner::reset() {
    clear();
    baseIndex = enhancementIndex = searchBaseIndex = programId = pmtVersion = enhancementStreamId = -1;
    baseTimeBase = enhancementTimeBase = AVRational{0, 1};
    enhancementLengthSize = 0;
    streamCount = 0;
    ++generation;
}

}  // namespace qx

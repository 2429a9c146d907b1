// The AVI index check of the read path and the hold-back of frames a parser
// made past a chunk's index entry, the FLV phantom stream check and the
// chunked containers' delivery front, as their recovery state keeps them;
// the read path's one-shot FLV check and the open's checks.
#include "demux/ChunkedRecovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/DemuxerBookkeeping.hpp"
#include "demux/ReadTimeTriggers.hpp"
#include "demux/RepairCalls.hpp"
#include "io/IoSwitches.hpp"
#include "io/ReadUpTo.hpp"
#include "platform/ByteOrder.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <vector>

namespace qx {

namespace {

// How many index entries either side of a packet's time the check looks at.
constexpr std::int64_t kAviCursorSearch = 64;
// Streams made after the open that tell an FLV file's stream explosion.
constexpr int kFlvStreamExplosion = 8;

// The index check of a stream split into frames by a parser, at the first
// frame of a chunk: the chunk's length field against the index entry there.
bool checkParsedChunkLength(ChunkedRecovery& chunked, ContainerStepHost& host, const RepairCalls& calls,
                            const AVPacket* pkt, AVStream* st, bool& truncationEvidence) {
    // The chunk's own length field, as the demultiplexer read it.
    std::uint8_t field[4] = {};
    bool read = false;
    host.withPatchedFileReader([&](const PositionalReader& reader, std::int64_t) {
        read = qxresil::readUpTo(reader, pkt->pos - 4, field, sizeof field) == sizeof field;
    });
    if (!read || host.aborted()) return false;
    const std::int64_t chunkLength = platform::readLe32(field);
    const std::int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    const std::int64_t g = t != AV_NOPTS_VALUE ? av_index_search_timestamp(st, t, AVSEEK_FLAG_ANY) : 0;
    const std::int64_t count = avformat_index_get_entries_count(st);
    const std::int64_t lo = std::max<std::int64_t>(0, g - kAviCursorSearch);
    const std::int64_t hi = std::min<std::int64_t>(count, std::max<std::int64_t>(g, 0) + kAviCursorSearch);
    std::vector<AviIndexView> view;
    view.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, hi - lo)));
    for (std::int64_t i = lo; i < hi; ++i)
        if (const AVIndexEntry* e = avformat_index_get_entry(st, static_cast<int>(i)))
            view.push_back({e->pos, e->size, -1});
    std::int64_t entrySize = -1;
    const AviIndexFinding finding = checkAviParsedChunk(view, pkt->pos, chunkLength, entrySize);
    if (!finding.found) return false;
    chunked.aviIndexChecked = true;
    truncationEvidence = true;
    if (calls.ask(&RecoveryRegistry::attemptAviChunkSizeRecovery, finding.targetUs, finding.text)) return true;
    // Unrepaired, a chunk reaching past the stream's next chunk in the index
    // holds other chunks' bytes past its entry's length (to the end of the
    // file, for a length that swallows the rest): the frames parsed from them
    // are not delivered. A chunk that merely disagrees with its entry (an
    // index that understates it) keeps its frames.
    if (finding.overrunsNextEntry) {
        const auto slot = static_cast<std::size_t>(pkt->stream_index);
        if (chunked.aviParsedChunkRest.size() <= slot) chunked.aviParsedChunkRest.resize(slot + 1);
        chunked.aviParsedChunkRest[slot] = {true, entrySize - pkt->size, false};
    }
    return false;
}

}  // namespace

bool ChunkedRecovery::checkAviIndex(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt,
                                    bool& truncationEvidence) {
    const AVFormatContext* const ctx = host.formatContext();
    if (!host.containerFormat().avi || !host.resilient() || aviIndexChecked || pkt.pos <= 8 || !ctx || host.aborted())
        return false;
    AVStream* st = pkt.stream_index >= 0 && static_cast<unsigned>(pkt.stream_index) < ctx->nb_streams
                       ? ctx->streams[pkt.stream_index]
                       : nullptr;
    if (!st) return false;
    const AVCodecParserContext* parser = av_stream_get_parser(st);
    if (parser && !(parser->flags & PARSER_FLAG_COMPLETE_FRAMES))
        return checkParsedChunkLength(*this, host, calls, &pkt, st, truncationEvidence);
    const int count = avformat_index_get_entries_count(st);
    const auto slot = static_cast<std::size_t>(pkt.stream_index);
    if (aviCursors.size() <= slot) aviCursors.resize(std::max<std::size_t>(ctx->nb_streams, slot + 1), -1);
    // Only the entries the cursor can reach are looked at: the one it stands
    // at, or, without a cursor, those around the entry of the packet's time.
    const int cursor = aviCursors[slot];
    std::int64_t g = 0;
    const std::int64_t t = pkt.dts != AV_NOPTS_VALUE ? pkt.dts : pkt.pts;
    if (cursor < 0 && t != AV_NOPTS_VALUE) g = av_index_search_timestamp(st, t, AVSEEK_FLAG_ANY);
    const std::int64_t lo = cursor >= 0 ? cursor : std::max<std::int64_t>(0, g - kAviCursorSearch);
    const std::int64_t hi =
        std::min<std::int64_t>(count, cursor >= 0 ? cursor + 1 : std::max<std::int64_t>(g, 0) + kAviCursorSearch);
    std::vector<AviIndexView>& view = aviIndexView;
    view.clear();
    for (std::int64_t i = lo; i < hi; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, static_cast<int>(i));
        view.push_back(e ? AviIndexView{e->pos, e->size, av_rescale_q(e->timestamp, st->time_base, AV_TIME_BASE_Q)}
                         : AviIndexView{-1, 0, -1});
    }
    std::int32_t relative = cursor >= 0 ? static_cast<std::int32_t>(cursor - lo) : -1;
    const AviIndexFinding finding =
        count > 0 ? checkAviIndexEntry(view, relative, g - lo, pkt.pos, pkt.size) : AviIndexFinding{};
    aviCursors[slot] = relative >= 0 ? static_cast<std::int32_t>(relative + lo) : -1;
    if (!finding.found) return false;
    aviIndexChecked = true;
    truncationEvidence = true;
    return calls.ask(&RecoveryRegistry::attemptAviChunkSizeRecovery, finding.targetUs, finding.text);
}

bool ChunkedRecovery::parsedPastChunk(const AVPacket& pkt) {
    auto& rests = aviParsedChunkRest;
    const auto slot = static_cast<std::size_t>(pkt.stream_index);
    if (pkt.stream_index < 0 || slot >= rests.size() || !rests[slot].active) return false;
    ParsedChunkRest& rest = rests[slot];
    if (pkt.pos >= 0) {
        rest = {};  // the next chunk of the stream
        return false;
    }
    rest.bytes -= pkt.size;
    if (rest.bytes >= 0) return false;
    if (!rest.dropping && qxDebugEnabled())
        platform::log::printf("[Demux] AVI 流#%d chunk 越过索引的下一 chunk：其后解析出的帧不交付\n", pkt.stream_index);
    rest.dropping = true;
    return true;
}

void ChunkedRecovery::noteStreamsAtOpen(const AVFormatContext* ctx) {
    // The FLV demultiplexer opens without streams and makes each as its first
    // tag arrives: only the streams known once the open, and the analysis
    // that follows it, are done are the file's own.
    flv.streamsAtOpen = ctx ? static_cast<int>(ctx->nb_streams) : 0;
}

bool ChunkedRecovery::checkFlvStreamExplosion(ContainerStepHost& host, const RepairCalls& calls) {
    const AVFormatContext* const ctx = host.formatContext();
    if (!ctx || !host.containerFormat().flv || !host.resilient() || flvExplosionChecked ||
        static_cast<int>(ctx->nb_streams) < flv.streamsAtOpen + kFlvStreamExplosion || host.aborted())
        return false;
    flvExplosionChecked = true;
    return calls.ask(&RecoveryRegistry::attemptFlvStreamExplosionRecovery);
}

// The input position is no front for FLV and AVI: the FLV demultiplexer's
// resynchronisation after a PreviousTagSize it does not believe scans on to
// the end of the file, and a tag or chunk whose length swallows the rest of
// the file is read to the end as one packet. Where the structure broke is
// where the last delivered tag or chunk starts (packets come in file order).
// An AVI sound chunk of a parsed stream (MP3) whose length swallows the rest
// of the file is split into frames without positions up to the end: the
// front is that chunk when the index check held back the frames past its
// index entry, else the last chunk of the other streams.
std::int64_t ChunkedRecovery::deliveryFront(const DeliveryBookkeeping& delivery, bool isFlv) {
    std::int64_t front = -1;
    for (const StreamDeliveryRecord& record : delivery.streams.records()) front = std::max(front, record.last.pos);
    if (delivery.pos >= 0) return front;
    // Nothing delivered since the open (every tag after the headers may be
    // doubted): the chain is judged from the first tag.
    if (isFlv && front < 0 && delivery.lastUs < 0) return qxresil::kFlvFirstTag;
    return -1;
}

bool ChunkedRecovery::oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    return host.containerFormat().flv && calls.ask(&RecoveryRegistry::attemptFlvAvcSubtypeRecovery, pkt.pos);
}

void ChunkedRecovery::runOpenChecks(ContainerStepHost& host, const RepairCalls& calls) {
    const ContainerFormat& format = host.containerFormat();
    if (format.avi && host.recoveryActive())
        host.runOpenCheck("avi-idx1", [&] { calls.ask(&RecoveryRegistry::tryAviChunkSizeReopen); });
    if (format.realMedia && host.recoveryActive())
        host.runOpenCheck("rm-map", [&] { calls.ask(&RecoveryRegistry::tryRmStreamMapReopen); });
    if (format.flv && host.recoveryActive())
        host.runOpenCheck("flv-avc", [&] { calls.ask(&RecoveryRegistry::tryFlvAvcSubtypeReopen); });
}

}  // namespace qx

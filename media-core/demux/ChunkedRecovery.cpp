// The AVI hold-back of frames a parser made past a chunk's index entry, as
// the chunked containers' recovery state keeps it.
#include "demux/ChunkedRecovery.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

namespace qx {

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

}  // namespace qx

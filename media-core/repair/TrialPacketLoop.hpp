// qxtrial::forEachPacket: the bounded packet loop every trial decode and every
// private search of the player core runs over its own libavformat context.
//
// Threads: runs on the calling thread and touches only the given context, the
// statistics record and the callback; cancellation arrives through the
// InterruptCtx from any thread.
#pragma once

#include "io/TrialTypes.hpp"

#include <functional>

struct AVFormatContext;
struct AVPacket;

namespace qxtrial {

// Reads packets until a limit, the end of the file, an error or the callback
// ends the loop. Fills streamPackets, packets, bytes, elapsedUs and, when the
// loop fails or is cancelled, verdict. True when the loop ended well: the
// stream's packet maximum was reached, the file ended, or the callback
// answered false. A cancelled loop answers whether the stream's maximum had
// already been reached.
bool forEachPacket(AVFormatContext* ctx, int streamIndex, const Budget& budget, Stats& stats,
                   const InterruptCtx& interrupt, const std::function<bool(AVPacket*)>& onStreamPacket);

// Makes libavformat's blocking I/O of ctx ask interrupt (which must outlive ctx).
void installInterrupt(AVFormatContext* ctx, const InterruptCtx* interrupt);

}  // namespace qxtrial

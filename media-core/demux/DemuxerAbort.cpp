// Abort from any thread: every blocking step of an open or a read ends with
// AVERROR_EXIT.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::requestAbort() {
    source_.raiseAbort();
    // The stopped scrub worker stays referenced until close, so no new one starts meanwhile.
    workers_.stop(false);
    source_.abortReaders();
}

}  // namespace qx

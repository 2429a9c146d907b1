// The read path's extension points. Each declines (or does nothing), which the
// read path treats exactly as a repair, jump or check that found nothing to do.
// TODO(AV1 Annex B): the tail drain.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::attemptAnnexBTailDrain(AVPacket*, int&) {}

}  // namespace qx

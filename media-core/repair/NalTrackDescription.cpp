// The track one reading of the NAL carver describes.
#include "repair/FrameCarving.hpp"

namespace qxresil {

bool describeNalTrack(const qx::PositionalReader&, const NalChainHypothesis&, CarvedVideoTrack&) {
    // TODO(access-unit analysis): the configuration record, picture size and
    // frame rate of the first access unit.
    return false;
}

}  // namespace qxresil

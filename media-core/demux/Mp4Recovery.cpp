// The NAL length chain watch of the MP4 family's recovery state.
#include "demux/Mp4Recovery.hpp"

#include "io/NalChainChecks.hpp"

namespace qx {

Mp4Recovery::Ask Mp4Recovery::judge(const std::uint8_t* data, std::size_t size, bool fragmented) {
    // Only length-prefixed H.264 and HEVC carry a chain to walk.
    if (!framingKnown_ || nalKind_ != 1 || !data || size < 1) return Ask::Nothing;
    const NalChainCheck c = checkNalLengthChain(data, size, nalLengthSize_, nalHevc_);
    if (c.verdict == kNalChainClean) {
        badRun_ = 0;
        return Ask::Nothing;
    }
    if (c.verdict != kNalChainDamaged) return Ask::Nothing;
    ++badRun_;
    if (!fragmented) {
        badRun_ = 0;
        return Ask::SampleTable;
    }
    if (badRun_ < kDamagedRun) return Ask::Nothing;
    badRun_ = 0;
    return Ask::Realign;
}

}  // namespace qx

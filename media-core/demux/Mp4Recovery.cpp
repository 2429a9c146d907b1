// The NAL length chain watch of the MP4 family's recovery state.
#include "demux/Mp4Recovery.hpp"

#include "demux/RepairCalls.hpp"
#include "io/NalChainChecks.hpp"

namespace qx {

bool Mp4Recovery::askSampleTable(const RepairCalls& calls, std::int64_t pos) {
    if (!calls.active()) return false;
    ++tableAttempts;
    const bool repaired = calls.ask(&RecoveryRegistry::attemptMp4SampleTableRecovery, pos);
    if (repaired) ++tableRepairs;
    return repaired;
}

bool Mp4Recovery::askRealign(const RepairCalls& calls, std::int64_t pos) {
    if (!calls.active()) return false;
    ++realignAttempts;
    return calls.ask(&RecoveryRegistry::attemptFmp4RealignRecovery, pos);
}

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

// The H.264 picture parameter set entropy repair. An MP4 or MOV file may
// carry a picture parameter set twice: in the avcC record of its sample
// description and in band at the start of a key frame. When the in-band copy
// differs from its avcC copy in entropy_coding_mode_flag alone, the two
// copies select different entropy decoders for every slice, and only a
// decoder can tell which one is right: two private trial decodes (the file as
// stored, and with the avcC byte in place of the in-band one) settle it, and
// when the avcC copy wins one byte is laid over the file and the packet in
// hand is corrected.
//
// Threads: the attempt runs on the demux owner's thread; its trials run on
// the abandonable thread "qx.pps-trial". The pure functions run anywhere.
#pragma once

#include "io/Mp4RepairState.hpp"
#include "repair/PpsEntropyCandidate.hpp"

#include <cstdint>
#include <string>

struct AVPacket;

namespace qx {
class RecoveryHost;
}  // namespace qx

namespace qxresil {

// What the two private trials found.
struct PpsTrial {
    bool storedRan = false;
    bool candidateRan = false;
    std::int32_t storedFrames = 0;
    std::int32_t storedBadFrames = 0;
    std::int32_t storedRefused = 0;
    std::int32_t candidateFrames = 0;
    std::int32_t candidateBadFrames = 0;
    std::int32_t candidateRefused = 0;
    std::string storedVerdict = "?";
    std::string candidateVerdict = "not-run";
};

// The decision: the candidate wins only when its trial ran and decoded at
// least 7 frames without a damaged frame or refused packet, while the file as
// stored did not decode 4 clean frames.
bool ppsCandidateWins(const PpsTrial& trial);

// Whether the session's decision covers a later in-band copy: the same
// picture parameter set id and the same stored and replacing bytes.
bool ppsDecisionCovers(const PpsEntropyDecision& decided, const PpsEntropyCandidate& candidate);

// The demuxer's once-per-session check on the first key packet of the
// selected H.264 video stream of an MP4: true when a patch was installed and
// the packet corrected.
bool attemptH264PpsEntropyFix(qx::RecoveryHost& host, AVPacket& packet);

// After a repair of the session, later key packets that carry the same
// damaged in-band copy (the picture parameter set of the id decided, the
// same stored byte) get the same one-byte patch without another trial; an
// in-band copy of another id is left as stored. True when the packet was
// corrected.
bool reapplyH264PpsEntropyFix(qx::RecoveryHost& host, AVPacket& packet);

}  // namespace qxresil

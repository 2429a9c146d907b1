// qx::DecodeReports: what the decode thread reports while it decodes: lines
// of the session's resilience log, stretches of video it could not show as
// they were coded, packets the structure check found damaged, and the
// request for a reopen on another video track when the selected one proves
// undecodable. The media status role's published side implements it
// (MediaStatusReports.hpp); the coordinator is never reached this way.
//
// Threads: every method runs on any thread (the decode thread mostly) and
// returns at once; what the main thread acts on is posted there.
#pragma once

#include "core/status/DamageEvidence.hpp"

#include <cstdint>
#include <string>

namespace qx {

class DecodeReports {
public:
    // A line of the session's resilience log.
    virtual void resilienceLog(const std::string& line) = 0;
    // A stretch of video the decoder could not show as it was coded (µs).
    virtual void noteVideoDamage(std::int64_t fromUs, std::int64_t untilUs) = 0;
    // A video packet the structure check found damaged.
    virtual void noteDamagedVideoPacket(const DamagedVideoPacket&) {}
    // The selected video track proves undecodable: true when a reopen on
    // another video track was scheduled, pending when the answer has to wait
    // (the demuxer reopens its input) and a later call may ask again.
    virtual bool requestAlternateVideoTrack(const std::string& reason, bool* pending) = 0;

protected:
    ~DecodeReports() = default;
};

}  // namespace qx

// What the player core asks the demuxer about damaged stretches and about the
// end of a FLAC file: the zero-fill and PCR scans of transport streams (the
// family's, TsEvidenceScans, given the demuxer's source, registry, abort and
// worker count), and the FLAC tail scan, run on the demux owner's thread (the
// raw audio family's step, RawAudioRecovery::flacLastFrameEndSample). Also the
// test by which a repair's own private job (a trial decode) is abandoned.
#include "demux/Demuxer.hpp"

#include "demux/TsEvidenceScans.hpp"

namespace qx {

namespace {

bool closing(const LocalFileIO& io) { return !io.attached.load() || io.abortRequested(); }

}  // namespace

std::function<bool()> Demuxer::sourceGoneTest() const {
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io) return [] { return true; };
    return [io = std::move(io), abortFlag = source_.abortFlag()] { return abortFlag->load() || closing(*io); };
}

bool Demuxer::tsRangeHasZeroFill(std::int64_t start, std::int64_t end) {
    return TsEvidenceScans{currentLocalIO(), repairs_.sharedRegistry(), source_.abortFlag(), workers_.counter()}
        .rangeHasZeroFill(start, end);
}

std::int64_t Demuxer::tsPcrDeltaUs(std::int32_t streamIndex, std::int64_t posA, std::int64_t posB) {
    return TsEvidenceScans{currentLocalIO(), repairs_.sharedRegistry(), source_.abortFlag(), workers_.counter()}
        .pcrDeltaUs(tsPcrIdentities(), remoteVolume(), streamIndex, posA, posB, plan_.counters);
}

bool Demuxer::flacLastFrameEndSample(const std::uint8_t* streamInfo, std::size_t len, std::uint64_t* outSample) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::flacLastFrameEndSample");
    return RawAudioRecovery::flacLastFrameEndSample(*this, repairs_, streamInfo, len, outSample);
}

}  // namespace qx

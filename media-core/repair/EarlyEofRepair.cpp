#include "repair/EarlyEofRepair.hpp"

#include "io/AsfPayloadCount.hpp"
#include "repair/AviRepairs.hpp"
#include "repair/AviRiff.hpp"
#include "repair/FlvRepairs.hpp"
#include "repair/FragmentChainRepair.hpp"
#include "repair/OggCrcRepair.hpp"

#include <algorithm>

namespace qxresil {

RecoveryPlan planEarlyEofRepair(const qx::PositionalReader& reader, std::int64_t fileSize,
                                const qx::EarlyEofQuery& query, std::int64_t* front, std::int64_t* asfCheckedTo,
                                const std::function<bool()>& stop) {
    if (query.isAsf) {
        const std::int64_t from = std::max(front ? *front : -1, asfCheckedTo ? *asfCheckedTo : -1);
        if (from < 0) return {};
        std::int64_t scanned = -1;
        RecoveryPlan plan = planAsfPayloadCount(reader, fileSize, from, kEarlyEofAsfSpan, stop, &scanned);
        if (asfCheckedTo) *asfCheckedTo = std::max(*asfCheckedTo, scanned);
        return plan;
    }
    if (query.isFlv) {
        // The front is a tag start or its PreviousTagSize: both are tried
        // before the DataSize chain is walked back from the end. A front at
        // the tag the file's last PreviousTagSize closes is the chain's own
        // end (a large last tag is far from the end of the file): nothing to
        // repair, and no walk over the whole file.
        const std::int64_t at = front ? *front : -1;
        std::int64_t lastTag = -1;
        if (at >= kFlvFirstTag && checkFlvPrevTagSize(reader, fileSize - 4, &lastTag) && lastTag == at) return {};
        RecoveryPlan plan = planFlvPrevTag(reader, fileSize, at, stop);
        if (plan.empty() && at > 12) plan = planFlvPrevTag(reader, fileSize, at - 4, stop);
        if (plan.empty()) plan = planFlvDataSize(reader, fileSize, stop);
        return plan;
    }
    if (query.isAvi) {
        // The chunk-size repair reads the whole chain of "movi": only where
        // that is affordable, which on a remote volume is a smaller file (the
        // walk runs on the reading thread).
        if (aviWholeChainScanAffordable(fileSize, query.remoteVolume)) {
            RecoveryPlan plan = planAviChunkSize(reader, fileSize, stop);
            if (!plan.empty()) return plan;
        }
        RecoveryPlan plan = planAviIdx1Mask(reader, fileSize, stop);
        if (!plan.empty()) return plan;
        return planAviOpenDml(reader, fileSize, stop);
    }
    if (query.isMp4Family) return planFmp4ChainAtEarlyEof(reader, fileSize, query, front, asfCheckedTo, stop);
    if (query.isOgg) {
        if (!front || *front < 0) return {};
        return planOggCrc(reader, fileSize, *front, kEarlyEofOggSpan, stop ? &stop : nullptr);
    }
    if (query.isMatroska) {
        RecoveryPlan plan;
        plan.kind = "mkv-region";
        return plan;
    }
    return {};
}

}  // namespace qxresil

#include "repair/EarlyEofRepair.hpp"

#include "io/AsfPayloadCount.hpp"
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
    if (query.isFlv) return {};  // TODO(FLV repairs): PreviousTagSize, then DataSize, from the front.
    if (query.isAvi) return {};  // TODO(AVI repairs): chunk size, idx1 mask, then OpenDML.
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

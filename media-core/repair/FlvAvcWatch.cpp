#include "repair/FlvAvcWatch.hpp"

#include "io/RecoveryRegistry.hpp"
#include "repair/FlvRepairs.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

void watchFlvDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length) {
    watchFlvAvcDelivery(host.flvRepairState(), offset, data, length);
}

void watchFlvAvcDelivery(FlvRepairState& state, std::int64_t offset, const std::uint8_t* data, std::int64_t length) {
    FlvAvcState& avc = state.avc;
    FlvAvcWatch& w = state.avcWatch;
    if (state.avcRepairs >= kFlvMaxAvcRepairs || !data || length <= 0 || offset < 0) return;
    const std::int64_t end = offset + length;
    // A delivery that does not continue the last one, or a read-time walk
    // that went past the tag being gathered: start again at the judged offset.
    if (w.next < 0 || offset != w.deliveredTo || avc.scannedTo > w.next) {
        w.next = avc.scannedTo;
        w.partialLength = 0;
    }
    w.deliveredTo = end;
    for (;;) {
        const std::int64_t from = w.next + w.partialLength;
        if (from >= end) return;  // the tag continues (or starts) in a later delivery
        if (from < offset) {
            // Its bytes were delivered before: the read-time walk reads them.
            w.next = -1;
            w.partialLength = 0;
            return;
        }
        // The tag starts in the bytes delivered: judged up to it.
        if (w.partialLength == 0) avc.scannedTo = std::max(avc.scannedTo, w.next);
        const std::int64_t need = w.partialLength < 11 ? 11 : flvAvcTagHeadLength(w.partial.data());
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(need - w.partialLength, end - from));
        std::memcpy(w.partial.data() + w.partialLength, data + (from - offset), static_cast<std::size_t>(take));
        w.partialLength += take;
        if (w.partialLength < need) continue;
        if (need == 11 && flvAvcTagHeadLength(w.partial.data()) > 11) continue;
        std::int64_t tagLength = 0;
        if (!flvAvcTagPasses(w.partial.data(), w.partialLength, avc, &tagLength)) {
            w.next = -1;
            w.partialLength = 0;
            return;
        }
        ++w.judged;
        w.next += tagLength;
        w.partialLength = 0;
    }
}

}  // namespace qxresil

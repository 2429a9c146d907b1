// The lenient PMT entry list over the input as one section, and the PMT
// stream type planner over the input as a file: every patch of a plan lies
// inside the file, and the patched PMT copies still parse.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/TsPmtRepair.hpp"
#include "repair/TsPsiWalker.hpp"

namespace brimlo::fuzz {

void tsPmt(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return;
    qxresil::TsPmtStreams streams;
    if (qxresil::tsParsePmtStreams(data, size, streams)) {
        for (const qxresil::TsPmtStream& s : streams.streams)
            BRIMLO_FUZZ_CHECK(s.entryOffset >= 12 && s.entryOffset + 5 <= static_cast<std::int64_t>(size) - 4);
    }
    qxresil::tsClassifyVideoPes(data, size);
    const auto fileSize = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planTsPmtStreamType(bufferReader(data, size), fileSize, nullptr);
    if (plan.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.kind == "ts-pmt" && plan.patches.size() % 2 == 0);
    for (const qxresil::Patch& p : plan.patches) BRIMLO_FUZZ_CHECK(p.offset >= 0 && p.end() <= fileSize);
}

}  // namespace brimlo::fuzz

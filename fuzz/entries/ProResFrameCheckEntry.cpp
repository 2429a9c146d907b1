// The ProRes frame check over one packet: its verdict and its repair; a
// repaired frame must then be clean, and a drop comes only with a slice
// structure that fails.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "repair/ProResFrameCheck.hpp"

#include <vector>

namespace brimlo::fuzz {

void proResFrameCheck(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qxresil::ProResFrameVerdict v = qxresil::validateProResFrame(data, size);
    BRIMLO_FUZZ_CHECK(!v.clean || (v.headerValid && !v.sliceFailure && !v.shorterThanStated));
    qx::PacketRepairRecords records;
    qxresil::checkProResPacket(data, size, records);
    BRIMLO_FUZZ_CHECK(records.size() <= 1);
    if (records.empty()) return;
    const qx::PacketRepairRecord& r = records.front();
    if (r.drop) {
        BRIMLO_FUZZ_CHECK(v.sliceFailure && r.patches.empty());
        return;
    }
    BRIMLO_FUZZ_CHECK(r.patches.size() == 1 && r.patches.front().offset < size);
    std::vector<std::uint8_t> repaired(data, data + size);
    repaired[r.patches.front().offset] = r.patches.front().byte;
    BRIMLO_FUZZ_CHECK(qxresil::validateProResFrame(repaired.data(), size).clean);
}

}  // namespace brimlo::fuzz

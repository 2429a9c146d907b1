// The program-stream PES length planner over the input as a file, from the
// first structure the pack chain walk finds broken (or offset 0): every
// patch is the 2-byte length of a PES-like structure, a length of 3 to
// 65,535 whose end the patched file's chain then reaches, and the plan's
// range covers its patches.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "demux/PackChain.hpp"
#include "io/PsStructure.hpp"
#include "repair/PsPesLength.hpp"

#include <vector>

namespace brimlo::fuzz {

void psPesLength(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return;
    const auto fileSize = static_cast<std::int64_t>(size);
    const qx::PositionalReader reader = bufferReader(data, size);
    qx::PackChainScratch scratch;
    std::int64_t from = qx::scanPackChain(reader, 0, fileSize, fileSize, scratch);
    if (from < 0) from = 0;
    const qxresil::RecoveryPlan plan = qxresil::planPsPesLength(reader, fileSize, from, nullptr);
    if (plan.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.kind == "ps-pes-length" && plan.firstOffset >= from && plan.lastOffset <= fileSize);
    std::vector<std::uint8_t> patched(data, data + size);
    for (const qxresil::Patch& p : plan.patches) {
        BRIMLO_FUZZ_CHECK(p.bytes.size() == 2 && p.offset >= plan.firstOffset + 4 && p.offset + 2 <= fileSize);
        const std::uint8_t* s = data + p.offset - 4;
        BRIMLO_FUZZ_CHECK(s[0] == 0 && s[1] == 0 && s[2] == 1 && s[3] >= 0xBC);
        const int length = (p.bytes[0] << 8) | p.bytes[1];
        BRIMLO_FUZZ_CHECK(length >= 3 && p.offset + 2 + length <= plan.lastOffset);
        patched[static_cast<std::size_t>(p.offset)] = p.bytes[0];
        patched[static_cast<std::size_t>(p.offset + 1)] = p.bytes[1];
    }
    const qx::PositionalReader after = bufferReader(patched.data(), patched.size());
    for (const qxresil::Patch& p : plan.patches) {
        std::uint8_t id = 0;
        const std::int64_t end = p.offset - 4 + qx::psStructureSize(after, p.offset - 4, fileSize, &id);
        BRIMLO_FUZZ_CHECK(end > p.offset && end <= fileSize);
        BRIMLO_FUZZ_CHECK(end == fileSize || qx::psStartsStructure(patched.data() + end));
    }
}

}  // namespace brimlo::fuzz

// The RealMedia stream-map repair: the input is a file. A plan rewrites at
// most two MDPR stream numbers, each a 2-byte field inside the header chunks
// before DATA; the payload syntax test never reads past the bytes it is given.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/RmStreamMap.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brimlo::fuzz {

void rmStreamMap(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planRmStreamMap(bufferReader(data, size), end);
    BRIMLO_FUZZ_CHECK(plan.patches.size() <= 2 && plan.patches.empty() == plan.kind.empty());
    for (const qxresil::Patch& p : plan.patches)
        BRIMLO_FUZZ_CHECK(p.length() == 2 && p.offset >= plan.firstOffset + 10 && p.end() <= plan.lastOffset &&
                          std::memcmp(data + p.offset - 10, "MDPR", 4) == 0);

    // The syntax test over a copy of exactly the bytes it is told about.
    const int n = static_cast<int>(std::min<std::size_t>(size, qxresil::kRmPayloadBytes));
    const std::vector<std::uint8_t> head(data, data + n);
    bool partial = false;
    qxresil::checkRealVideoPayloadSyntax(head.data(), n, end, partial);
}

}  // namespace brimlo::fuzz

// The open-failure chain: the input is a flags byte (bit 0: the diagnosis
// took the file for MP4, bit 1: it met a top-level moof, bit 2: one accepted
// patch follows as a 32-bit offset and 4 bytes), then the file. The chain
// runs every step the flags allow, the inferred-order step over a view of
// the file with the accepted patch; its plan must name its repair, lay only
// usable patches and stay inside what the demuxer accepts of a plan.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/PatchOverlay.hpp"
#include "io/PatchedReader.hpp"
#include "repair/OpenFailureChain.hpp"

#include <algorithm>

namespace brimlo::fuzz {

void openFailureChain(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    qxresil::PatchList accepted;
    if (flags & 4) {
        const std::uint32_t offset = cursor.be32();
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(cursor.byte());
        accepted.push_back({static_cast<std::int64_t>(offset % (size + 8)), bytes});
    }
    const std::uint8_t* file = cursor.rest();
    const auto fileSize = static_cast<std::int64_t>(cursor.restSize());
    const qx::PositionalReader reader = bufferReader(file, cursor.restSize());

    qx::OpenFailureQuery query;
    query.looksMp4 = (flags & 1) != 0;
    query.moofSeen = (flags & 2) != 0;
    query.openingView = [&](const qxresil::PatchList& patches) {
        qx::ReadSourceView view;
        view.read = qxresil::patchedReader(reader, patches);
        view.alive = [] { return true; };
        view.size = fileSize;
        view.logicalSize = fileSize;
        return view;
    };
    qxresil::RecoveryPlan plan;
    qxresil::planOpenFailure(reader, fileSize, accepted, nullptr, query, &plan);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    std::int64_t shownEnd = fileSize;
    for (const qxresil::Patch& p : accepted) shownEnd = std::max(shownEnd, p.end());
    for (const qxresil::Patch& p : plan.patches) BRIMLO_FUZZ_CHECK(p.usable() && !p.bytes.empty());
    BRIMLO_FUZZ_CHECK(qxresil::patchesFitSource(plan.patches, shownEnd, plan.appends));
}

}  // namespace brimlo::fuzz

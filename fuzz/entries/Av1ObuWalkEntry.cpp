// The walk to the first AV1 sequence header OBU and the test of what it
// found: the span lies inside the input and starts with a sequence header.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "repair/Av1SequenceHeader.hpp"

namespace brimlo::fuzz {

void av1ObuWalk(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const auto span = qxresil::findAv1SequenceHeader(data, size);
    if (!span) return;
    BRIMLO_FUZZ_CHECK(span->offset < size && span->length >= 1 && span->length <= size - span->offset);
    BRIMLO_FUZZ_CHECK(((data[span->offset] >> 3) & 0x0F) == 1);
    const qxresil::Av1SequenceInfo info = qxresil::parseAv1SequenceHeader(data + span->offset, span->length);
    BRIMLO_FUZZ_CHECK(!info.intact || (info.width > 0 && info.height > 0));
}

}  // namespace brimlo::fuzz

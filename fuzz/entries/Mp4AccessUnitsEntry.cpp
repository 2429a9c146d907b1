// The access-unit splitters of the sample-table repairs. The first byte holds
// the flags (bit 0 HEVC, bits 1-2 length size - 1), the second the PPS id the
// window splitter expects; the rest is the media. Units must add up to the
// bytes they were cut from.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/Mp4SampleTables.hpp"
#include "repair/Mp4WindowPrimitives.hpp"

#include <numeric>
#include <vector>

namespace brimlo::fuzz {

void mp4AccessUnits(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const std::uint8_t ppsId = cursor.byte();
    const bool hevc = flags & 1;
    const int lengthSize = 1 + ((flags >> 1) & 3);
    const std::uint8_t* rest = cursor.rest();
    const std::size_t restSize = cursor.restSize();

    std::vector<std::int64_t> units;
    if (qxresil::splitAccessUnits(rest, restSize, lengthSize, hevc, units)) {
        BRIMLO_FUZZ_CHECK(!units.empty() && units.size() <= qxresil::kMp4TableMaxEntries);
        BRIMLO_FUZZ_CHECK(std::accumulate(units.begin(), units.end(), std::int64_t{0}) ==
                          static_cast<std::int64_t>(restSize));
    }

    qxresil::Mp4SampleEntryInfo info;
    info.isHevc = hevc;
    info.nalLengthSize = lengthSize;
    info.ppsId = ppsId;
    const qx::PositionalReader reader = bufferReader(rest, restSize);
    qxresil::mp4window::Budget budget(&reader, nullptr, qxresil::mp4window::Limits{});
    qxresil::mp4window::RangeContext range{0, static_cast<std::int64_t>(restSize), &budget, &info};
    if (qxresil::mp4window::readRange(range, 0, static_cast<std::int64_t>(restSize), units)) {
        BRIMLO_FUZZ_CHECK(!units.empty() && units.size() <= budget.limits.maxSamples);
        BRIMLO_FUZZ_CHECK(std::accumulate(units.begin(), units.end(), std::int64_t{0}) ==
                          static_cast<std::int64_t>(restSize));
    }
}

}  // namespace brimlo::fuzz

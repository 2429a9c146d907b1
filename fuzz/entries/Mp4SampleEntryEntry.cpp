// The sample description parser of the sample-table repairs: the input is a
// file; the first track's sample entry is parsed, and the parameter-set and
// SPS readers run over the raw bytes too. An accepted entry must hold what
// its header promises.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/AvcConfigRecord.hpp"
#include "io/HevcConfigRecord.hpp"
#include "io/SpsProgressive.hpp"
#include "repair/Mp4SampleEntry.hpp"

#include <span>
#include <vector>

namespace brimlo::fuzz {

void mp4SampleEntry(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    std::vector<qxresil::Mp4Box> top, children;
    qxresil::listChildBoxes(reader, 0, end, nullptr, &top, nullptr);
    for (const qxresil::Mp4Box& moov : top) {
        if (!moov.is("moov")) continue;
        qxresil::listChildBoxes(reader, moov.payloadOffset(), moov.end(), nullptr, &children, nullptr);
        for (const qxresil::Mp4Box& trak : children) {
            qxresil::Mp4TrackBoxes track;
            if (!trak.is("trak") || !qxresil::parseMp4Track(reader, trak, track, nullptr)) continue;
            qxresil::Mp4SampleEntryInfo info;
            if (!qxresil::parseSampleEntry(reader, track, info, nullptr)) continue;
            BRIMLO_FUZZ_CHECK(info.nalLengthSize >= 1 && info.nalLengthSize <= 4);
            BRIMLO_FUZZ_CHECK(!info.sps.empty() && !info.pps.empty() && info.sps.size() <= qxresil::kParamSetMaxBytes);
            BRIMLO_FUZZ_CHECK(info.isHevc ? info.ppsId < 64 && !info.vps.empty() : info.ppsId < 256);
            BRIMLO_FUZZ_CHECK(info.spsId >= 0 && info.ppsId >= 0);
        }
    }
    // The raw bytes as either kind of configuration record, through the shared walks.
    const std::span<const std::uint8_t> bytes(data, size);
    const auto checkUnit = [&](int, std::span<const std::uint8_t> unit) {
        BRIMLO_FUZZ_CHECK(!unit.empty() && unit.data() >= data && unit.data() + unit.size() <= data + size);
        int id = -1;
        if (qx::avcSpsProgressiveValid(unit.data(), unit.data() + unit.size(), &id)) BRIMLO_FUZZ_CHECK(id >= 0 && id < 32);
        if (qx::hevcSpsProgressiveValid(unit.data(), unit.data() + unit.size(), &id)) BRIMLO_FUZZ_CHECK(id >= 0 && id < 16);
        return true;
    };
    std::size_t walked = 0;
    if (qx::walkAvcConfigSets(bytes, checkUnit, &walked)) BRIMLO_FUZZ_CHECK(walked <= size);
    if (qx::walkHevcConfigArrays(bytes, checkUnit, &walked)) BRIMLO_FUZZ_CHECK(walked <= size);
}

}  // namespace brimlo::fuzz

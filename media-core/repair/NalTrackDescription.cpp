// The track one reading of the NAL carver describes. The decoder
// configuration record comes from the first access unit's own parameter sets;
// the analysis is told the framing the whole chain established, so a first
// access unit that would also parse under another length size (or as Annex B)
// is not refused as ambiguous.
#include "repair/FrameCarving.hpp"

#include "io/AccessUnitAnalysis.hpp"

#include "platform/SequenceParameterSet.hpp"

#include <cstring>

namespace qxresil {

namespace {

constexpr std::int64_t kMaxFirstUnit = 4 << 20;
constexpr std::size_t kMaxConfigRecord = 65535;
constexpr double kMaxStreamRate = 240.0;

bool rateInRange(std::uint64_t num, std::uint64_t den) {
    if (num == 0 || den == 0) return false;
    const double fps = static_cast<double>(num) / static_cast<double>(den);
    return fps >= 1.0 && fps <= kMaxStreamRate;
}

}  // namespace

bool describeNalTrack(const qx::PositionalReader& reader, const NalChainHypothesis& reading, CarvedVideoTrack& track) {
    if (reading.frames.empty() || reading.firstSps.empty()) return false;
    const CarvedFrame& first = reading.frames.front();
    if (first.size > kMaxFirstUnit) return false;
    const std::vector<std::uint8_t> unit = readBytes(reader, first.offset, first.size);
    if (unit.size() < first.size) return false;

    qx::BitstreamLayout known;
    known.kind = 1;
    known.nalLengthSize = reading.nalLengthSize;
    known.hevc = reading.isHevc;
    qx::BitstreamLayout layout;
    std::vector<std::uint8_t> record;
    bool ok = false;
    if (reading.isHevc) {
        qx::HevcAccessUnitAnalysis a = qx::analyzeHevcAccessUnit(unit.data(), unit.size(), known);
        ok = a.ok;
        layout = a.layout;
        record = std::move(a.configRecord);
    } else {
        qx::H264AccessUnitAnalysis a = qx::analyzeH264AccessUnit(unit.data(), unit.size(), known);
        ok = a.ok;
        layout = a.layout;
        record = std::move(a.configRecord);
    }
    if (!ok || layout.kind != 1 || layout.nalLengthSize != reading.nalLengthSize) return false;

    const platform::ParameterSet sps(reading.firstSps);
    const auto info =
        reading.isHevc ? platform::parseHevcSequenceParameterSet(sps) : platform::parseH264SequenceParameterSet(sps);
    if (!info) return false;

    CarvedVideoTrack t;
    t.width = info->width;
    t.height = info->height;
    t.frameRateNum = 25;
    t.frameRateDen = 1;
    // H.264 counts a tick per field, HEVC per picture (E.2.1).
    const std::uint64_t den = (reading.isHevc ? 1ull : 2ull) * info->numUnitsInTick;
    if (info->timingPresent && den <= 0xFFFFFFFFull && rateInRange(info->timeScale, den)) {
        t.frameRateNum = info->timeScale;
        t.frameRateDen = static_cast<std::uint32_t>(den);
        t.frameRateFromStream = true;
    }
    std::memcpy(t.sampleEntryType, reading.isHevc ? "hvc1" : "avc1", 5);
    t.codecName = reading.isHevc ? "hevc" : "h264";
    if (record.empty() || record.size() > kMaxConfigRecord) return false;
    t.configBox = makeBox(reading.isHevc ? "hvcC" : "avcC", record);
    track = std::move(t);
    return true;
}

}  // namespace qxresil

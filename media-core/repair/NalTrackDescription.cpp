// The track one reading of the NAL carver describes. The decoder
// configuration record comes from the first access unit's own parameter sets;
// the analysis is told the framing the whole chain established, so a first
// access unit that would also parse under another length size (or as Annex B)
// is not refused as ambiguous.
#include "repair/FrameCarving.hpp"

#include "io/AccessUnitAnalysis.hpp"
#include "io/H264SpsTiming.hpp"
#include "io/HevcSpsTiming.hpp"
#include "io/SpsDisplaySize.hpp"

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

    const std::uint8_t* sps = reading.firstSps.data();
    const std::size_t spsLength = reading.firstSps.size();
    std::int32_t width = 0, height = 0;
    const bool sized = reading.isHevc ? qx::hevcSpsDisplaySize(sps, spsLength, width, height)
                                      : qx::h264SpsDisplaySize(sps, spsLength, width, height);
    if (!sized) return false;

    CarvedVideoTrack t;
    t.width = width;
    t.height = height;
    t.frameRateNum = 25;
    t.frameRateDen = 1;
    if (reading.isHevc) {
        std::uint32_t tick = 0, scale = 0;
        if (qx::hevcSpsTiming(sps, spsLength, tick, scale) && rateInRange(scale, tick)) {
            t.frameRateNum = scale;
            t.frameRateDen = tick;
            t.frameRateFromStream = true;
        }
    } else {
        const qx::H264SpsTiming timing = qx::parseH264SpsTiming(sps, spsLength);
        const std::uint64_t den = 2ull * timing.numUnitsInTick;
        if (timing.timingPresent && den <= 0xFFFFFFFFull && rateInRange(timing.timeScale, den)) {
            t.frameRateNum = timing.timeScale;
            t.frameRateDen = static_cast<std::uint32_t>(den);
            t.frameRateFromStream = true;
        }
    }
    std::memcpy(t.sampleEntryType, reading.isHevc ? "hvc1" : "avc1", 5);
    t.codecName = reading.isHevc ? "hevc" : "h264";
    if (record.empty() || record.size() > kMaxConfigRecord) return false;
    t.configBox = makeBox(reading.isHevc ? "hvcC" : "avcC", record);
    track = std::move(t);
    return true;
}

}  // namespace qxresil

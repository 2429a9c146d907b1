// Access-unit analysis: the first byte chooses the codec and what the caller
// knows of the stream (nothing, a configuration record asking for a length
// size, Annex B extradata, an established framing, or junk extradata); the
// rest is the access unit. The same bytes also go through the SPS readers
// and the parameter-set censuses as one NAL unit. Whatever the input, a
// usable result carries a record its own validator accepts and a framing the
// layout can hold, and the readers' sizes stay in range.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/AccessUnitAnalysis.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/ParameterSetCensus.hpp"
#include "platform/SequenceParameterSet.hpp"

#include <vector>

namespace brimlo::fuzz {

namespace {

template <typename Analysis>
void checkAnalysis(const Analysis& a, bool hevc) {
    BRIMLO_FUZZ_CHECK(a.layout.nalLengthSize >= 1 && a.layout.nalLengthSize <= 4);
    BRIMLO_FUZZ_CHECK(a.layout.sc == 0);
    if (!a.ok) return;
    BRIMLO_FUZZ_CHECK(a.layout.kind == 1 || a.layout.kind == 2);
    BRIMLO_FUZZ_CHECK(a.layout.hevc == hevc);
    BRIMLO_FUZZ_CHECK(a.spsCount > 0 && a.ppsCount > 0);
    const auto& r = a.configRecord;
    if (a.layout.kind == 2) {
        BRIMLO_FUZZ_CHECK(r.size() > 4 && r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 1);
    } else if (hevc) {
        BRIMLO_FUZZ_CHECK(qx::hevcConfigRecordValid(r.data(), r.size()));
        BRIMLO_FUZZ_CHECK((r[21] & 3) + 1 == a.layout.nalLengthSize);
    } else {
        BRIMLO_FUZZ_CHECK(qx::avcConfigRecordValid(r.data(), r.size()));
        BRIMLO_FUZZ_CHECK((r[4] & 3) + 1 == a.layout.nalLengthSize);
    }
}

void checkSize(bool ok, std::int32_t w, std::int32_t h) {
    if (ok) BRIMLO_FUZZ_CHECK(w >= 1 && w <= 16384 && h >= 1 && h <= 16384);
}

}  // namespace

void accessUnitAnalysis(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const bool hevc = flags & 1;
    const int lengthSize = ((flags >> 1) & 3) + 1;
    const std::uint8_t* sample = cursor.rest();
    const std::size_t length = cursor.restSize();

    std::vector<std::uint8_t> extradata;
    bool useLayout = false;
    switch ((flags >> 3) & 7) {
        case 0: break;  // no extradata: Annex B asked for
        case 1:         // a record asking for lengthSize
            extradata.assign(23, 0);
            extradata[0] = 1;
            extradata[4] = static_cast<std::uint8_t>(0xFC | (lengthSize - 1));
            extradata[21] = static_cast<std::uint8_t>(lengthSize - 1);
            break;
        case 2: extradata = {0, 0, 0, 1, 0x67}; break;
        case 3: extradata = {1, 2, 3}; break;  // too short for a record
        default: useLayout = true; break;
    }
    qx::BitstreamLayout known;
    known.kind = static_cast<std::uint8_t>((flags >> 6) & 3);
    known.nalLengthSize = lengthSize;
    const int extradataSize = static_cast<int>(extradata.size());
    const std::uint8_t* extra = extradata.empty() ? nullptr : extradata.data();
    if (hevc) {
        checkAnalysis(useLayout ? qx::analyzeHevcAccessUnit(sample, length, known)
                                : qx::analyzeHevcAccessUnit(sample, length, extra, extradataSize),
                      true);
    } else {
        checkAnalysis(useLayout ? qx::analyzeH264AccessUnit(sample, length, known)
                                : qx::analyzeH264AccessUnit(sample, length, extra, extradataSize),
                      false);
    }

    // The rest as one NAL unit.
    const platform::ParameterSet unit(sample, length);
    for (bool hevc : {false, true}) {
        const auto info =
            hevc ? platform::parseHevcSequenceParameterSet(unit) : platform::parseH264SequenceParameterSet(unit);
        if (!info) continue;
        checkSize(true, info->width, info->height);
        BRIMLO_FUZZ_CHECK(info->spsId < (hevc ? 16 : 32) && info->chromaFormat < 4);
        BRIMLO_FUZZ_CHECK(info->width + info->cropLeft + info->cropRight == info->codedWidth);
        BRIMLO_FUZZ_CHECK(info->height + info->cropTop + info->cropBottom == info->codedHeight);
        if (info->timingPresent) BRIMLO_FUZZ_CHECK(info->numUnitsInTick != 0 && info->timeScale != 0);
    }
    qx::H264ParameterSetCensus h264Census;
    h264Census.addNal(sample, length);
    qx::HevcParameterSetCensus hevcCensus;
    hevcCensus.addNal(sample, length);
    BRIMLO_FUZZ_CHECK(!h264Census.isComplete() && !hevcCensus.isComplete());  // one unit is never whole
}

}  // namespace brimlo::fuzz

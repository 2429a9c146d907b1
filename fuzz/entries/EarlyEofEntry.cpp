// The early end-of-file dispatcher: the input is a container byte (its value
// modulo 6: ASF, FLV, AVI, MP4, Ogg, Matroska; the quotient's lowest bit: on a
// remote volume), two bytes placing the delivery
// front in the file (in 65,536ths of its length), then the file, usually a
// truncated copy. The plan must lay its patches inside the file (or append
// where it says so), ask for the FLV reopen only for FLV and without a patch,
// and never move the ASF judged position back.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/EarlyEofRepair.hpp"

namespace brimlo::fuzz {

void earlyEof(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const int kind = cursor.byte();
    const int container = kind % 6;
    const std::uint32_t place = (static_cast<std::uint32_t>(cursor.byte()) << 8) | cursor.byte();
    const std::uint8_t* file = cursor.rest();
    const auto end = static_cast<std::int64_t>(cursor.restSize());
    const qx::PositionalReader reader = bufferReader(file, cursor.restSize());

    qx::EarlyEofQuery query;
    query.isAsf = container == 0;
    query.isFlv = container == 1;
    query.isAvi = container == 2;
    query.isMp4Family = container == 3;
    query.isOgg = container == 4;
    query.isMatroska = container == 5;
    query.remoteVolume = ((kind / 6) & 1) != 0;
    std::int64_t front = end * place / 65536;
    const std::int64_t asfFrom = (place & 1) ? front / 2 : -1;
    std::int64_t asfCheckedTo = asfFrom;
    const qxresil::RecoveryPlan plan = qxresil::planEarlyEofRepair(reader, end, query, &front, &asfCheckedTo, {});

    BRIMLO_FUZZ_CHECK(asfCheckedTo >= asfFrom);
    BRIMLO_FUZZ_CHECK(!plan.ignoreFlvPrevTag || (query.isFlv && plan.patches.empty() && plan.stop));
    if (query.isMatroska) BRIMLO_FUZZ_CHECK(plan.kind == "mkv-region" && plan.patches.empty());
    for (const qxresil::Patch& p : plan.patches)
        BRIMLO_FUZZ_CHECK(p.offset >= 0 && p.length() > 0 && (plan.appends || p.end() <= end));
}

}  // namespace brimlo::fuzz

// Dolby Vision access units: the NAL split in every framing and the RPU
// parser (libavcodec's bit syntax behind ours) over the units it yields, for
// HEVC and AVC profiles; and the AV1 side: the input as an av1C record, as an
// EMDF container and as a temporal unit.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "decode/DoviParser.hpp"

#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace brimlo::fuzz {

void doviRpu(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    av_log_set_level(AV_LOG_QUIET);  // libavcodec reports every bad RPU
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    constexpr int kProfiles[] = {5, 7, 8, 9, 20, 4, 2, 10};
    const int profile = kProfiles[flags & 7];
    const int lengthSize = (flags >> 3) % 5;
    const std::uint8_t* bytes = cursor.rest();
    const std::size_t length = cursor.restSize();

    std::vector<qx::DoviNal> nals;
    if (qx::splitDoviNals(bytes, length, lengthSize, nals, profile == 9)) {
        for (const qx::DoviNal& nal : nals) {
            BRIMLO_FUZZ_CHECK(nal.data >= bytes && nal.size <= length &&
                              static_cast<std::size_t>(nal.data - bytes) <= length - nal.size);
        }
    } else {
        BRIMLO_FUZZ_CHECK(nals.empty());
    }
    qx::DoviParser parser(profile, 1, 0);
    qx::DoviReshape out;
    const std::int32_t result = parser.parse(bytes, length, lengthSize, out);
    BRIMLO_FUZZ_CHECK(result >= qx::kDoviNothing && result <= qx::kDoviUnsupported);
    BRIMLO_FUZZ_CHECK(out.valid == (result == qx::kDoviParsed));
    BRIMLO_FUZZ_CHECK(out.trimCount >= 0 && out.trimCount <= qx::kDoviMaxTrims);

    qx::DoviParser av1(10, 4, 0);
    av1.setAV1Config(bytes, length);
    const std::int32_t emdfResult = av1.parseAV1EMDF(bytes, length, out);
    BRIMLO_FUZZ_CHECK(emdfResult >= qx::kDoviParsed && emdfResult <= qx::kDoviUnsupported);
    BRIMLO_FUZZ_CHECK(out.valid == (emdfResult == qx::kDoviParsed));
    for (int pass = 0; pass < 2; ++pass) {  // the second unit sees what the first remembered
        const std::int32_t unitResult = av1.parseAV1(bytes, length, out);
        BRIMLO_FUZZ_CHECK(unitResult >= qx::kDoviNothing && unitResult <= qx::kDoviUnsupportedAv1);
        BRIMLO_FUZZ_CHECK(!out.valid || unitResult == qx::kDoviParsed);
    }
}

}  // namespace brimlo::fuzz

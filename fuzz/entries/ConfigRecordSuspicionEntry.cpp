// The configuration record suspicion: the first byte chooses H.264 or HEVC
// (bit 0) and the extradata's length (the rest of the byte, times 4); the
// extradata follows, then the first packet. Absent and start-code data are
// never suspect, and a record's verdict does not depend on a packet once its
// lists are broken.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "io/ConfigRecordSuspicion.hpp"

#include <algorithm>

namespace brimlo::fuzz {

void configRecordSuspicion(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes || size == 0) return;
    const bool hevc = (data[0] & 1) != 0;
    const std::size_t extradataSize = std::min<std::size_t>((data[0] >> 1) * 4u, size - 1);
    const std::uint8_t* extradata = data + 1;
    const std::uint8_t* packet = extradata + extradataSize;
    const std::size_t packetSize = size - 1 - extradataSize;
    using qx::ConfigRecordVerdict;
    const ConfigRecordVerdict v = qx::judgeConfigRecord(hevc, extradata, extradataSize, packet, packetSize);
    BRIMLO_FUZZ_CHECK(v <= ConfigRecordVerdict::packetMismatch);
    if (extradataSize == 0) BRIMLO_FUZZ_CHECK(v == ConfigRecordVerdict::sound);
    if (extradataSize >= 4 && extradata[0] == 0 && extradata[1] == 0 &&
        (extradata[2] == 1 || (extradata[2] == 0 && extradata[3] == 1)))
        BRIMLO_FUZZ_CHECK(v == ConfigRecordVerdict::sound);
    const ConfigRecordVerdict alone = qx::judgeConfigRecord(hevc, extradata, extradataSize, nullptr, 0);
    BRIMLO_FUZZ_CHECK(alone != ConfigRecordVerdict::packetMismatch);
    if (alone != ConfigRecordVerdict::sound) BRIMLO_FUZZ_CHECK(v == alone);
    else BRIMLO_FUZZ_CHECK(v == ConfigRecordVerdict::sound || v == ConfigRecordVerdict::packetMismatch);
}

}  // namespace brimlo::fuzz

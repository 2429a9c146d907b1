// The strict transport stream PSI walker over the input as a file: the first
// byte chooses earlyStop and how far to walk (all, or a prefix in 188-byte
// steps); the rest is the stream. An accepted map must be consistent with
// itself and with the lenient PMT entry list.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/TsPsiWalker.hpp"

namespace brimlo::fuzz {

void tsPsi(const std::uint8_t* data, std::size_t size) {
    if (size > 512 << 10) return;  // some 2800 packets: three reads of the walker
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const auto fileSize = static_cast<std::int64_t>(cursor.restSize());
    const qx::PositionalReader reader = bufferReader(cursor.rest(), cursor.restSize());
    const std::int64_t limit = (flags & 0x7F) ? std::int64_t{flags & 0x7F} * 188 * 8 : fileSize;
    std::int64_t scanned = -1;
    const qxresil::TsPsiMap map = qxresil::tsScanPsi(reader, fileSize, limit, nullptr, &scanned, flags & 0x80);
    BRIMLO_FUZZ_CHECK(scanned >= 0 && scanned <= fileSize);
    if (!map.pmtValid) {
        BRIMLO_FUZZ_CHECK(map.pmtSection.empty() && map.patSection.empty() && map.pmtPid == -1);
        return;
    }
    BRIMLO_FUZZ_CHECK(map.patOffset >= 0 && map.patOffset < map.pmtEnd && map.pmtEnd <= scanned);
    BRIMLO_FUZZ_CHECK(map.pmtPid >= 16 && map.pmtPid <= 8190 && map.hasVideo == !map.videoPids.empty());
    BRIMLO_FUZZ_CHECK(map.pmtSection.size() <= qxresil::kTsPsiMaxSectionBytes);
    qxresil::TsPmtStreams streams;
    BRIMLO_FUZZ_CHECK(qxresil::tsParsePmtStreams(map.pmtSection.data(), map.pmtSection.size(), streams));
    BRIMLO_FUZZ_CHECK(streams.streams.size() >= map.videoPids.size() + map.audioPids.size());
    BRIMLO_FUZZ_CHECK(streams.pcrPid == map.pcrPid && streams.pmtVersion == map.pmtVersion);
}

}  // namespace brimlo::fuzz

// The H.264 picture parameter set entropy candidate: the first byte tells
// where an avcC record ends (in 2-byte steps); the rest is a key packet. A
// candidate names one byte inside the packet, equal to the packet's byte
// there, and the avcC byte differs from it in exactly one bit. The flag
// locator alone, over the packet as one NAL unit, names a bit of its first
// four bytes.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/PpsEntropyCandidate.hpp"

#include <bit>

namespace brimlo::fuzz {

namespace {

constexpr std::int64_t kPacketPos = 1000;

}  // namespace

void ppsEntropy(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::size_t recordBytes = static_cast<std::size_t>(cursor.byte()) << 1;
    const std::uint8_t* rest = cursor.rest();
    const std::size_t restSize = cursor.restSize();
    const std::size_t split = recordBytes < restSize ? recordBytes : restSize;
    const std::uint8_t* packet = rest + split;
    const std::size_t packetSize = restSize - split;

    if (const auto candidate = qxresil::findPpsEntropyCandidate(rest, split, packet, packetSize, kPacketPos)) {
        BRIMLO_FUZZ_CHECK(candidate->offset >= kPacketPos);
        const auto at = static_cast<std::size_t>(candidate->offset - kPacketPos);
        BRIMLO_FUZZ_CHECK(at < packetSize);
        BRIMLO_FUZZ_CHECK(packet[at] == candidate->inBandByte);
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(candidate->avccByte ^ candidate->inBandByte)) == 1);
    }
    if (const auto bit = qx::locateH264PpsEntropyBit(packet, packetSize)) {
        BRIMLO_FUZZ_CHECK(bit->byteIndex >= 1 && bit->byteIndex <= 3 && bit->byteIndex < packetSize);
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(bit->mask)) == 1);
    }
}

}  // namespace brimlo::fuzz

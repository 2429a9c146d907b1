// Access units: what kind of picture a length-prefixed H.264 or HEVC sample
// holds (with the HEVC picture parameter sets of a configuration record), the
// HEVC picture parameter set heads and slice types of its NAL units one by
// one, and the AV1 temporal-unit analysis of the catch-up logic, fed a run of
// packets.
// The first byte chooses the codec, the length-prefix size and where the
// configuration record ends; the rest is the sample.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/Av1TemporalUnit.hpp"
#include "io/HevcSliceHeader.hpp"
#include "io/SamplePictureTypes.hpp"

namespace brimlo::fuzz {

namespace {

constexpr int kMaxAv1Packets = 16;

}  // namespace

void accessUnits(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const bool hevc = flags & 1;
    const int lengthSize = 1 + ((flags >> 1) & 3);
    const std::size_t recordBytes = (static_cast<std::size_t>(cursor.byte()) << 2);
    const std::uint8_t* rest = cursor.rest();
    const std::size_t restSize = cursor.restSize();
    const std::size_t split = recordBytes < restSize ? recordBytes : restSize;

    qx::HevcPpsBits pps;
    if (hevc) pps = qx::hevcConfigParameterSets(rest, split);
    const int kind =
        qx::samplePictureTypes(rest + split, restSize - split, lengthSize, hevc, hevc && (flags & 8) ? &pps : nullptr);
    BRIMLO_FUZZ_CHECK(kind >= qx::kPictureUndecided && kind <= qx::kPictureInter);
    for (const qx::HevcPpsSliceBits& entry : pps) BRIMLO_FUZZ_CHECK(entry.ppsId < 64 && entry.extraSliceHeaderBits < 8);

    // The sample's units, each read as a PPS head and as a slice header
    // against the record's table.
    const std::uint8_t* sample = rest + split;
    const std::size_t sampleSize = restSize - split;
    for (std::size_t i = 0, units = 0; units < qx::kMaxNalUnitsScanned && i + lengthSize <= sampleSize; ++units) {
        std::size_t len = 0;
        for (int k = 0; k < lengthSize; ++k) len = (len << 8) | sample[i + k];
        i += static_cast<std::size_t>(lengthSize);
        len = len < sampleSize - i ? len : sampleSize - i;
        std::uint32_t ppsId = 0, extra = 0;
        bool dependent = false;
        if (qx::parseHevcPpsHeader(sample + i, len, ppsId, dependent, extra))
            BRIMLO_FUZZ_CHECK(ppsId < 64 && extra < 8);
        const int sliceType = qx::hevcSliceType(sample + i, len, pps);
        BRIMLO_FUZZ_CHECK(sliceType >= -1 && sliceType <= 2);
        i += len;
    }

    // AV1: the same bytes cut into packets at every 0xFF 0xFF pair, one
    // sequence header carried across them as the decoder carries it.
    qx::Av1SequenceHeader sequence;
    std::size_t start = 0;
    int packets = 0;
    for (std::size_t i = 0; i + 1 < restSize && packets < kMaxAv1Packets; ++i) {
        if (rest[i] != 0xFF || rest[i + 1] != 0xFF) continue;
        const qx::Av1PacketAnalysis analysis = qx::analyzeAv1TemporalUnit(rest + start, i - start, &sequence);
        BRIMLO_FUZZ_CHECK(analysis.action != qx::Av1PacketAction::Cut ||
                          (analysis.keepBytes > 0 && analysis.keepBytes < i - start));
        ++packets;
        start = i + 2;
        ++i;
    }
    if (packets < kMaxAv1Packets && start <= restSize)
        qx::analyzeAv1TemporalUnit(rest + start, restSize - start, &sequence);
}

}  // namespace brimlo::fuzz

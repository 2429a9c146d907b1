// Transport-stream evidence: the packet geometry, the zero-fill probe and the
// PCR delta scan over the input as a file. The first eight bytes choose the
// program (PCR and PMT PIDs, PMT version) and the two positions, in packets;
// the rest is the stream.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/TsEvidenceScans.hpp"

namespace brimlo::fuzz {

void tsEvidence(const std::uint8_t* data, std::size_t size) {
    if (size > 256 << 10) return;  // a stretch of some 1400 packets
    InputCursor cursor(data, size);
    const std::uint32_t pids = cursor.be32();
    const std::uint8_t version = cursor.byte();
    const std::uint8_t fromPacket = cursor.byte();
    const std::uint8_t spanPackets = cursor.byte();
    const std::uint8_t flags = cursor.byte();
    const std::uint8_t* file = cursor.rest();
    const auto fileSize = static_cast<std::int64_t>(cursor.restSize());
    const qx::PositionalReader reader = bufferReader(file, cursor.restSize());

    qxresil::tsDetectGeometry(reader, 0, fileSize);
    const qxresil::TsGeometry geometry = qxresil::tsDetectGeometry(reader, flags & 0x3F, fileSize);
    BRIMLO_FUZZ_CHECK(geometry.packetSize == 0 || geometry.packetSize == 188 || geometry.packetSize == 192 ||
                      geometry.packetSize == 204);
    const std::int64_t packetSize = geometry.packetSize ? geometry.packetSize : qxresil::kTsPacketBytes;

    int probes = 0;
    const auto stopAfterMany = [&probes] { return ++probes > 4096; };
    qxresil::tsProbeZeroFill(reader, fromPacket * packetSize, fileSize, stopAfterMany);

    qxresil::TsPcrProgram program;
    program.pcrPid = static_cast<std::int32_t>(pids >> 16) & 0x1FFF;
    program.pmtPid = (flags & 0x40) ? -1 : static_cast<std::int32_t>(pids & 0x1FFF);
    program.pmtVersion = (flags & 0x80) ? -1 : (version & 0x1F);
    const std::int64_t from = fromPacket * packetSize;
    const std::int64_t to = from + spanPackets * packetSize;
    int reads = 0;
    const auto stopAfterReads = [&reads] { return ++reads > 64; };
    BRIMLO_FUZZ_CHECK(qxresil::tsScanPcrDelta(reader, fileSize, program, from, to, stopAfterReads) >= -1);
    // A declared size beyond the bytes: reads come back short, as at a file's
    // end that moved.
    qxresil::tsScanPcrDelta(reader, fileSize + 4 * packetSize, program, from, to, stopAfterReads);
}

}  // namespace brimlo::fuzz

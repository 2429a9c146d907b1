// The Motion JPEG packet check: the input is one packet. At most one record,
// of Huffman counts or of segment lengths, with every patch inside the
// packet; once its patches are written, the check finds nothing more of that
// record's kind.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "repair/MotionJpegPacketRepair.hpp"

#include <vector>

namespace brimlo::fuzz {

void mjpegPacket(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    qx::PacketRepairRecords records;
    qxresil::checkMotionJpegPacket(data, size, records);
    BRIMLO_FUZZ_CHECK(records.size() <= 1);
    if (records.empty()) return;
    const qx::PacketRepairRecord& r = records[0];
    BRIMLO_FUZZ_CHECK(r.kind == qx::PacketRepairKind::jpegHuffmanCounts ||
                      r.kind == qx::PacketRepairKind::jpegSegmentLengths);
    BRIMLO_FUZZ_CHECK(!r.patches.empty() && !r.drop && r.count >= 1);
    std::vector<std::uint8_t> repaired(data, data + size);
    for (const qx::PacketBytePatch& patch : r.patches) {
        BRIMLO_FUZZ_CHECK(patch.offset < size);
        repaired[patch.offset] = patch.byte;
    }
    BRIMLO_FUZZ_CHECK(repaired != std::vector<std::uint8_t>(data, data + size));
    qx::PacketRepairRecords again;
    qxresil::checkMotionJpegPacket(repaired.data(), repaired.size(), again);
    for (const qx::PacketRepairRecord& a : again) BRIMLO_FUZZ_CHECK(a.kind != r.kind);
}

}  // namespace brimlo::fuzz

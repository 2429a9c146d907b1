// The VP9 superframe index and packet check, and the VP8 start-code check,
// over one packet. The frames of a packet tile it up to its index; every
// patch lies in the packet and replaces the byte it says; once written, the
// checks find nothing more of the kinds repaired.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "repair/Vp8StartCodeRepair.hpp"
#include "repair/Vp9PacketRepair.hpp"
#include "repair/Vp9Superframe.hpp"

#include <vector>

namespace brimlo::fuzz {

namespace {

std::vector<std::uint8_t> withPatches(const std::uint8_t* data, std::size_t size,
                                      const qx::PacketRepairRecords& records) {
    std::vector<std::uint8_t> out(data, data + size);
    for (const qx::PacketRepairRecord& r : records) {
        BRIMLO_FUZZ_CHECK(r.patches.size() == 1 && !r.drop && r.count == 1);
        const qx::PacketBytePatch& patch = r.patches[0];
        BRIMLO_FUZZ_CHECK(patch.offset < size && data[patch.offset] != patch.byte);
        out[patch.offset] = patch.byte;
    }
    return out;
}

template <void (*check)(const std::uint8_t*, std::size_t, qx::PacketRepairRecords&)>
qx::PacketRepairRecords found(const std::uint8_t* data, std::size_t size) {
    qx::PacketRepairRecords out;
    check(data, size, out);
    return out;
}

}  // namespace

void vp9Superframe(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const auto frames = qxresil::vp9PacketFrames(data, size);
    BRIMLO_FUZZ_CHECK(size == 0 ? frames.empty() : !frames.empty() && frames.size() <= 8);
    std::size_t at = 0;
    for (const qxresil::Vp9FrameSpan& f : frames) {
        BRIMLO_FUZZ_CHECK(f.offset == at && f.size >= 1 && f.offset + f.size <= size);
        at += f.size;
    }

    const auto records = found<qxresil::checkVp9Packet>(data, size);
    bool marker = false;
    for (const auto& r : records) {
        BRIMLO_FUZZ_CHECK(r.kind == qx::PacketRepairKind::vp9FrameMarker ||
                          r.kind == qx::PacketRepairKind::vp9SuperframeMarker);
        marker = marker || r.kind == qx::PacketRepairKind::vp9SuperframeMarker;
    }
    if (!records.empty()) {
        const auto repaired = withPatches(data, size, records);
        for (const auto& again : found<qxresil::checkVp9Packet>(repaired.data(), repaired.size()))
            BRIMLO_FUZZ_CHECK(!(marker && again.kind == qx::PacketRepairKind::vp9SuperframeMarker));
    }

    const auto vp8 = found<qxresil::checkVp8Packet>(data, size);
    BRIMLO_FUZZ_CHECK(vp8.size() <= 1);
    if (!vp8.empty()) {
        BRIMLO_FUZZ_CHECK(vp8[0].kind == qx::PacketRepairKind::vp8StartCode);
        const auto repaired = withPatches(data, size, vp8);
        BRIMLO_FUZZ_CHECK(found<qxresil::checkVp8Packet>(repaired.data(), repaired.size()).empty());
    }
}

}  // namespace brimlo::fuzz

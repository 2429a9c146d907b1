// The MPEG-1/2 sequence header size repair over forged headers: the input is
// the file, its first sequence header (if any) the packet's. A plan is one
// 3-byte patch over the sizes of the file's first sequence header, giving
// a non-zero width and height, and leaving the sizes the damaged header
// kept; the search stays within its limits.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/Mpeg2SeqHeaderRepair.hpp"

#include <algorithm>
#include <array>

namespace brimlo::fuzz {

void mpeg2SeqSize(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return;
    static constexpr std::uint8_t kStart[4] = {0x00, 0x00, 0x01, 0xB3};
    const std::uint8_t* first = std::search(data, data + size, kStart, kStart + 4);
    if (first == data + size || data + size - first < 12) return;
    std::array<std::uint8_t, 12> header{};
    std::copy_n(first, header.size(), header.begin());
    const auto fileSize = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan =
        qxresil::planMpeg2SequenceSize(bufferReader(data, size), fileSize, header.data(), nullptr);
    if (plan.empty()) return;
    const std::int64_t at = first - data;
    BRIMLO_FUZZ_CHECK(plan.kind == "mpeg2-seq-size" && plan.patches.size() == 1);
    const qxresil::Patch& p = plan.patches.front();
    BRIMLO_FUZZ_CHECK(p.offset == at + 4 && p.bytes.size() == 3 && plan.firstOffset == at &&
                      plan.lastOffset == at + 12);
    const int width = (p.bytes[0] << 4) | (p.bytes[1] >> 4), height = ((p.bytes[1] & 0x0F) << 8) | p.bytes[2];
    const int a = (header[4] << 4) | (header[5] >> 4), v = ((header[5] & 0x0F) << 8) | header[6];
    BRIMLO_FUZZ_CHECK(width != 0 && height != 0 && (a == 0 || a == width) && (v == 0 || v == height));
    BRIMLO_FUZZ_CHECK(a == 0 || v == 0);
}

}  // namespace brimlo::fuzz

/*
 * Cuts an access unit into NAL units by one of two splitters, chosen by the length size, then
 * checks each unit's header in a separate pass. The splitters guarantee the minimum unit size that
 * the header check relies on. They append to the caller's vector, whose entries point into the
 * packet and stay valid only as long as it does.
 */
#include "decode/DoviNals.hpp"

#include <platform/ByteOrder.hpp>

namespace qx {
namespace {

// Reads the second byte for HEVC only, where splitDoviNals demands units of at least two bytes.
bool headerSound(const DoviNal& nal, bool h264) {
    if (nal.data[0] & 0x80) return false;      // forbidden_zero_bit
    return h264 || (nal.data[1] & 0x07) != 0;  // nuh_temporal_id_plus1
}

bool splitLengthPrefixed(const std::uint8_t* data, std::size_t size, int lengthSize, std::size_t minUnit,
                         std::vector<DoviNal>& out) {
    const auto fieldBytes = static_cast<std::size_t>(lengthSize);
    std::size_t pos = 0;
    while (pos < size) {
        if (out.size() >= kMaxDoviNalsPerAccessUnit || size - pos < fieldBytes) return false;
        const auto length = static_cast<std::size_t>(platform::readBe(data + pos, lengthSize));
        pos += fieldBytes;
        // Comparing with the bytes left, rather than adding length to pos, cannot overflow. A
        // length that overruns the packet fails the whole unit.
        if (length < minUnit || length > size - pos) return false;
        out.push_back({data + pos, length});
        pos += length;
    }
    return true;
}

// Position of the 01 byte of the next 00 00 01 at or after `from`, or size.
std::size_t nextStartCodeEnd(const std::uint8_t* data, std::size_t size, std::size_t from) {
    // Starts at 2 or later because the test looks two bytes back.
    for (std::size_t i = from < 2 ? 2 : from; i < size; ++i) {
        if (data[i] == 0x01 && data[i - 1] == 0 && data[i - 2] == 0) return i;
    }
    return size;
}

bool splitAnnexB(const std::uint8_t* data, std::size_t size, std::size_t minUnit, std::vector<DoviNal>& out) {
    if (size <= 2) return false;
    std::size_t code = nextStartCodeEnd(data, size, 0);
    if (code == size) return false;
    for (std::size_t i = 0; i + 2 < code; ++i) {
        if (data[i] != 0) return false;  // only zero bytes may lead the first start code
    }
    while (code < size) {
        const std::size_t begin = code + 1;
        // In 00 00 01 46 01 50 00 00 00 01, begin is 3 and next is 9; end starts at 7 and drops to
        // 6, leaving 46 01 50. The next code's zeros lie after begin, so end - begin cannot wrap.
        const std::size_t next = nextStartCodeEnd(data, size, begin);
        // A unit ends before the next code's 00 00 and before any zeros leading
        // it, which also covers four-byte start codes.
        std::size_t end = next == size ? size : next - 2;
        while (end > begin && data[end - 1] == 0) --end;
        if (end - begin < minUnit || out.size() >= kMaxDoviNalsPerAccessUnit) return false;
        out.push_back({data + begin, end - begin});
        code = next;
    }
    return true;
}

}  // namespace

bool splitDoviNals(const std::uint8_t* data, std::size_t size, int lengthSize, std::vector<DoviNal>& out, bool h264) {
    out.clear();
    const std::size_t minUnit = h264 ? 1 : 2;
    bool ok = data != nullptr && lengthSize >= 0 && lengthSize <= 4 && size >= minUnit;
    if (ok) {
        ok = lengthSize == 0 ? splitAnnexB(data, size, minUnit, out)
                             : splitLengthPrefixed(data, size, lengthSize, minUnit, out);
    }
    if (ok) {
        for (const DoviNal& nal : out) {
            if (!headerSound(nal, h264)) {
                ok = false;
                break;
            }
        }
    }
    ok = ok && !out.empty();
    if (!ok) out.clear();
    return ok;
}

}  // namespace qx

// The AV1 side of the Dolby Vision parser: the remembered sequence header,
// the av1C configuration and the EMDF container that wraps a profile 10 RPU
// inside an ITU-T T.35 metadata OBU.
#include "decode/DoviParser.hpp"

#include "demux/AnnexBTail.hpp"

#include <platform/BitReader.hpp>

#include <algorithm>

namespace qx {
namespace {

constexpr std::uint8_t kAv1cMarkerVersion = 0x81;
constexpr std::size_t kAv1cHeaderBytes = 4;
constexpr int kObuSequenceHeader = 1;
// emdf_version 0, key_id 6, emdf_payload_id 31 with extension 225, no
// sample offset, duration, group id or codec data, discard_unknown_payload 1.
constexpr std::uint32_t kEmdfLead = 0x1BE6841;
constexpr int kEmdfLeadBits = 27;
constexpr int kDoviRpuType = 2;

// EMDF variable_bits(8) of at most two groups; false for a third group or a
// read past the end.
bool readVariableBits8(platform::BitReader& r, std::uint32_t& value) {
    value = r.bits(8);
    if (r.bits(1) == 0) return !r.error();
    value = ((value << 8) + 256) + r.bits(8);
    return !r.error() && r.bits(1) == 0 && !r.error();
}

}  // namespace

bool DoviParser::rememberAV1Sequence(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0 || size > kMaxDoviAv1SequenceBytes) return false;
    const bool same =
        hasAv1Sequence_ && av1Sequence_.size() == size && std::equal(data, data + size, av1Sequence_.begin());
    if (hasAv1Sequence_ && !same) reset();
    av1Sequence_.assign(data, data + size);
    av1ReducedStill_ = (data[0] & 0x08) != 0;
    hasAv1Sequence_ = true;
    return true;
}

void DoviParser::setAV1Config(const std::uint8_t* record, std::size_t size) {
    hasAv1Sequence_ = false;
    av1Sequence_.clear();
    av1ReducedStill_ = false;
    if (record == nullptr || size <= kAv1cHeaderBytes || record[0] != kAv1cMarkerVersion) return;
    std::size_t pos = kAv1cHeaderBytes;
    while (pos < size) {
        const std::uint8_t header = record[pos++];
        const bool extension = header & 0x04;
        if ((header & 0x80) || !(header & 0x02) || (header & 0x01)) return;
        if (extension) {
            if (pos >= size || record[pos] != 0) return;
            ++pos;
        }
        std::uint32_t obuSize = 0;
        const int lebBytes = readAnnexBLeb128(record + pos, size - pos, obuSize);
        if (lebBytes <= 0) return;
        pos += static_cast<std::size_t>(lebBytes);
        if (obuSize > size - pos) return;
        if (((header >> 3) & 0x0F) == kObuSequenceHeader && obuSize > 0) rememberAV1Sequence(record + pos, obuSize);
        pos += obuSize;
    }
}

std::int32_t DoviParser::parseAV1EMDF(const std::uint8_t* data, std::size_t size, DoviReshape& out) {
    out = DoviReshape{};
    if (data == nullptr || size < kMinDoviEmdfBytes || size > kMaxDoviEmdfBytes) return fail(kDoviMalformed, out);
    platform::BitReader r(data, size);
    if (r.bits(kEmdfLeadBits) != kEmdfLead) return fail(kDoviMalformed, out);
    std::uint32_t payloadBytes = 0;
    if (!readVariableBits8(r, payloadBytes) || payloadBytes < kMinDoviEmdfPayloadBytes ||
        payloadBytes > kMaxDoviEmdfPayloadBytes) {
        return fail(kDoviMalformed, out);
    }
    // The payload is the RPU without its NAL prefix byte, starting with rpu_type.
    const std::size_t payloadBits = std::size_t{payloadBytes} * 8;
    if (r.remaining() < payloadBits) return fail(kDoviMalformed, out);
    platform::BitReader type = r;
    if (type.bits(6) != kDoviRpuType) return fail(kDoviMalformed, out);
    // TODO(feature): parse the wrapped RPU's bit syntax and convert it (result 1, or 2 when it needs an enhancement
    // layer); until then an intact RPU counts as unsupported.
    rpu_.clear();
    for (std::uint32_t i = 0; i < payloadBytes; ++i) rpu_.push_back(static_cast<std::uint8_t>(r.bits(8)));
    return fail(doviRpuIntact(rpu_) ? kDoviUnsupported : kDoviMalformed, out);
}

}  // namespace qx

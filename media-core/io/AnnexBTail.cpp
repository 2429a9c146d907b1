/*
 * Turns the bytes of one AV1 Annex B temporal unit, possibly cut short, into a list of whole OBUs
 * that carry their own sizes. parseAnnexBTail walks the nested size fields with a running
 * remainder for each layer, and appendObu rewrites one complete OBU at a time into the result. A
 * cut ends the walk and keeps what was gathered, while a contradiction in the layout discards all
 * of it.
 */
#include "io/AnnexBTail.hpp"

namespace qx {

namespace {

// Writes seven bits at a time, lowest first, with the top bit set while more follow: 300 becomes
// AC 02. The do-while makes 0 one byte rather than none.
void appendLeb128(std::vector<std::uint8_t>& out, std::uint32_t value) {
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}

// Appends one Annex B OBU (obu_length bytes at p) in the low-overhead form;
// false when the OBU is malformed.
bool appendObu(const std::uint8_t* p, std::uint32_t length, AnnexBTailPrefix& out) {
    // The caller has ruled out a zero length and checked that all length bytes are present, so
    // p[0] is readable.
    const std::uint8_t header = p[0];
    if (av1ObuForbiddenBit(header)) return false;
    const int type = av1ObuType(header);
    const bool extension = av1ObuHasExtension(header);
    const bool hasSize = av1ObuHasSizeField(header);
    const std::uint32_t headerLen = extension ? 2 : 1;
    if (length < headerLen) return false;
    if (hasSize) {
        std::uint32_t obuSize = 0;
        const int n = readAnnexBLeb128(p + headerLen, length - headerLen, obuSize);
        // The sum is taken in 64 bits so a huge obuSize cannot wrap into a match. With length 10,
        // a one-byte header and a one-byte size field, obuSize must be 8.
        if (n <= 0 || static_cast<std::uint64_t>(headerLen) + n + obuSize != length) return false;
        out.obus.insert(out.obus.end(), p, p + length);
    } else {
        // Sets the has-size bit. The size written after the header excludes the header itself: an
        // OBU of length 10 without extension gets size 9 and grows to 11 bytes.
        out.obus.push_back(header | 0x02);
        if (extension) out.obus.push_back(p[1]);
        appendLeb128(out.obus, length - headerLen);
        out.obus.insert(out.obus.end(), p + headerLen, p + length);
    }
    ++out.obuCount;
    if (type != kObuTemporalDelimiter && type != kObuPadding) out.hasPayload = true;
    return true;
}

}  // namespace

AnnexBTailPrefix parseAnnexBTail(const std::uint8_t* data, std::size_t size) {
    AnnexBTailPrefix out;
    // Returned in place of out on a malformed layout, so OBUs already appended do not reach the
    // caller.
    AnnexBTailPrefix none;
    std::uint32_t tuSize = 0;
    const int tuLen = readAnnexBLeb128(data, size, tuSize);
    if (tuLen <= 0 || tuSize == 0) return none;
    out.unitSize = static_cast<std::uint64_t>(tuLen) + tuSize;
    out.truncated = out.unitSize > size;
    if (!out.truncated) size = static_cast<std::size_t>(out.unitSize);  // what follows is another unit

    std::size_t pos = static_cast<std::size_t>(tuLen);
    std::uint64_t tuLeft = tuSize;
    while (tuLeft > 0) {
        std::uint32_t fuSize = 0;
        const int fuLen = readAnnexBLeb128(data + pos, size - pos, fuSize);
        if (fuLen < 0 || (fuLen > 0 && (fuSize == 0 || static_cast<std::uint64_t>(fuLen) + fuSize > tuLeft)))
            return none;
        if (fuLen == 0) break;  // the end cut the size field
        pos += static_cast<std::size_t>(fuLen);
        // The whole frame unit is deducted before its OBUs are walked; fuLeft then tracks what is
        // left inside it.
        tuLeft -= static_cast<std::uint64_t>(fuLen) + fuSize;
        std::uint64_t fuLeft = fuSize;
        bool cut = false;
        while (fuLeft > 0) {
            if (out.obuCount >= kAnnexBTailMaxObus) return none;
            std::uint32_t obuLength = 0;
            const int obuLen = readAnnexBLeb128(data + pos, size - pos, obuLength);
            if (obuLen < 0 ||
                (obuLen > 0 && (obuLength == 0 || static_cast<std::uint64_t>(obuLen) + obuLength > fuLeft)))
                return none;
            // With size 100, pos 90 and a one-byte length field, 9 bytes remain, so an obuLength
            // of 20 is cut off and the earlier OBUs are kept.
            if (obuLen == 0 || obuLength > size - pos - static_cast<std::size_t>(obuLen)) {
                cut = true;  // the end falls inside this OBU or its length field
                break;
            }
            pos += static_cast<std::size_t>(obuLen);
            if (!appendObu(data + pos, obuLength, out)) return none;
            pos += obuLength;
            fuLeft -= static_cast<std::uint64_t>(obuLen) + obuLength;
        }
        if (cut) break;
    }
    return out;
}

}  // namespace qx

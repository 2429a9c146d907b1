/*
 * Digs the decoder configuration bytes out of an MPEG-4 esds payload by walking its nested
 * descriptors: 0x03, then 0x04 inside it, then 0x05. A wrong tag, a truncated field or a size that
 * overruns the data gives nullopt.
 */
#include "platform/ParameterSets.hpp"

namespace platform {

std::optional<std::vector<std::uint8_t>> decoderSpecificInfoFromEsds(std::span<const std::uint8_t> esds) {
    // Descriptor walk: tag, expandable size (at most 4 bytes), body.
    std::size_t pos = 4;  // version and flags
    // Sizes come seven bits per byte, high bit meaning more follow: 0x81 0x05 is (1 << 7) | 5 =
    // 133. Success also means the body fits in the remaining bytes.
    auto readDescriptor = [&](std::uint8_t* tag, std::size_t* size) {
        if (pos >= esds.size()) return false;
        *tag = esds[pos++];
        *size = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos >= esds.size()) return false;
            std::uint8_t b = esds[pos++];
            *size = (*size << 7) | (b & 0x7F);
            if (!(b & 0x80)) return *size <= esds.size() - pos;
        }
        return false;
    };
    std::uint8_t tag = 0;
    std::size_t size = 0;
    if (esds.size() < 5 || !readDescriptor(&tag, &size) || tag != 0x03) return std::nullopt;
    if (pos + 3 > esds.size()) return std::nullopt;
    pos += 2;  // ES_ID
    std::uint8_t flags = esds[pos++];
    // These optional skips may run past the end; the next readDescriptor tests pos before reading.
    if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
    if (flags & 0x40) {
        if (pos >= esds.size()) return std::nullopt;
        pos += 1 + esds[pos];  // URL
    }
    if (flags & 0x20) pos += 2;  // OCR_ES_Id
    if (!readDescriptor(&tag, &size) || tag != 0x04 || size < 13) return std::nullopt;
    pos += 13;
    if (!readDescriptor(&tag, &size) || tag != 0x05) return std::nullopt;
    return std::vector<std::uint8_t>(esds.begin() + static_cast<std::ptrdiff_t>(pos),
                                     esds.begin() + static_cast<std::ptrdiff_t>(pos + size));
}

}  // namespace platform

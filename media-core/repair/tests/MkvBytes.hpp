// Small Matroska files built byte by byte for the repairs' tests: elements
// with size fields of a chosen length, blocks with zero frames, clusters with
// or without a CRC-32, a Tracks element and a whole file (EBML header and a
// Segment of unknown size).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mkvbytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A size field of `length` bytes (1 to 8) with its marker bit.
inline Bytes sizeField(std::uint64_t value, int length) {
    Bytes out(static_cast<std::size_t>(length));
    for (int i = length - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = value & 0xFF;
    out[0] = static_cast<std::uint8_t>(out[0] | (0x80 >> (length - 1)));
    return out;
}

inline Bytes idBytes(std::uint32_t id) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!out.empty() || (id >> shift) & 0xFF) out.push_back(static_cast<std::uint8_t>(id >> shift));
    return out;
}

inline Bytes element(std::uint32_t id, const Bytes& payload, int sizeLength = 1) {
    if (payload.size() > 126 && sizeLength == 1) sizeLength = 4;
    return cat({idBytes(id), sizeField(payload.size(), sizeLength), payload});
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The payload of a Block or SimpleBlock: track, timecode, flags, zero frame bytes.
inline Bytes blockPayload(unsigned track, std::int16_t timecode, std::size_t frameBytes, std::uint8_t flags) {
    Bytes out = {static_cast<std::uint8_t>(0x80 | track), static_cast<std::uint8_t>(timecode >> 8),
                 static_cast<std::uint8_t>(timecode & 0xFF), flags};
    out.resize(out.size() + frameBytes, 0);
    return out;
}

inline Bytes simpleBlock(unsigned track, std::int16_t timecode, std::size_t frameBytes = 20,
                         std::uint8_t flags = 0x80) {
    return element(0xA3, blockPayload(track, timecode, frameBytes, flags));
}

inline Bytes blockGroup(unsigned track, std::int16_t timecode, std::size_t frameBytes = 20) {
    return element(0xA0, element(0xA1, blockPayload(track, timecode, frameBytes, 0)));
}

inline std::uint32_t crcOf(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// A Cluster: optional CRC-32 (over everything after it), a 2-byte Timestamp
// and the children; the size field is 8 bytes long.
inline Bytes cluster(std::uint16_t timestamp, const Bytes& children, bool crc) {
    const Bytes body = cat({{0xE7, 0x82, static_cast<std::uint8_t>(timestamp >> 8),
                             static_cast<std::uint8_t>(timestamp & 0xFF)},
                            children});
    Bytes payload;
    if (crc) {
        const std::uint32_t c = crcOf(body);
        payload = {0xBF, 0x84, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                   static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
    }
    payload.insert(payload.end(), body.begin(), body.end());
    return element(0x1F43B675, payload, 8);
}

struct Track {
    unsigned number;
    unsigned type;
    std::string codec;
};

inline Bytes tracks(const std::vector<Track>& list) {
    Bytes entries;
    for (const Track& t : list) {
        const Bytes entry = cat({element(0xD7, {static_cast<std::uint8_t>(t.number)}),
                                 element(0x83, {static_cast<std::uint8_t>(t.type)}), element(0x86, text(t.codec))});
        const Bytes e = element(0xAE, entry);
        entries.insert(entries.end(), e.begin(), e.end());
    }
    return element(0x1654AE6B, entries, 2);
}

// An EBML header and a Segment of unknown size holding `body`.
inline Bytes file(const Bytes& body) {
    const Bytes head = element(0x1A45DFA3, element(0x4282, text("matroska")));
    return cat({head, {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, body});
}

// A video track 1 and an audio track 2.
inline Bytes avTracks() { return tracks({{1, 1, "V_VP9"}, {2, 2, "A_OPUS"}}); }

}  // namespace mkvbytes

// The VP9 superframe index: a packet that carries several frames ends with an
// index of their sizes between two copies of a marker byte (top three bits
// 110, then the bytes per size less one and the frame count less one):
// marker, N little-endian sizes of B bytes, marker.
//
// Pure functions of the bytes given; any thread; at most 8 sizes are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxresil {

struct Vp9FrameSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool operator==(const Vp9FrameSpan&) const = default;
};

inline bool vp9SuperframeMarker(std::uint8_t byte) { return (byte & 0xE0) == 0xC0; }
// The index length a marker describes: 2 + frames x bytes per size.
inline std::size_t vp9SuperframeIndexLength(std::uint8_t marker) {
    return 2 + std::size_t((marker & 7) + 1) * (((marker >> 3) & 3) + 1);
}

// The frames an index laid out as `marker` says, when it fits the packet
// (shorter than it), every size is at least 1 and the sizes add up to exactly
// the bytes before the index; empty otherwise. The end bytes of the index are
// not compared with the marker: the caller decides which must equal it.
std::vector<Vp9FrameSpan> vp9SuperframeFrames(const std::uint8_t* packet, std::size_t size, std::uint8_t marker);

// The frames of a packet: those its closing index lists (a marker as its last
// byte and as the first byte of the index), else the whole packet as one.
std::vector<Vp9FrameSpan> vp9PacketFrames(const std::uint8_t* packet, std::size_t size);

}  // namespace qxresil

/*
 * Splits a packet into frame spans: the packet-level function checks the marker at both ends of
 * the closing index, the parser turns the listed sizes into offsets, and an index that does not
 * fit falls back to one span over the whole packet.
 */
#include "repair/Vp9Superframe.hpp"

namespace qxresil {

std::vector<Vp9FrameSpan> vp9SuperframeFrames(const std::uint8_t* packet, std::size_t size, std::uint8_t marker) {
    if (!packet || !vp9SuperframeMarker(marker)) return {};
    const std::size_t indexLength = vp9SuperframeIndexLength(marker);
    if (indexLength >= size) return {};
    // Marker 0xC9 gives 2 frames with 2-byte sizes, so a 6-byte index.
    const int frames = (marker & 7) + 1;
    const int bytesPerSize = ((marker >> 3) & 3) + 1;
    const std::size_t data = size - indexLength;
    std::vector<Vp9FrameSpan> spans;
    spans.reserve(static_cast<std::size_t>(frames));
    const std::uint8_t* s = packet + data + 1;
    std::size_t at = 0;
    for (int i = 0; i < frames; ++i, s += bytesPerSize) {
        std::size_t frameSize = 0;
        for (int b = 0; b < bytesPerSize; ++b) frameSize |= std::size_t{s[b]} << (8 * b);
        // Since at never exceeds data, the subtraction cannot wrap; a size that overruns rejects
        // the whole index, not just this frame.
        if (frameSize == 0 || frameSize > data - at) return {};
        spans.push_back({at, frameSize});
        at += frameSize;
    }
    if (at != data) return {};
    return spans;
}

std::vector<Vp9FrameSpan> vp9PacketFrames(const std::uint8_t* packet, std::size_t size) {
    if (!packet || size == 0) return {};
    const std::uint8_t last = packet[size - 1];
    if (vp9SuperframeMarker(last)) {
        const std::size_t indexLength = vp9SuperframeIndexLength(last);
        if (indexLength < size && packet[size - indexLength] == last) {
            std::vector<Vp9FrameSpan> frames = vp9SuperframeFrames(packet, size, last);
            if (!frames.empty()) return frames;
        }
    }
    return {{0, size}};
}

}  // namespace qxresil

// AC-3 and E-AC-3: the syncframe header parser, the CRC check and the
// frame-size correction search, in packet mode and in chain mode, at every
// sync word of the input.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/Ac3SyncframeCheck.hpp"

namespace brimlo::fuzz {

namespace {

constexpr int kMaxFramesChecked = 16;

}  // namespace

void ac3Syncframe(const std::uint8_t* data, std::size_t size) {
    if (size > 3 * qx::kAc3MaxFrameBytes) return;  // room for a frame and its neighbours
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    constexpr int kRates[] = {0, 48000, 44100, 32000};
    const int expectedRate = kRates[flags & 3];
    const bool atEof = flags & 4;
    const std::uint8_t* bytes = cursor.rest();
    const std::size_t length = cursor.restSize();

    qx::checkAc3Syncframe(bytes, length, true, atEof, expectedRate, nullptr, nullptr);
    int frames = 0;
    for (std::size_t i = 0; i + 1 < length && frames < kMaxFramesChecked; ++i) {
        if (bytes[i] != 0x0B || bytes[i + 1] != 0x77) continue;
        ++frames;
        qx::Ac3FrameHeader header;
        if (qx::parseAc3FrameHeader(bytes + i, length - i, &header)) {
            BRIMLO_FUZZ_CHECK(header.length > 0 && static_cast<std::size_t>(header.length) <= qx::kAc3MaxFrameBytes);
            if (static_cast<std::size_t>(header.length) <= length - i)
                qx::ac3FrameCrcValid(bytes + i, static_cast<std::size_t>(header.length), header.eac3);
        }
        for (const bool packetMode : {false, true}) {
            qx::Ac3Repair repair;
            int frameLength = 0;
            if (qx::checkAc3Syncframe(bytes + i, length - i, packetMode, atEof, expectedRate, &repair, &frameLength)) {
                BRIMLO_FUZZ_CHECK(frameLength > 0 && static_cast<std::size_t>(frameLength) <= qx::kAc3MaxFrameBytes);
                BRIMLO_FUZZ_CHECK(repair.offset < static_cast<std::size_t>(frameLength));
            }
        }
    }
}

}  // namespace brimlo::fuzz

// What the catch-up logic needs to know about one AV1 packet (temporal unit):
// whether its tail, or all of it, carries only frames that no later frame
// references (refresh_frame_flags 0), so that it can be cut short or not sent
// at all while the player hurries to a seek target.
//
// The analysis reads OBU headers, the sequence header up to the order-hint
// bits and each frame header up to refresh_frame_flags. Anything it does not
// fully understand (scalability, decoder models, frame ids, reduced still
// pictures, unknown OBUs, sizes that run past the packet) keeps the packet.
//
// Threads: pure functions; the caller owns the SequenceHeader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct Av1SequenceHeader {
    bool usable = false;
    std::int32_t operatingPointIdc = 0;
    std::int32_t orderHintBits = 0;
    std::int32_t forceScreenContentTools = 2;  // 2: each frame header selects
    std::int32_t forceIntegerMv = 2;
};

enum class Av1PacketAction { Keep, Cut, Drop };

struct Av1PacketAnalysis {
    Av1PacketAction action = Av1PacketAction::Keep;
    std::size_t keepBytes = 0;        // Cut: the length to send
    std::int64_t droppedFrames = 0;   // Cut or Drop: frames not sent
    bool shownKeyFrame = false;       // a shown key frame parsed
};

// OBUs walked per packet at most.
inline constexpr int kAv1MaxObusPerPacket = 64;

// Analyses one packet; a sequence header in it updates *seq.
Av1PacketAnalysis analyzeAv1TemporalUnit(const std::uint8_t* data, std::size_t size, Av1SequenceHeader* seq);

}  // namespace qx

// AC-3 and E-AC-3 syncframe judgement: whether one syncframe's header agrees
// with the bytes around it and with its stored CRC-16, and, when it does not,
// whether exactly one single-bit change of the frame-size field (AC-3: fscod
// and frmsizecod; E-AC-3: frmsiz) makes it agree. Used by the raw AC-3 frame
// chain repair and by the player core's audio thread on each decoded packet.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// A one-byte correction: the byte at `offset` (from the frame start) becomes `byte`.
struct Ac3Repair {
    std::size_t offset = 0;
    std::uint8_t byte = 0;
};

// What a valid syncframe header states.
struct Ac3FrameHeader {
    bool eac3 = false;       // E-AC-3 (bsid 11-16) rather than AC-3 (bsid up to 10)
    int length = 0;          // bytes of the syncframe
    int sampleRate = 0;
};

// The largest syncframe either kind can state (E-AC-3: 2048 words).
inline constexpr std::size_t kAc3MaxFrameBytes = 4096;
// The trials work on a copy this long: the largest frame and the next sync word.
inline constexpr std::size_t kAc3TrialCopyBytes = kAc3MaxFrameBytes + 2;

// Parses the header at frame (needs 6 bytes and the sync word 0x0B 0x77);
// false for anything that is not a valid AC-3 or E-AC-3 header.
bool parseAc3FrameHeader(const std::uint8_t* frame, std::size_t available, Ac3FrameHeader* out);

// True when the stored CRC-16 of the `length`-byte syncframe is correct
// (AC-3: both parts, split at 5/8 of the frame; E-AC-3: the whole frame).
bool ac3FrameCrcValid(const std::uint8_t* frame, std::size_t length, bool eac3);

// Judges the syncframe at frame, with `available` bytes readable from it.
// packetMode: the buffer is one packet that must hold exactly one frame (the
// audio thread's use); otherwise the frame is part of a chain read from a file
// and the next sync word must follow it (atEof: the buffer ends where the file
// does). expectedRate <= 0 accepts any sample rate.
// Non-zero only when exactly one single-bit correction of the frame-size field
// was found: candidate then holds it and frameLength (may be null) the
// corrected length. Zero otherwise; frameLength is then the stated length when
// the frame was found sound, and left untouched otherwise.
std::int32_t checkAc3Syncframe(const std::uint8_t* frame, std::size_t available, bool packetMode, bool atEof,
                               int expectedRate, Ac3Repair* candidate, int* frameLength);

// Whether the chain alone settles the syncframe at frame as checkAc3Syncframe
// would in chain mode (not packetMode): its header valid at expectedRate (any
// when <= 0), a header of the same kind and sample rate right after its
// stated length, and no single-bit change of its frame-size field giving a
// shorter length that the trials could confirm (a sync word there, or the end
// of the file at atEof); a longer one could be the true length only if the
// header after the stated length stood by chance in the frame's payload. No
// correction can then come of the frame, whatever its CRC-16 says, so its CRC
// need not be computed; frameLength (may be null) receives the stated length.
// False says nothing: checkAc3Syncframe decides.
bool ac3ChainConfirms(const std::uint8_t* frame, std::size_t available, bool atEof, int expectedRate,
                      int* frameLength);

}  // namespace qx

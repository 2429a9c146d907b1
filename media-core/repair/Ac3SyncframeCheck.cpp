#include "repair/Ac3SyncframeCheck.hpp"

#include "repair/Crc16.hpp"

#include <algorithm>
#include <array>

namespace qx {

namespace {

constexpr int kRates[3] = {48000, 44100, 32000};
constexpr int kReducedRates[3] = {24000, 22050, 16000};

// 16-bit words per AC-3 syncframe by frmsizecod >> 1 and fscod (ATSC A/52
// frame-size table); at 44.1 kHz an odd frmsizecod adds one word.
constexpr std::uint16_t kAc3FrameWords[19][3] = {
    {64, 69, 96},       {80, 87, 120},      {96, 104, 144},     {112, 121, 168},    {128, 139, 192},
    {160, 174, 240},    {192, 208, 288},    {224, 243, 336},    {256, 278, 384},    {320, 348, 480},
    {384, 417, 576},    {448, 487, 672},    {512, 557, 768},    {640, 696, 960},    {768, 835, 1152},
    {896, 975, 1344},   {1024, 1114, 1536}, {1152, 1253, 1728}, {1280, 1393, 1920},
};

// byte 5 (bsid << 3 | ...): AC-3 up to bsid 10, E-AC-3 from bsid 11 to 16.
constexpr std::uint8_t kLastAc3Byte5 = 0x57;
constexpr std::uint8_t kLastEac3Byte5 = 0x87;

bool hasSync(const std::uint8_t* p) { return p[0] == 0x0B && p[1] == 0x77; }

// The length check of a stated length L: in a chain the next sync word must
// stand at L (or the buffer must end there at the end of the file); a packet
// must hold exactly the frame.
bool lengthFits(const std::uint8_t* frame, std::size_t available, bool packetMode, bool atEof, std::size_t length) {
    if (packetMode) return length == available;
    if (length > available) return false;
    if (available - length >= 2) return length >= 8 && hasSync(frame + length);
    return atEof && length == available;
}

bool rateMatches(int rate, int expectedRate) { return expectedRate <= 0 || rate == expectedRate; }

// The length and sample rate an AC-3 header (byte 5 b5, up to kLastAc3Byte5)
// states with byte 4 b4 (fscod, frmsizecod); false for a reserved code.
bool ac3SizeOf(std::uint8_t b4, std::uint8_t b5, Ac3FrameHeader& h) {
    const int fscod = b4 >> 6;
    const int frmsizecod = b4 & 0x3F;
    if (fscod == 3 || frmsizecod > 37) return false;
    int words = kAc3FrameWords[frmsizecod >> 1][fscod];
    if (fscod == 1 && (frmsizecod & 1)) ++words;
    h.length = 2 * words;
    const int bsid = b5 >> 3;
    h.sampleRate = b5 >= 0x48 ? kRates[fscod] >> (bsid - 8) : kRates[fscod];
    return true;
}

}  // namespace

bool parseAc3FrameHeader(const std::uint8_t* frame, std::size_t available, Ac3FrameHeader* out) {
    if (!frame || available < 6 || !hasSync(frame)) return false;
    const std::uint8_t b5 = frame[5];
    const int fscod = frame[4] >> 6;
    Ac3FrameHeader h;
    if (b5 <= kLastAc3Byte5) {
        if (!ac3SizeOf(frame[4], b5, h)) return false;
    } else if (b5 <= kLastEac3Byte5) {
        h.eac3 = true;
        if ((frame[2] >> 6) == 3) return false;  // strmtyp 3 is reserved
        const int frmsiz = ((frame[2] & 7) << 8) | frame[3];
        if (frmsiz < 3) return false;
        h.length = 2 * frmsiz + 2;
        if (fscod < 3) {
            h.sampleRate = kRates[fscod];
        } else {
            const int fscod2 = (frame[4] >> 4) & 3;
            if (fscod2 == 3) return false;
            h.sampleRate = kReducedRates[fscod2];
        }
    } else {
        return false;
    }
    if (out) *out = h;
    return true;
}

bool ac3FrameCrcValid(const std::uint8_t* frame, std::size_t length, bool eac3) {
    if (!frame || length < 8) return false;
    if (eac3) return crc16Msb8005(frame + 2, length - 2) == 0;
    const std::size_t fiveEighths = ((length / 4) + (length / 16)) * 2;
    return crc16Msb8005(frame + 2, fiveEighths - 2) == 0 &&
           crc16Msb8005(frame + fiveEighths, length - fiveEighths) == 0;
}

namespace {

// The single-bit changes of the frame-size field the trials make: AC-3
// fscod and frmsizecod (byte 4), E-AC-3 frmsiz (3 bits of byte 2, byte 3).
struct Flip {
    std::size_t index;
    int bit;
};
std::size_t sizeFieldFlips(bool eac3, std::array<Flip, 11>& flips) {
    std::size_t count = 0;
    if (eac3) {
        for (int bit = 0; bit < 3; ++bit) flips[count++] = {2, bit};
        for (int bit = 0; bit < 8; ++bit) flips[count++] = {3, bit};
    } else {
        for (int bit = 0; bit < 8; ++bit) flips[count++] = {4, bit};
    }
    return count;
}

}  // namespace

bool ac3ChainConfirms(const std::uint8_t* frame, std::size_t available, bool atEof, int expectedRate,
                      int* frameLength) {
    Ac3FrameHeader stated, next;
    if (!frame || available < 8 || !parseAc3FrameHeader(frame, available, &stated) ||
        !rateMatches(stated.sampleRate, expectedRate))
        return false;
    const auto length = static_cast<std::size_t>(stated.length);
    if (length < 8 || length > kAc3TrialCopyBytes || available - 6 < length || !hasSync(frame + length) ||
        !parseAc3FrameHeader(frame + length, available - length, &next) || next.eac3 != stated.eac3 ||
        next.sampleRate != stated.sampleRate)
        return false;
    // A shorter length one bit away that the trials could confirm needs the
    // CRC to tell the two apart (a frame whose doubled length was stored
    // reaches a real frame boundary). A longer one cannot be the frame's
    // true length unless the header just confirmed stood by chance inside
    // its payload, which is rarer than a CRC-16 the trials accept by chance.
    // Each flip leaves the sync word, the kind and every field but the size
    // field as they are, so its header is worked out from that field alone
    // (the chain walk judges every frame of a file this way): E-AC-3 frmsiz
    // (the low 3 bits of byte 2 and byte 3) at the stated sample rate, AC-3
    // fscod and frmsizecod (byte 4).
    const std::size_t held = std::min(available, kAc3TrialCopyBytes);
    const int flips = stated.eac3 ? 11 : 8;
    const int frmsiz = ((frame[2] & 7) << 8) | frame[3];
    for (int bit = 0; bit < flips; ++bit) {
        Ac3FrameHeader h;
        bool valid;
        if (stated.eac3) {
            const int flipped = frmsiz ^ (1 << bit);
            valid = flipped >= 3;
            h.length = 2 * flipped + 2;
            h.sampleRate = stated.sampleRate;
        } else {
            valid = ac3SizeOf(static_cast<std::uint8_t>(frame[4] ^ (1u << bit)), frame[5], h);
        }
        const bool other = valid && rateMatches(h.sampleRate, expectedRate) && h.length < stated.length &&
                           static_cast<std::size_t>(h.length) <= held &&
                           lengthFits(frame, available, false, atEof, static_cast<std::size_t>(h.length));
        if (other) return false;
    }
    if (frameLength) *frameLength = stated.length;
    return true;
}

std::int32_t checkAc3Syncframe(const std::uint8_t* frame, std::size_t available, bool packetMode, bool atEof,
                               int expectedRate, Ac3Repair* candidate, int* frameLength) {
    if (!frame || available < 8 || !hasSync(frame)) return 0;
    const std::uint8_t b5 = frame[5];
    if (b5 > kLastEac3Byte5) return 0;  // no flip of the frame-size field changes the kind
    const bool eac3 = b5 > kLastAc3Byte5;

    Ac3FrameHeader stated;
    if (parseAc3FrameHeader(frame, available, &stated)) {
        const auto length = static_cast<std::size_t>(stated.length);
        if (lengthFits(frame, available, packetMode, atEof, length) && length <= available &&
            ac3FrameCrcValid(frame, length, stated.eac3) && rateMatches(stated.sampleRate, expectedRate)) {
            if (frameLength) *frameLength = stated.length;
            return 0;  // sound
        }
        // One packet holding more than this frame: the next header confirms
        // the stated length, so the size field is not what is wrong.
        Ac3FrameHeader next;
        if (packetMode && available >= length + 8 && hasSync(frame + length) &&
            parseAc3FrameHeader(frame + length, available - length, &next) && next.eac3 == stated.eac3)
            return 0;
    }

    // Single-bit trials of the frame-size field on a private copy.
    std::array<std::uint8_t, kAc3TrialCopyBytes> copy{};
    const std::size_t held = std::min(available, copy.size());
    std::copy_n(frame, held, copy.begin());
    std::array<Flip, 11> flips{};
    const std::size_t flipCount = sizeFieldFlips(eac3, flips);

    int found = 0;
    Ac3Repair repair;
    int repairedLength = 0;
    for (std::size_t i = 0; i < flipCount; ++i) {
        std::uint8_t& b = copy[flips[i].index];
        b ^= static_cast<std::uint8_t>(1u << flips[i].bit);
        Ac3FrameHeader h;
        if (parseAc3FrameHeader(copy.data(), held, &h) && h.eac3 == eac3) {
            const auto length = static_cast<std::size_t>(h.length);
            // The next sync word is looked up in the caller's buffer, which may
            // reach beyond the copy.
            if (length <= held && lengthFits(frame, available, packetMode, atEof, length) &&
                rateMatches(h.sampleRate, expectedRate) &&
                ac3FrameCrcValid(copy.data(), length, h.eac3)) {
                if (++found == 1) {
                    repair = Ac3Repair{flips[i].index, b};
                    repairedLength = h.length;
                }
            }
        }
        b ^= static_cast<std::uint8_t>(1u << flips[i].bit);
    }
    if (found != 1) return 0;
    if (candidate) *candidate = repair;
    if (frameLength) *frameLength = repairedLength;
    return 1;
}

}  // namespace qx

/*
 * Validates Opus and Vorbis codec private data field by field, rejecting at the first value that
 * is malformed or disagrees with the track. The Opus check reads one flat header. The Vorbis check
 * decodes the lacing sizes, cuts the data into three packets and passes the first two to their own
 * validators, while the third is checked only at its head. Lengths are tested before the bytes
 * they cover are read.
 */
#include "repair/XiphAudioPrivate.hpp"

#include "platform/ByteOrder.hpp"

#include <cmath>
#include <cstring>

namespace qxresil {

namespace {

constexpr std::size_t kOpusHeadMin = 19;
constexpr std::size_t kVorbisIdentification = 30;
constexpr std::uint64_t kVorbisMaxComments = 10000;

// A Vorbis header packet starts with its type and the codec name.
bool vorbisPacketHead(const std::uint8_t* p, std::uint8_t type) {
    return p[0] == type && std::memcmp(p + 1, "vorbis", 6) == 0;
}

bool vorbisIdentificationValid(const std::uint8_t* p, std::size_t n, std::uint64_t channels, double rate) {
    // The length test must come first, since the head comparison reads 7 bytes.
    if (n != kVorbisIdentification || !vorbisPacketHead(p, 0x01) || platform::readLe32(p + 7) != 0) return false;
    if (p[11] < 1 || (channels > 0 && p[11] != channels)) return false;
    const std::uint32_t sampleRate = platform::readLe32(p + 12);
    if (sampleRate < 1 || (rate > 0 && std::fabs(rate - sampleRate) > 1.0)) return false;
    // The nibbles are exponents of two: 0xB8 means blocks of 256 and 2048 samples. The 0xDF limit
    // caps the large one at 13, or 8192.
    const int small = p[28] & 0x0F, large = p[28] >> 4;
    return small >= 6 && small <= large && p[28] <= 0xDF && p[29] == 1;
}

bool vorbisCommentValid(const std::uint8_t* p, std::size_t n) {
    if (n < 16 || !vorbisPacketHead(p, 0x03)) return false;
    const std::uint64_t vendor = platform::readLe32(p + 7);
    // 15 is the 11 bytes before the vendor string plus the 4-byte comment count after it.
    if (vendor > n - 11 || vendor + 15 > n) return false;
    std::size_t at = 11 + static_cast<std::size_t>(vendor);
    const std::uint64_t comments = platform::readLe32(p + at);
    if (comments > kVorbisMaxComments) return false;
    at += 4;
    for (std::uint64_t i = 0; i < comments; ++i) {
        if (n - at < 4) return false;
        const std::uint64_t size = platform::readLe32(p + at);
        at += 4;
        // Keeps at from passing n, so n - at cannot wrap on the next round.
        if (size > n - at) return false;
        at += static_cast<std::size_t>(size);
    }
    return n - at == 1 && (p[at] & 0x01);
}

}  // namespace

bool opusHeadValid(const std::uint8_t* data, std::size_t length, std::uint64_t trackChannels) {
    if (!data || length < kOpusHeadMin || std::memcmp(data, "OpusHead", 8) != 0 || data[8] > 15) return false;
    const unsigned channels = data[9];
    if (channels < 1 || (trackChannels > 0 && channels != trackChannels)) return false;
    const std::uint8_t family = data[18];
    if (family == 0) return length == kOpusHeadMin && channels <= 2;
    if (family != 1 && family != 2 && family != 3 && family != 255) return false;
    // 19 fixed bytes, two stream counts, then one mapping byte per channel.
    if (length < 21 + std::size_t{channels}) return false;
    const unsigned streams = data[19], coupled = data[20];
    if (streams < 1 || coupled > streams || streams + coupled > 255) return false;
    for (unsigned c = 0; c < channels; ++c) {
        const unsigned mapping = data[21 + c];
        // A coupled stream yields two outputs: 4 streams with 2 coupled allow indexes 0 to 5, and
        // 255 marks a silent channel.
        if (mapping != 255 && mapping >= streams + coupled) return false;
    }
    return true;
}

bool vorbisPrivateValid(const std::uint8_t* data, std::size_t length, std::uint64_t trackChannels,
                        double trackRate, std::size_t* firstPacket) {
    if (!data || length < 3 || data[0] != 2) return false;
    std::size_t at = 1;
    std::uint64_t sizes[2] = {0, 0};
    for (std::uint64_t& size : sizes) {
        for (;;) {
            if (at >= length) return false;
            const std::uint8_t b = data[at++];
            // Bytes add up until one is below 255: 255, 255, 10 gives 520, and a size of exactly
            // 255 needs a closing 0.
            size += b;
            if (b != 255) break;
        }
    }
    if (firstPacket) *firstPacket = at;
    // Each size is below 255 x length, so neither sum can wrap.
    if (sizes[0] > length - at || sizes[1] > length - at - sizes[0] || at + sizes[0] + sizes[1] >= length)
        return false;
    const std::uint8_t* identification = data + at;
    const std::uint8_t* comment = identification + sizes[0];
    const std::uint8_t* setup = comment + sizes[1];
    // The last packet has no stored size, so it takes the remainder.
    const std::size_t setupLength = length - at - static_cast<std::size_t>(sizes[0] + sizes[1]);
    return vorbisIdentificationValid(identification, static_cast<std::size_t>(sizes[0]), trackChannels, trackRate) &&
           vorbisCommentValid(comment, static_cast<std::size_t>(sizes[1])) && setupLength >= 8 &&
           vorbisPacketHead(setup, 0x05);
}

}  // namespace qxresil

// The codec private data of Opus and Vorbis tracks in Matroska, checked
// field by field: the Opus identification header (RFC 7845) and the three
// Vorbis header packets in Xiph lacing. The Matroska header CRC repair uses
// them to tell a restored bit from a damaged one; they say whether the bytes
// are well formed and agree with the track, not whether a decoder will take
// the setup packet (only its head is checked).
//
// Pure functions of the bytes; any thread; every read stays inside `length`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxresil {

// An OpusHead of at least 19 bytes: version at most 15, a channel count of at
// least 1 (equal to `trackChannels` when that is above 0), and a channel
// mapping family 0 (exactly 19 bytes, at most 2 channels) or 1, 2, 3 or 255
// with a stream table whose mapping bytes all name a stream or are 255.
bool opusHeadValid(const std::uint8_t* data, std::size_t length, std::uint64_t trackChannels);

// Three Vorbis header packets behind a Xiph lacing header (a packet count of
// 2, then the first two sizes): a 30-byte identification header agreeing with
// the track's channels and rate (each checked when above 0), a comment header
// whose vendor string and comments fill it to its framing bit, and the head
// of a setup header. `firstPacket`, when given, receives the offset of the
// first packet (the length of the lacing header) whenever that could be read.
bool vorbisPrivateValid(const std::uint8_t* data, std::size_t length, std::uint64_t trackChannels,
                        double trackRate, std::size_t* firstPacket = nullptr);

}  // namespace qxresil

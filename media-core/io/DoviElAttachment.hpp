// The record that carries a Dolby Vision enhancement-layer packet on the
// base-layer packet of the same access unit (the packet's opaque_ref), so
// that the decoder receives one packet per access unit, and the enhancement
// layer's configuration stored on the base stream's codec parameters. A
// record is written only while its buffer is writable (its sole owner) and
// is read-only once it travels with its packet.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVBufferRef;
struct AVCodecParameters;
struct AVPacket;

namespace qx {

// The eight letters "QXDOVIE1" read as one big-endian number.
inline constexpr std::uint64_t kDoviElAttachmentTag = 0x5158444F56494531ull;

// Strings-metadata key of the enhancement layer's hvcC (lower-case hex) on
// the base stream's codec parameters.
inline constexpr const char* kDoviElConfigKey = "qx.dovi.el_config.v1";

// The record behind a base packet's opaque_ref: 32 bytes, zeroed, owned by
// its buffer (whose free callback frees the enhancement packet and then the
// record).
struct DoviElAttachment {
    std::uint64_t tag;
    AVPacket* enhancement;     // owned; null when the access unit has none
    std::int32_t lengthSize;   // NAL length-field size 1-4, 0 for start codes or unknown
    std::uint8_t padding[4];
    std::int64_t generation;   // the joiner's configuration generation at the read
};
static_assert(sizeof(DoviElAttachment) == 32, "the record is 32 bytes");

// The record a buffer holds: exactly 32 bytes beginning with the tag; else null.
DoviElAttachment* doviElAttachmentOf(const AVBufferRef* buffer);

// Where the access unit of a packet begins in the file: its own byte
// position, or that of the enhancement packet its record carries when that
// one is known and earlier (MPEG-TS may carry it ahead of the base packet);
// -1 when unknown.
std::int64_t doviAccessUnitPos(const AVPacket* packet);
// Whether the packet's record carries an enhancement packet.
bool doviCarriesEnhancement(const AVPacket* packet);

// Gives `base` a fresh record holding a clone of `enhancement` (none when it
// is null). An opaque_ref already on the packet must be a record without an
// enhancement packet (its generation is carried over when `generation` is 0),
// else nothing changes and the result is false; so does any allocation
// failure.
bool attachDoviElPacket(AVPacket* base, const AVPacket* enhancement, int lengthSize, std::int64_t generation);

// Stores the enhancement layer's hvcC as kDoviElConfigKey in the base
// parameters' strings metadata (replacing an earlier value, keeping the other
// entries). The bytes must be a valid record with a complete parameter-set
// chain; on any failure the parameters stay as they were and the result is false.
bool attachDoviElConfig(AVCodecParameters* base, const std::uint8_t* hvcc, std::size_t length);

// NAL length-field size from a stream's extradata: (byte 4 & 3) + 1 for an
// avcC of at least 7 bytes, (byte 21 & 3) + 1 for an hvcC of at least 23; 0
// for Annex B extradata, other codecs or too little.
int doviNalLengthSize(const AVCodecParameters* par);

// The same from an HEVC configuration record's bytes (new extradata side data).
int doviHevcNalLengthSize(const std::uint8_t* bytes, std::size_t size);

// Bytes a queued packet holds: the larger of its size and its data buffer's,
// plus all its side data, saturating at kDoviPacketCostCap; a negative size
// costs kDoviPacketCostCap.
inline constexpr std::uint64_t kDoviPacketCostCap = 16777217;
std::uint64_t doviPacketCost(const AVPacket* packet);

}  // namespace qx

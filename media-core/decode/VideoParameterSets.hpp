// Small routines over H.264 and HEVC parameter sets, shared by the format
// descriptions and the hardware-path decoder: the start-code search, walks over
// Annex B and length-prefixed units, parameter-set extraction and the 64-bit
// fingerprints that tell one set of parameter sets from another.
//
// All functions read only inside the bytes given, never throw, and keep no
// state; they run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qx::vps {

using Bytes = std::span<const std::uint8_t>;

// FNV-1a over the bytes with our own starting value; 0 means "none" to every
// user (the fingerprint of no bytes, and a value that happens to come out 0).
inline constexpr std::uint64_t kFingerprintSeed = 0x14650FB0739D0383ULL;
inline constexpr std::uint64_t kFingerprintPrime = 0x100000001B3ULL;
std::uint64_t fingerprint(Bytes bytes);
// Feeds more bytes into a running fingerprint (starting from kFingerprintSeed).
std::uint64_t fingerprintFeed(std::uint64_t value, Bytes bytes);

// NAL unit types.
bool isParameterSet(bool hevc, int type);  // H.264 7, 8; HEVC 32, 33, 34
bool isPictureUnit(bool hevc, int type);    // H.264 1..5; HEVC below 32
bool isSequenceParameterSet(bool hevc, int type);
inline int nalHeaderBytes(bool hevc) { return hevc ? 2 : 1; }
int nalType(bool hevc, Bytes unit);  // -1 for an empty unit

// Position of the first byte of the next 00 00 01 or 00 00 00 01 at or after
// `from`, or npos. For a four-byte code the position is that of its leading
// zero, so the unit before it does not end with that zero.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
std::size_t findStartCode(Bytes data, std::size_t from);
// Length of the start code at pos (3 or 4).
std::size_t startCodeLength(Bytes data, std::size_t pos);
bool beginsWithStartCode(Bytes data);

// Calls fn for each unit from the byte after a start code to the next start
// code or the end; bytes before the first start code are skipped. fn returns
// false to stop. Units may be empty (two codes in a row, a code at the end).
void forEachAnnexBUnit(Bytes data, const std::function<bool(Bytes unit)>& fn);

// Removes trailing zero bytes (the trailing_zero_8bits of a unit).
Bytes trimTrailingZeros(Bytes unit);

// Appends 00 00 00 01 and the unit.
void appendAnnexB(std::vector<std::uint8_t>& out, Bytes unit);

// Walks big-endian length-prefixed units (lengthSize 1..4). fn gets each unit;
// returning false stops. The walk ends at a zero length, a length field that
// does not fit, or a unit running past the end; returns false then (true
// when it reached the end exactly or fn stopped it).
bool forEachLengthPrefixedUnit(Bytes data, int lengthSize, const std::function<bool(Bytes unit)>& fn);

// The fingerprint of the parameter-set units of a buffer, each with its
// trailing zeros removed, in one running fingerprint that starts at the first
// such unit (0 when there is none). Annex B or length-prefixed input.
std::uint64_t annexBParameterSetFingerprint(Bytes data, bool hevc);
std::uint64_t lengthPrefixedParameterSetFingerprint(Bytes data, bool hevc, int lengthSize);

// Parameter-set extraction: a list of parameter sets in Annex B form
// (00 00 00 01 before each unit) and whether the input was well formed.
enum class ExtractMode {
    Record,          // extradata or a side-data record: Annex B when it starts with a start code, else avcC/hvcC
    AnnexB,
    LengthPrefixed,
};
struct ParameterSetList {
    std::vector<std::uint8_t> bytes;
    bool valid = false;
    bool empty() const { return bytes.empty(); }
};
ParameterSetList extractParameterSets(Bytes data, bool hevc, ExtractMode mode, int lengthSize);

// The running fingerprint of the SPS units (trailing zeros removed) of a list
// in Annex B form; 0 without an SPS.
std::uint64_t spsFingerprint(Bytes list, bool hevc);

// The length-prefix size an 'avcC' (byte 4) or 'hvcC' (byte 21) record
// announces, or 0 when the bytes are not such a record.
int recordLengthSize(Bytes record, bool hevc);

}  // namespace qx::vps

namespace qx::vps {

// The scan type an HEVC parameter-set list (Annex B form) proves from its
// SPS profile flags: 2 when an SPS says interlaced source, 1 when at least one
// SPS proves progressive frames (progressive source, not interlaced, frame
// only) and none is unproven, else 0.
int hevcSpsScanVerdict(Bytes list);

}  // namespace qx::vps

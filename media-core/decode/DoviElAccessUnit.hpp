// The enhancement layer of a dual-layer Dolby Vision stream as an HEVC stream
// of its own: its access units assembled in Annex B form from the units of
// one base access unit (wrapped in NAL units of type 63) or of the attached
// enhancement packet, and its parameter sets taken from the base stream's
// "qx.dovi.el_config.v1" metadata, from new-extradata side data or in band.
//
// Pure functions over caller-owned values; any thread.
#pragma once

#include "decode/DoviNals.hpp"
#include "io/DoviParameterBank.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecParameters;
struct AVPacket;

namespace qx {

// The longest strings-metadata side data loadDoviElConfig unpacks, and the
// shortest and longest hexadecimal text of a configuration record in it.
inline constexpr std::size_t kMaxDoviElStringsMetadataBytes = 262144;
inline constexpr std::size_t kMinDoviElConfigHexChars = 46;
inline constexpr std::size_t kMaxDoviElConfigHexChars = 131072;

// Assembles the enhancement access unit of `nals` (one base access unit, or
// with `separate` the attached enhancement packet) into `bytes`: every kept
// unit behind 00 00 00 01; RPUs (type 62) are never part of it, and without
// `separate` only the payloads of type-63 units are. VPS, SPS and PPS units
// go into `bank` instead. With a slice, its picture parameter set must
// resolve in the bank: `chain` receives the VPS, SPS and PPS, chainFound is
// set, and an IRAP access unit gets the chain in front. False (the access
// unit unusable) for a slice too short to name its PPS, two slices naming
// different PPS ids, a PPS id that does not resolve, or a parameter set the
// bank refuses.
bool buildDoviElAccessUnit(const std::vector<DoviNal>& nals, DoviParameterBank& bank, DoviParameterBank::Chain& chain,
                           std::vector<std::uint8_t>& bytes, bool& chainFound, bool& irap, bool separate);

// Loads the base stream's "qx.dovi.el_config.v1" (lower-case hexadecimal of
// an HEVC configuration record) into `bank`, which changes only when the
// whole record is accepted.
void loadDoviElConfig(const AVCodecParameters* parameters, DoviParameterBank& bank);

// A packet's new-extradata side data (an HEVC configuration record) replaces
// `bank`, emptied when the record does not parse; false then. Without such
// side data: true, bank unchanged.
bool loadDoviElExtradata(const AVPacket* packet, DoviParameterBank& bank);

}  // namespace qx

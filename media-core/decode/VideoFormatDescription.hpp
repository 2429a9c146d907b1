// Video format descriptions for the hardware-path decoder, made from
// libavformat's codec parameters: the codec type, the configuration atoms
// ('avcC', 'hvcC', 'av1C', 'esds', 'vpcC') and the colour tags, plus the
// fall-back builders from parameter sets found in a configuration record, in
// Annex B extradata or in a packet.
//
// Every builder returns null on malformed input and never reads past the end
// of its input. Nothing here keeps state; all of it runs on the caller's
// thread.
#pragma once

#include "decode/VideoParameterSets.hpp"

#include "platform/FormatDescription.hpp"

#include <cstdint>
#include <optional>
#include <vector>

struct AVCodecParameters;

namespace qx::vtformat {

using platform::CMVideoCodecType;
using platform::FormatDescriptionRef;
using Bytes = vps::Bytes;

// The codec type for a stream, or nothing for codecs the session cannot take.
// ProRes picks its flavour from the parameters' profile.
std::optional<CMVideoCodecType> codecTypeForParameters(const AVCodecParameters* par);

// The extension atoms the parameters give for codecType (empty map: none).
platform::ExtensionAtoms extensionAtomsForParameters(CMVideoCodecType codecType, const AVCodecParameters* par);

// From an 'avcC' record: its SPS and PPS with its length size.
FormatDescriptionRef fromAvcC(Bytes avcC);
// From an 'hvcC' record: its VPS, SPS and PPS (other arrays are skipped).
FormatDescriptionRef fromHvcCParameterSets(Bytes hvcC);
// From Annex B parameter sets (extradata with start codes); the description
// announces four-byte lengths, the form the decoder converts packets to.
FormatDescriptionRef fromAnnexB(CMVideoCodecType codecType, Bytes extradata);
// From the VPS, SPS and PPS units of one length-prefixed HEVC packet
// (lengthSize 1..4, anything else is taken as 4).
FormatDescriptionRef fromHEVCPacket(Bytes packet, int lengthSize);

// Largest MPEG-4 part 2 configuration wrapped into an 'esds' atom.
inline constexpr std::size_t kMaxEsdsExtradataBytes = std::size_t{16} << 20;
// The 'esds' atom carrying the extradata as DecoderSpecificInfo; nothing for
// empty or oversized extradata.
std::optional<std::vector<std::uint8_t>> makeESDS(Bytes extradata);
// The 12-byte 'vpcC' atom of a VP9 stream (made also without extradata).
std::vector<std::uint8_t> makeVPCC(const AVCodecParameters* par);

// The colour tags of the parameters as description extensions: primaries,
// transfer function, matrix and full range, each only when known. Empty when
// none applies.
platform::FormatExtensions colorExtensionsForParameters(const AVCodecParameters* par);
// A copy of desc carrying the colour tags (its other extensions kept), or
// null when there is nothing to add or the copy cannot be made; *status
// receives the creation status when a copy was attempted.
FormatDescriptionRef withColorExtensions(const FormatDescriptionRef& desc, const AVCodecParameters* par,
                                         platform::OSStatus* status = nullptr);

}  // namespace qx::vtformat

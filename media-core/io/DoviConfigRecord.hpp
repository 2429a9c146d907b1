// A stream's Dolby Vision configuration record (the coded side data of its
// codec parameters) and whether the player plays that configuration: which
// combinations of codec, profile, base-layer compatibility, layers and
// metadata compression the decoders and the renderer handle. The demuxer's
// layer matching, the decoders and the open's refusal all ask here. Pure
// decisions over the parameters; any thread.
#pragma once

#include <cstddef>

struct AVCodecParameters;
struct AVDOVIDecoderConfigurationRecord;

namespace qx {

// Bytes a configuration record needs to be usable (every field up to the
// metadata compression).
inline constexpr std::size_t kDoviConfigRecordBytes = 9;

// The configuration record of the parameters, or null without parameters,
// without the side data or when it is shorter than kDoviConfigRecordBytes.
const AVDOVIDecoderConfigurationRecord* doviConfigRecord(const AVCodecParameters* par);

// Whether the parameters' configuration is one the player plays. False
// without a usable record, and for every codec but H.264, HEVC and AV1.
bool doviConfigSupported(const AVCodecParameters* par);

// Whether the record describes an enhancement-layer-only stream of a
// dual-layer profile (2, 3, 4, 6 or 7 with no base layer).
bool doviEnhancementOnly(const AVDOVIDecoderConfigurationRecord* record);

}  // namespace qx

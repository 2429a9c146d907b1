// A stream's Dolby Vision configuration record (the coded side data of its
// codec parameters) and whether the player plays that configuration: which
// combinations of codec, profile, base-layer compatibility, layers and
// metadata compression the decoders and the renderer handle. The demuxer's
// layer matching, the decoders and the open's refusal all ask here. Pure
// decisions over the parameters; any thread.
#pragma once

extern "C" {
#include <libavutil/dovi_meta.h>
}

#include <cstddef>
#include <optional>

struct AVCodecParameters;

namespace qx {

// Bytes a configuration record needs to be usable (every field up to the
// metadata compression).
inline constexpr std::size_t kDoviConfigRecordBytes = 9;

// The configuration record of the parameters, or nothing without parameters,
// without the side data or when it is shorter than kDoviConfigRecordBytes.
// Read into a zeroed copy from the bytes stored, so a record of nine bytes
// reads alike whatever size this build's record type has grown to.
std::optional<AVDOVIDecoderConfigurationRecord> doviConfigRecord(const AVCodecParameters* par);

// Adds the record as the parameters' configuration, stored at this build's
// full record size so any reader of the side data stays within it. False
// when memory runs out.
bool addDoviConfigRecord(AVCodecParameters* par, const AVDOVIDecoderConfigurationRecord& record);

// Whether the parameters' configuration is one the player plays. False
// without a usable record, and for every codec but H.264, HEVC and AV1.
bool doviConfigSupported(const AVCodecParameters* par);

// Whether the record describes an enhancement-layer-only stream of a
// dual-layer profile (2, 3, 4, 6 or 7 with no base layer).
bool doviEnhancementOnly(const std::optional<AVDOVIDecoderConfigurationRecord>& record);

}  // namespace qx

// Which stream is the base layer of a Dolby Vision enhancement-layer stream:
// the stream whose id the enhancement stream names in "qx.dovi.base_id",
// when exactly one compatible HEVC stream carries that id and, in a
// container with programs, both streams share one. Pure; any thread.
#pragma once

struct AVFormatContext;

namespace qx {

// Metadata key naming, on an enhancement-layer stream, its base layer's
// stream id (MP4 track id, MPEG-TS PID) as decimal text.
inline constexpr const char* kDoviBaseIdKey = "qx.dovi.base_id";

// The stream index of the base layer of the stream at `enhancementIndex`, or
// -1 when it is no usable enhancement-layer stream, names no base or an
// ambiguous one, or the pair shares no program.
int findDoviBaseLayerStream(const AVFormatContext* ctx, unsigned enhancementIndex);

}  // namespace qx

// The stream table's rules as pure functions over a libavformat context: the
// description of one stream, the choice of the video, audio and text-subtitle
// streams, the timeline origin, the alternate video candidates, the codec
// signature and the MPEG-TS PCR identities. The demuxer applies them to its own
// context; tests apply them to contexts built in memory.
//
// Threads: none of their own; the caller owns the context for the call.
#pragma once

#include "demux/StreamInfo.hpp"

#include <cstdint>
#include <set>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace qx {

// Start value (and the value for no streams) of the codec signature and the
// PCR program hash; the multiplier of each step.
inline constexpr std::uint64_t kStreamHashBasis = 0x14650FB0739D0383ULL;
inline constexpr std::uint64_t kStreamHashPrime = 0x100000001B3ULL;

// TEXT, SSA, MOV_TEXT, SUBRIP, WEBVTT, ASS: the only subtitles the demuxer selects.
bool isTextSubtitleCodec(int codecId);

// Microseconds: the context's start time when known, else the smallest stream
// start, else 0.
std::int64_t timelineOriginOf(const AVFormatContext* ctx);

// The record of one stream; rawAv1Format: the input is the raw "av1" or "obu"
// demuxer, whose frame rate lives in the codec parameters.
StreamInfo describeStream(const AVStream* stream, std::int64_t timelineOriginUs, bool rawAv1Format);

struct StreamChoice {
    int video = -1;
    int audio = -1;
    int subtitle = -1;
};
// Video: not an attached picture, not dependent, not excluded; audio: any; each
// the first default decodable one, else the first decodable, else the first
// default, else the first. Subtitle: text codecs only, the first default, else the first.
StreamChoice chooseStreams(const AVFormatContext* ctx, const std::set<int>& excludedVideo);

// Video streams the core may switch to, in index order.
std::vector<int> alternateVideoCandidates(const AVFormatContext* ctx, const std::set<int>& excludedVideo);

// Hash of every stream's (codec type, codec id), in order.
std::uint64_t codecSignature(const AVFormatContext* ctx);

// Hash of the program set (count, then per slot id, PCR PID, PMT PID, PMT
// version, stream count and stream indices).
std::uint64_t tsProgramHash(const AVFormatContext* ctx);
// One identity per stream index, the first program listing a stream wins.
std::vector<TsPcrIdentity> tsPcrIdentitiesOf(const AVFormatContext* ctx);

}  // namespace qx

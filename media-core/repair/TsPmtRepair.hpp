// The PMT stream type repair ("ts-pmt"): a transport stream whose PMT calls
// H.264 video HEVC or the reverse, or names a video PID that carries nothing
// while another PID carries the video, opens without a picture. The planner
// reads what the first video PES of each PID really is, by the syntax of its
// NAL unit headers, and when exactly one PID describes itself unambiguously
// as H.264 or HEVC, rewrites the PMT's video entry in every copy of the PMT
// in the file and recomputes each copy's CRC-32: two small patches per copy.
//
// Pure functions of the reader; any thread. The planner reads the whole file
// once (at most kTsPmtMaxFileBytes, less on a remote volume), 1024 packets at
// a time; it gathers payload only in the first 8 MiB, at most about 32 KiB of
// the first video PES of each PID.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Files larger than this are not examined: 1 GiB, and on a remote volume the
// whole-file limit of the other checks that walk a whole file, 64 MiB.
inline constexpr std::int64_t kTsPmtMaxFileBytes = 1LL << 30;
inline constexpr std::int64_t kTsPmtMaxFileBytesRemote = 64LL << 20;
// Payload is gathered only from packets whose sync byte lies below this.
inline constexpr std::int64_t kTsPmtPayloadWindow = 8LL << 20;
// A PID's first video PES is collected up to this many bytes, and up to this
// many payload packets.
inline constexpr std::size_t kTsPmtMaxPesPayload = 32767;
inline constexpr std::uint32_t kTsPmtMaxPesPackets = 4095;
// A PES decides something with at least this many bytes and start codes;
// at most kTsPmtMaxStartCodes NAL headers are looked at.
inline constexpr std::size_t kTsPmtMinPesPayload = 64;
inline constexpr int kTsPmtMinStartCodes = 3;
inline constexpr int kTsPmtMaxStartCodes = 12;
// PMT copies one repair rewrites (two patches each); a file with more is left
// alone rather than repaired in part.
inline constexpr std::size_t kTsPmtMaxCopies = 1 << 18;

// What the NAL unit headers of one PES payload say it is.
enum class TsPesCodec { unknown, h264, hevc };
TsPesCodec tsClassifyVideoPes(const std::uint8_t* payload, std::size_t length);

// A plan that rewrites the video entry of every PMT copy ("ts-pmt"), or the
// empty plan: a file above maxFileBytes, no packet geometry, an abort, not
// exactly one program and one video entry, PMT copies that differ, no or more
// than one self-describing PID, or nothing to change.
RecoveryPlan planTsPmtStreamType(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort,
                                 std::int64_t maxFileBytes = kTsPmtMaxFileBytes);

// The demuxer's check, when the selected video stream of a transport stream
// opened without a width: plans over the file as stored and reopens the
// candidate (kept only when the video then has a width); true when kept.
bool tryTsPmtReopen(qx::RecoveryHost& host, bool analyzed);

}  // namespace qxresil

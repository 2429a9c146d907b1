// The RealMedia stream-map repair ("rm-stream-map"): each Media Properties
// chunk ("MDPR") declares a stream number that the data packets of "DATA"
// must carry. When the header's numbers contradict the packets' (two MDPR
// chunks with one number, or a declared stream without packets beside a
// steady undeclared one), the demultiplexer opens streams that never receive
// a packet. The planner classifies the packet streams by their payload syntax
// (RealVideo slice headers, or audio frames of constant length or with the
// byte-swapped AC-3 sync word), pairs them one to one with the declared video
// and audio streams by MIME type, and rewrites the MDPR stream numbers.
//
// All RealMedia integers are big-endian. Pure function of its reader; any
// thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>
#include <string>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Top-level chunks walked, bytes of each MDPR read, MDPR chunks accepted.
inline constexpr int kRmMaxChunks = 64;
inline constexpr std::int64_t kRmMdprReadBytes = 4096;
inline constexpr int kRmMaxStreams = 8;
// Packets walked, the stretch of DATA they may span, payload bytes looked at.
inline constexpr int kRmMaxPackets = 512;
inline constexpr std::int64_t kRmPacketSpan = (std::int64_t{4} << 20) + 18;
inline constexpr int kRmPayloadBytes = 64;

struct RmStreamRecord {
    std::int64_t position = 0;  // the MDPR chunk's header
    std::uint32_t size = 0;
    std::int32_t streamNumber = 0;
    std::string mimeType;
    std::string codecTag;  // the first of the known codec tags in the type-specific data, empty when none
};

struct RmPacketStats {
    std::int64_t packets = 0;
    std::int64_t partialFrames = 0;  // packets that are not whole frames
    bool realVideoSyntax = true;     // every payload passed checkRealVideoPayloadSyntax
    bool swappedAc3Sync = true;      // every payload starts 0x77 0x0B
    bool constantLength = true;      // every payload has the first one's length
    std::int64_t firstLength = -1;
};

// Whether a payload's first n bytes (n <= 64) of its full length a read as a
// RealVideo slice header whose frame length and offset fit the payload;
// notWholeFrame is set for every packet type but a whole frame.
bool checkRealVideoPayloadSyntax(const std::uint8_t* bytes, int n, std::int64_t a, bool& notWholeFrame);

RecoveryPlan planRmStreamMap(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort = {});

// The demuxer's check at open: plans over the file as stored and reopens in
// place with the plan; true when the reopened input was kept.
bool tryRmStreamMapReopen(qx::RecoveryHost& host);

}  // namespace qxresil

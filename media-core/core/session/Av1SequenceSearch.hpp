// The open's search ahead for an intact AV1 sequence header. When the first
// video packet's sequence header is not intact (the stream's configuration
// would set a decoder up from corrupt bytes), the file is read ahead in a
// private context for a later key frame whose sequence header has the same
// length and is intact; the decode thread then puts that copy in place of
// the damaged ones, packet by packet (PacketRepair.hpp).
//
// Read only: nothing in the file changes. The private context reads at most
// 96 video packets and 4096 packets in all, for at most 1.5 s, and ends as
// soon as the cancel test answers true (the open was overtaken or stopped).
//
// Threads: the open queue, before any decoder exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVPacket;

namespace qx {

struct Av1SequenceSearch {
    bool searched = false;               // the first packet's header was damaged
    std::vector<std::uint8_t> candidate; // the intact copy found (empty: none)
    std::int32_t width = 0, height = 0;  // its maximum frame size
    int videoPackets = 0;                // video packets read
    double elapsedMs = 0;
};

inline constexpr int kAv1SearchVideoPackets = 96;
inline constexpr int kAv1SearchPackets = 4096;
inline constexpr std::int64_t kAv1SearchBudgetUs = 1'500'000;

// first: the stream's first video packet; streamIndex: the video stream's
// index in the file (a private open of the same file numbers its streams alike).
Av1SequenceSearch searchAv1SequenceHeader(const std::string& path, int streamIndex, const AVPacket& first,
                                          std::function<bool()> cancel);

}  // namespace qx

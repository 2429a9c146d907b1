// The per-session sizes of the player core's queues, computed at the session
// start from the stream facts: the frame queue's wish and floor (in frames,
// claimed against the process-wide budget), the video packet queue (about
// 32 MiB of compressed video, 128 MiB on a remote volume) and the audio packet
// queue (eight seconds of packets). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

struct FrameQueueSizing {
    std::int64_t bytesPerFrame = 3;  // width × height × 3, each side at least 1
    int wanted = 2;                  // 2 … 8
    int minimum = 2;                 // 2 … 8
};
FrameQueueSizing frameQueueSizing(int width, int height, double fps);

// hasVideo false: the audio-only size. fps ≤ 0 counts as 30; bitRate in bit/s,
// fileSizeBytes and durationSeconds ≤ 0 when unknown.
std::size_t videoPacketCapacity(bool hasVideo, bool remoteVolume, double fps, std::int64_t bitRate,
                                std::int64_t fileSizeBytes, double durationSeconds);

// packetDurationUs ≤ 0 when unknown; codecName is libavcodec's short name.
std::size_t audioPacketCapacity(std::int64_t packetDurationUs, const std::string& codecName);

// Where a session starts when a resume position was folded into the open:
// active when the start lies past the first half second and more than a second
// before the end. Otherwise the audio starts at the video stream's start.
struct FoldedStart {
    bool folded = false;
    double activeStartSeconds = 0;
    std::int64_t audioNextPtsUs = 0;     // also the coverage start of the open
    std::int64_t displayTargetUs = -1;   // also the catch-up and audio trim target
};
FoldedStart foldedStart(double startSeconds, double durationSeconds, std::int64_t frameIntervalUs,
                        std::int64_t videoStartUs);

}  // namespace qx

// Plays an open demuxer through as the player core would: every packet read
// through the demuxer's read path (so its read-time repairs run), packets a
// replay marks discardable set aside, and the selected video and audio streams
// decoded by FFmpeg, so a test can tell a file that plays from one that only
// opens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {
class Demuxer;
}

namespace qxtest {

struct PlayResult {
    int result = 1;               // the last readPacket result (0 = clean end)
    std::int64_t packets = 0;     // delivered and not discardable
    std::int64_t discarded = 0;   // delivered again after a replay
    std::int64_t videoFrames = 0;  // pictures decoded from the video packets
    std::int64_t decodeErrors = 0;
    std::int64_t damagedFrames = 0;  // pictures the decoder marked as concealed or corrupt
    std::int64_t audioFrames = 0;    // frames of samples decoded from the audio packets
    std::int64_t audioDecodeErrors = 0;
    std::vector<std::int64_t> framePts;  // presentation times of the pictures, in output order
    std::vector<std::string> events;  // recovery events queued while reading
    std::int64_t endUs = -1;          // the latest time a kept packet carried
};

// Reads at most `limit` packets; read errors are skipped as the core does (at most 64).
PlayResult playThrough(qx::Demuxer& demuxer, int limit = 100000);

}  // namespace qxtest

// Exports for the application's recent-file warmer: keep the volumes of
// recently played files awake, and pre-read the start of a file so that
// opening it later is fast. Both may run on any thread, concurrently with
// playback; they share only the process-wide table of the last touch per
// volume with the players' keep-alive workers.
#pragma once

#include <cstdint>

extern "C" {

// Touches the network volume holding path with one 4 KiB read, at most once
// per 80 % of intervalMs per volume. 1 touched, 0 throttled, -1 null path,
// intervalMs <= 0 or not a network volume, -2 any failure. deviceOut (may be
// null) receives the file's device number whenever the file could be opened
// and is a non-empty regular file.
std::int32_t QXVolumeHeartbeatBeat(const char* path, std::int32_t intervalMs, std::int32_t* deviceOut);

// Reads the packets of a Matroska/WebM or MP4/QuickTime file from
// startSeconds (a seek only above 0.5 s) for spanSeconds of its first video
// stream, at most 64 MiB of packets and 96 MiB of reads, giving way whenever
// yield (may be null) returns non-zero. The packet bytes read; -1 null path
// or the file cannot be opened; -3 another container.
std::int64_t QXSpeculativeOpenWarm(const char* path, int (*yield)(void* context), void* context, double startSeconds,
                                   double spanSeconds);
}

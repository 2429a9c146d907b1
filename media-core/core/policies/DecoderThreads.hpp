// How many threads decode a playing stream on the hardware path's stand-in
// (libavcodec frame threads). Every frame thread keeps a full-size picture of
// its own in flight, and the decoder's pool keeps them all, so threads past
// what the stream's pixel rate needs cost memory (about 70 MiB each for 4K
// 10-bit HEVC) and buy nothing. Pure; any thread.
#pragma once

namespace qx {

// width, height: the coded picture; fps: the stream's rate (≤ 0 or not
// finite: 30); cores: the processors (0 when unknown counts as 1). At least
// two threads, so one picture's decode overlaps the next; at most the cores
// (but two) and 16.
int decoderThreadCount(int width, int height, double fps, unsigned cores);

}  // namespace qx

// A private libavformat context over one file, read through libavformat's
// own file protocol rather than the engine's file I/O (the shadow context of
// the scrub prefetch, the speculative open warm-up). It reads exactly that
// file: every nested open a demuxer asks for is refused.
//
// Threads: a context belongs to the thread that opened it.
#pragma once

#include <string>

struct AVFormatContext;
struct AVDictionary;

namespace qx {

// Opens path into *ctx with the interrupt callback; 0 or a negative FFmpeg
// error (then *ctx is null). options may be null.
int openPrivateInput(AVFormatContext** ctx, const std::string& path, int (*interrupt)(void*), void* opaque,
                     AVDictionary** options);
// Closes the context and its file; nothing for null.
void closePrivateInput(AVFormatContext** ctx);

}  // namespace qx

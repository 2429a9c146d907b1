// A private libavformat context over one file, read through a descriptor of
// its own rather than the engine's file I/O (the shadow context of the scrub
// prefetch, the speculative open warm-up, the trial decodes of the container
// repairs). It reads exactly that file: every nested open a demuxer asks for
// is refused, and the path is opened once, without blocking, and kept only
// when that descriptor is a regular file (a FIFO or a device would block the
// opening thread, and a path checked before it is opened can be swapped in
// between).
//
// Threads: a context belongs to the thread that opened it.
#pragma once

#include "io/PatchOverlay.hpp"

#include <string>

struct AVFormatContext;
struct AVDictionary;
struct AVIOContext;

namespace qx {

// The io_open of every libavformat context the engine makes: demuxers may ask
// to open further files (references, playlists, segments), and the engine
// reads exactly the file it was given, so every nested open is refused (EPERM).
int refuseNestedOpen(AVFormatContext* ctx, AVIOContext** pb, const char* url, int flags, AVDictionary** options);

// Opens path into *ctx with the interrupt callback, which libavformat asks
// from the first read of the open on; 0 or a negative FFmpeg error (then *ctx
// is null; AVERROR(EINVAL) for a path that is not a regular file). options
// may be null. With patches, every read shows the file with those repair
// patches laid over it (and as long as the furthest of them reaches), as the
// player's own reads show a repaired file.
int openPrivateInput(AVFormatContext** ctx, const std::string& path, int (*interrupt)(void*), void* opaque,
                     AVDictionary** options, qxresil::SharedPatchOverlay patches = nullptr);
// Closes the context and its file; nothing for null.
void closePrivateInput(AVFormatContext** ctx);

}  // namespace qx

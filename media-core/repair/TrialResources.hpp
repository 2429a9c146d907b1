// What a trial decode owns while it runs: its private input, its decoder and
// its frame, each released by its unique_ptr.
#pragma once

#include "io/PrivateInput.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qxtrial {

struct InputCloser {
    void operator()(AVFormatContext* ctx) const { qx::closePrivateInput(&ctx); }
};
struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace qxtrial

// What a trial decode owns while it runs: its private input, its decoder and
// its frame, each released by its unique_ptr; and the one way a trial opens
// its private input.
#pragma once

#include "io/PrivateInput.hpp"
#include "io/TrialTypes.hpp"

#include <memory>
#include <string>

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

using TrialInput = std::unique_ptr<AVFormatContext, InputCloser>;

// Opens `path` privately, its blocking I/O asking `interrupt` (which must
// outlive the input). Null when it does not open; *failure then holds the
// verdict to report: cancelled when the interrupt stopped it, else openFailed.
inline TrialInput openTrialInput(const std::string& path, const InterruptCtx& interrupt, Verdict& failure) {
    AVFormatContext* opened = nullptr;
    if (qx::openPrivateInput(&opened, path, &interruptCallback, const_cast<InterruptCtx*>(&interrupt), nullptr) < 0 ||
        !opened) {
        failure = interrupt.interrupted() ? Verdict::cancelled : Verdict::openFailed;
        return nullptr;
    }
    return TrialInput(opened);
}

}  // namespace qxtrial

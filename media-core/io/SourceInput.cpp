/*
 * Feeds libavformat from a read source view while enforcing a byte budget and cancellation. Reads,
 * seeks and the interrupt callback all pass through checkAlive, and they share one stored error
 * that, once set, ends all further work. openFormat ties these callbacks to a demuxer, and the
 * destructor releases what was opened.
 */
#include "io/SourceInput.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <limits>

namespace qxtrial {

SourceInput::SourceInput(qx::ReadSourceView view, InterruptCtx interrupt, std::int64_t byteLimit)
    : view_(std::move(view)), interrupt_(std::move(interrupt)), byteLimit_(byteLimit) {}

SourceInput::~SourceInput() {
    // The format context goes first because closing it may still touch its I/O context, which
    // custom I/O leaves for us to free.
    if (formatContext) avformat_close_input(&formatContext);
    if (ioContext) {
        // Freed through the context, since libavformat may have replaced the buffer it was given.
        av_freep(&ioContext->buffer);
        avio_context_free(&ioContext);
    }
}

bool SourceInput::checkAlive() {
    if (lastError_ < 0) return false;
    if (interrupt_.interrupted()) {
        lastError_ = AVERROR_EXIT;
        return false;
    }
    // A view without an alive callable counts as dead.
    if (view_.alive && view_.alive()) return true;
    lastError_ = AVERROR(ESTALE);
    return false;
}

int SourceInput::read(std::uint8_t* buffer, int length) {
    if (length < 0 || (!buffer && length > 0)) return fail(AVERROR(EINVAL));
    if (!checkAlive()) return lastError_;
    if (length == 0) return 0;
    // End of data is not stored as an error, so a later seek back can read again; it is also
    // tested before the budget.
    if (position_ >= view_.logicalSize) return AVERROR_EOF;
    if (bytesRead_ >= byteLimit_) return fail(AVERROR(ENOBUFS));
    // With 4096 bytes asked, 100 left in the view and 64 left in the budget, n is 64.
    const std::int64_t n = std::min({static_cast<std::int64_t>(length), byteLimit_ - bytesRead_,
                                     view_.logicalSize - position_});
    std::int64_t got = view_.read ? view_.read(position_, buffer, static_cast<std::uint64_t>(n)) : AVERROR(EIO);
    // Zero bytes before the logical end, or more than asked for, breaks the view's contract and
    // becomes an I/O error.
    if (got >= 0 && (got == 0 || got > n)) got = AVERROR(EIO);
    if (got < 0) return fail(static_cast<int>(got));
    bytesRead_ += got;
    position_ += got;
    // The view may have died during the read, so its bytes are withheld even though the counters
    // have moved.
    if (!checkAlive()) return lastError_;
    return static_cast<int>(got);
}

std::int64_t SourceInput::seek(std::int64_t offset, int whence) {
    if (!checkAlive()) return lastError_;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    auto add = [&](std::int64_t base) -> std::int64_t {
        // The overflow test must come before the addition. A target past the end is accepted, and
        // the next read then reports end of file.
        if ((offset > 0 && base > kMax - offset) || base + offset < 0) return fail(AVERROR(EINVAL));
        return position_ = base + offset;
    };
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return view_.logicalSize;
    case SEEK_SET:
        if (offset < 0) return fail(AVERROR(EINVAL));
        return position_ = offset;
    case SEEK_CUR:
        return add(position_);
    case SEEK_END:
        return add(view_.logicalSize);
    default:
        return fail(AVERROR(EINVAL));
    }
}

int SourceInput::avioRead(void* opaque, std::uint8_t* buffer, int length) {
    return static_cast<SourceInput*>(opaque)->read(buffer, length);
}

std::int64_t SourceInput::avioSeek(void* opaque, std::int64_t offset, int whence) {
    return static_cast<SourceInput*>(opaque)->seek(offset, whence);
}

int SourceInput::interruptCallback(void* opaque) { return static_cast<SourceInput*>(opaque)->checkAlive() ? 0 : 1; }

AVIOContext* SourceInput::makeIoContext(int bufferSize) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(bufferSize)));
    if (!buffer) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, this, &SourceInput::avioRead, nullptr,
                                         &SourceInput::avioSeek);
    // The context takes over the buffer only when its allocation succeeds.
    if (!io) av_free(buffer);
    return io;
}

int SourceInput::openFormat(const AVInputFormat* format, int bufferSize) {
    if (!format || formatContext || ioContext || bufferSize <= 0) return AVERROR(EINVAL);
    if (!checkAlive()) return lastError_;
    ioContext = makeIoContext(bufferSize);
    if (!ioContext) return AVERROR(ENOMEM);
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return AVERROR(ENOMEM);
    ctx->pb = ioContext;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->interrupt_callback.callback = &SourceInput::interruptCallback;
    ctx->interrupt_callback.opaque = this;
    const int r = avformat_open_input(&ctx, "", format, nullptr);  // frees ctx on failure
    // The stored error names the real cause, which the demuxer may have turned into a general one.
    // ioContext stays set after a failure, so a second openFormat on this object answers EINVAL.
    if (r < 0) return lastError_ < 0 ? lastError_ : r;
    formatContext = ctx;
    return 0;
}

}  // namespace qxtrial

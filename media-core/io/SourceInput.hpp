// qxtrial::SourceInput: a libavformat I/O source over a read source view, with
// a byte budget and an interrupt context, so that an open attempt or a private
// decoding context reads exactly what the view shows and stops when the view
// dies. After its first error every call answers that error.
//
// Ownership: its creator's; not copyable. It keeps a copy of the interrupt
// context, whose cancel flag (when given) must outlive the input. A private format context and its I/O
// context opened over it (formatContext, ioContext) are freed with it.
// Threads: one thread at a time (the one driving the format context).
#pragma once

#include "io/ReadSourceView.hpp"
#include "io/TrialTypes.hpp"

#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct AVInputFormat;

namespace qxtrial {

class SourceInput {
public:
    SourceInput(qx::ReadSourceView view, InterruptCtx interrupt, std::int64_t byteLimit);
    ~SourceInput();
    SourceInput(const SourceInput&) = delete;
    SourceInput& operator=(const SourceInput&) = delete;

    int read(std::uint8_t* buffer, int length);
    std::int64_t seek(std::int64_t offset, int whence);
    bool checkAlive();

    // Callbacks over a SourceInput given as opaque.
    static int avioRead(void* opaque, std::uint8_t* buffer, int length);
    static std::int64_t avioSeek(void* opaque, std::int64_t offset, int whence);
    static int interruptCallback(void* opaque);

    // An AVIO context reading through this input (bufferSize bytes); null on
    // allocation failure. The caller stores it in ioContext when it keeps it.
    AVIOContext* makeIoContext(int bufferSize);
    // Opens formatContext over this input (an I/O context of bufferSize
    // bytes, the interrupt callback that ends reading once the view dies or
    // the interrupt fires, the given demuxer, an empty URL): 0, or
    // AVERROR(ENOMEM), AVERROR(EINVAL) when already open or without a
    // format, the stored error of a dead view, or the open's own error.
    int openFormat(const AVInputFormat* format, int bufferSize);

    const qx::ReadSourceView& view() const { return view_; }
    std::int64_t byteLimit() const { return byteLimit_; }
    std::int64_t bytesRead() const { return bytesRead_; }
    std::int64_t position() const { return position_; }
    int lastError() const { return lastError_; }

    AVFormatContext* formatContext = nullptr;
    AVIOContext* ioContext = nullptr;

private:
    int fail(int error) {
        if (lastError_ == 0) lastError_ = error;
        return lastError_;
    }

    qx::ReadSourceView view_;
    InterruptCtx interrupt_;
    std::int64_t byteLimit_;
    std::int64_t bytesRead_ = 0;
    std::int64_t position_ = 0;
    int lastError_ = 0;
};

// The budgets of the two users: the in-place reopen and the core's private contexts.
inline constexpr std::int64_t kReopenByteLimit = 32LL << 20;
inline constexpr std::int64_t kPrivateContextByteLimit = 128LL << 20;
inline constexpr int kPrivateContextIoBuffer = 32 << 10;

}  // namespace qxtrial

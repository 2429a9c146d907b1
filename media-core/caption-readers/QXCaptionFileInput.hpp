// The private input of a caption reader: its own descriptor on the one file it
// was given, libavformat's I/O over it through our read and seek callbacks, and
// a format context that opens nothing else (nested opens are refused). Every
// callback asks the reader's pause gate first, so a paused caller holds the
// reading thread and an abort ends the I/O.
//
// Threads: everything runs on the reader's calling thread under the reader's
// call mutex, except bytesRead(), which any thread may read.
#pragma once

#include "caption-readers/QXCaptionPauseGate.hpp"

#include <atomic>
#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace qx {

class QXCaptionFileInput {
public:
    // Read chunk and I/O buffer: large on network volumes to keep round trips
    // few, moderate on local disks.
    static constexpr int kLocalGranule = 256 * 1024;
    static constexpr int kRemoteGranule = 1024 * 1024;

    explicit QXCaptionFileInput(QXCaptionPauseGate& gate) : gate_(gate) {}
    ~QXCaptionFileInput() { close(); }
    QXCaptionFileInput(const QXCaptionFileInput&) = delete;
    QXCaptionFileInput& operator=(const QXCaptionFileInput&) = delete;

    // Opens the path read-only (a regular file only: a FIFO or device would
    // block or never end) with sequential read-ahead. 0, AVERROR_EXIT when
    // interrupted, or the negative POSIX error.
    int openFile(const std::string& path);

    // Opens the format context over the file (the path only names it for
    // format probing). 0 or the negative error.
    int openFormat(const std::string& path);

    // Closes the format context, the I/O context and the descriptor.
    void close();

    AVFormatContext* context() const { return ctx_; }
    // The error the I/O context holds, when it is one (end of file is not).
    int pendingIoError() const;
    // libavformat keeps a read error for good; a reader that seeks afresh for
    // a new window forgets the old one so one bad read fails one window only.
    void clearIoError();

    bool remote() const { return remote_; }
    int granule() const { return remote_ ? kRemoteGranule : kLocalGranule; }
    std::int64_t fileSize() const { return fileSize_; }
    std::int64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

private:
    static int readPacket(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    static int interruptCallback(void* opaque);
    int read(std::uint8_t* buffer, int size);
    std::int64_t seekTo(std::int64_t offset, int whence);
    void freeIo();

    QXCaptionPauseGate& gate_;
    int fd_ = -1;
    std::int64_t fileSize_ = 0;
    std::int64_t ioPos_ = 0;  // where libavformat reads next
    std::int64_t fdPos_ = 0;  // where the descriptor stands
    bool remote_ = false;
    std::atomic<std::int64_t> bytesRead_{0};
    AVIOContext* io_ = nullptr;
    AVFormatContext* ctx_ = nullptr;
};

}  // namespace qx

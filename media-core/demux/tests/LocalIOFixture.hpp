// A local I/O over a scratch file of known bytes, with an AVIO context the way
// the demuxer builds one, for tests of the read path.
#pragma once

#include "demux/LocalFileIO.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace qxtest {

// The pattern repeats every 251 bytes, which divides no power of two, so a read that is off by a
// whole block shows up: byte 0 is 0, but byte 4096 is 28672 % 251 = 58.
inline std::uint8_t patternByte(std::int64_t i) { return static_cast<std::uint8_t>((i * 7) % 251); }

class LocalIOFixture {
public:
    LocalIOFixture(std::int64_t size, int avioBufferBytes, bool readerThread) {
        std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
        for (std::int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = patternByte(i);
        path_ = dir_.path() / "pattern.bin";
        brimlo::testing::writeFile(path_, bytes);
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        fstat(fd, &st);
        io_ = std::make_shared<qx::LocalFileIO>(fd, qx::LocalFileIO::Identity::of(st), abort_);
        // The slot capacity is set before the reader thread starts, so the thread never sees it
        // change.
        io_->setSlotCapacity(avioBufferBytes);
        if (readerThread) io_->startReaderThread();
        // libavformat may free or replace this buffer, so it has to come from av_malloc.
        auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(avioBufferBytes)));
        // The context gets a bare pointer to the I/O object, so io_ must outlive avio_.
        avio_ = avio_alloc_context(buffer, avioBufferBytes, 0, io_.get(), &qx::LocalFileIO::avioRead, nullptr,
                                   &qx::LocalFileIO::avioSeek);
    }
    ~LocalIOFixture() {
        // Frees the buffer through the context, because libavformat may have swapped the original
        // one, and avio_context_free leaves it alone. The I/O is detached last, when no context
        // can call into it any more.
        av_freep(&avio_->buffer);
        avio_context_free(&avio_);
        io_->detach();
    }
    LocalIOFixture(const LocalIOFixture&) = delete;
    LocalIOFixture& operator=(const LocalIOFixture&) = delete;

    qx::LocalFileIO& io() { return *io_; }
    std::shared_ptr<qx::LocalFileIO> shared() { return io_; }
    AVIOContext* avio() { return avio_; }
    std::atomic<bool>& abortFlag() { return *abort_; }
    const std::filesystem::path& path() const { return path_; }

private:
    // Declared first and so destroyed last, after the fixture has given up its share of the I/O
    // over the file inside.
    brimlo::testing::ScratchDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<qx::LocalFileIO> io_;
    AVIOContext* avio_ = nullptr;
};

}  // namespace qxtest

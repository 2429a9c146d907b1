// The private open: a regular file opens, anything else is refused at once
// (a FIFO without a writer would otherwise block the opening thread for
// good), and a path swapped for a FIFO while it is opened never blocks: the
// path is opened once, without blocking, and checked on that descriptor.
#include "io/PrivateInput.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace bt = brimlo::testing;

int neverInterrupt(void*) { return 0; }

int openAndClose(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    const int ret = qx::openPrivateInput(&ctx, path, neverInterrupt, nullptr, nullptr);
    if (ret >= 0) {
        EXPECT_NE(ctx, nullptr);
        qx::closePrivateInput(&ctx);
    } else {
        EXPECT_EQ(ctx, nullptr);
    }
    return ret;
}

TEST(PrivateInputTest, OnlyARegularFileOpens) {
    bt::ScratchDir dir;
    const std::filesystem::path media = dir.copyOf("h264_aac.mp4");
    const std::filesystem::path fifo = dir.path() / "fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        int ret;
    };
    const Case cases[] = {
        {"a regular file", media.string(), 0},
        {"a FIFO without a writer", fifo.string(), AVERROR(EINVAL)},
        {"a folder", dir.path().string(), AVERROR(EINVAL)},
        {"a missing file", (dir.path() / "missing.mp4").string(), AVERROR(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openAndClose(c.path), c.ret);
    }
}

// Another thread keeps renaming a FIFO and the file in turn over the path
// being opened. Every open returns (a blocked one would hang the test): the
// file or a refusal, never a wait for a writer.
TEST(PrivateInputTest, APathSwappedForAFifoNeverBlocksTheOpen) {
    bt::ScratchDir dir;
    const std::filesystem::path media = dir.copyOf("h264_aac.mp4");
    const std::filesystem::path fifo = dir.path() / "fifo";
    const std::filesystem::path target = dir.path() / "swapped.mp4";
    const std::filesystem::path staged = dir.path() / "staged";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::link(media.c_str(), target.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        bool toFifo = true;
        while (!stop.load()) {
            const std::filesystem::path& from = toFifo ? fifo : media;
            if (::link(from.c_str(), staged.c_str()) == 0) std::rename(staged.c_str(), target.c_str());
            toFifo = !toFifo;
        }
    });
    int opened = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        const int ret = openAndClose(target.string());
        if (ret == 0) {
            ++opened;
        } else {
            EXPECT_EQ(ret, AVERROR(EINVAL)) << i;
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(opened + refused, 300);
}

}  // namespace

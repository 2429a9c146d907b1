#include "io/PrivateInput.hpp"

#include "platform/Log.hpp"

#include <sys/stat.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace qx {

int refuseNestedOpen(AVFormatContext*, AVIOContext** pb, const char* url, int, AVDictionary**) {
    if (pb) *pb = nullptr;
    if (platform::log::debugEnabled()) platform::log::printf("[Demux] 拒绝嵌套打开: %s\n", url ? url : "?");
    return AVERROR(EPERM);
}

int openPrivateInput(AVFormatContext** ctx, const std::string& path, int (*interrupt)(void*), void* opaque,
                     AVDictionary** options) {
    *ctx = nullptr;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return AVERROR(errno);
    if (!S_ISREG(st.st_mode)) return AVERROR(EINVAL);
    AVIOInterruptCB cb{interrupt, opaque};
    AVIOContext* pb = nullptr;
    int ret = avio_open2(&pb, path.c_str(), AVIO_FLAG_READ, &cb, nullptr);
    if (ret < 0) return ret;
    AVFormatContext* c = avformat_alloc_context();
    if (!c) {
        avio_closep(&pb);
        return AVERROR(ENOMEM);
    }
    c->pb = pb;
    c->flags |= AVFMT_FLAG_CUSTOM_IO;
    c->interrupt_callback = cb;
    c->io_open = refuseNestedOpen;
    ret = avformat_open_input(&c, path.c_str(), nullptr, options);  // frees c on failure, never pb
    if (ret < 0) {
        avio_closep(&pb);
        return ret;
    }
    *ctx = c;
    return 0;
}

void closePrivateInput(AVFormatContext** ctx) {
    if (!ctx || !*ctx) return;
    AVIOContext* pb = (*ctx)->pb;
    avformat_close_input(ctx);
    avio_closep(&pb);
}

}  // namespace qx

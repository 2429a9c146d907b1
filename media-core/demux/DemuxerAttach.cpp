// Attaching the engine's own file I/O to the demuxer's format context.
#include "demux/Demuxer.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

bool Demuxer::attachLocalIO(const std::string& path, std::shared_ptr<LocalFileIO> previous) {
    if (!ctx_) return false;
    if (!source_.attach(
            path, previous, opened_.patches,
            [this](std::int64_t offset, const std::uint8_t* data, int length) { watchDelivery(offset, data, length); }))
        return false;
    ctx_->pb = source_.avio;
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

void Demuxer::detachLocalIO() { source_.detach(); }

std::shared_ptr<LocalFileIO> Demuxer::currentLocalIO() const { return source_.current(); }

std::int64_t Demuxer::fileSizeBytes() const { return source_.fileSizeBytes(); }

IoStats Demuxer::ioStats() const { return source_.ioStats(); }

void Demuxer::invalidateAvioBuffer() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::invalidateAvioBuffer");
    if (!ctx_ || !ctx_->pb) return;
    AVIOContext* pb = ctx_->pb;
    // avio_flush on a reading context empties the buffer but leaves the
    // position at the end of what was buffered: the bytes not yet consumed
    // would be skipped. Seek back to where the reader stood so they are read
    // again, now through the current overlay.
    const std::int64_t tell = avio_tell(pb);
    avio_flush(pb);
    pb->eof_reached = 0;
    if (tell >= 0) avio_seek(pb, tell, SEEK_SET);
}

}  // namespace qx

// What other threads read of the open input: the alternate video streams the
// core may switch to when a video decoder fails, the MPEG-TS PCR identities,
// and the identity of the opened file. Lists are immutable once published and
// handed out as shared references; the locks only exchange the reference.
#include "demux/Demuxer.hpp"

#include "demux/StreamTable.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <new>

namespace qx {

std::uint64_t Demuxer::streamCodecSig() const { return codecSignature(ctx_); }

void Demuxer::publishAltVideoCandidates() {
    std::shared_ptr<const std::vector<int>> list;
    if (ctx_) {
        try {
            list = std::make_shared<const std::vector<int>>(alternateVideoCandidates(ctx_, excludedVideoStreams_));
        } catch (const std::bad_alloc&) {
            list.reset();  // no list: the core finds no alternate
        }
    }
    altVideo_.publish(std::move(list), ctx_ ? static_cast<int>(ctx_->nb_streams) : 0, streamCodecSig());
}

void Demuxer::markAltVideoReopening() { altVideo_.markReopening(); }

int Demuxer::alternateVideoStream(int current) const { return altVideo_.alternate(current); }

std::shared_ptr<const std::vector<TsPcrIdentity>> Demuxer::tsPcrIdentities() const { return tsPcr_.identities(); }

bool Demuxer::openSourceIdentity(std::uint64_t& device, std::uint64_t& inode, std::int64_t& size,
                                 std::int64_t& mtimeNs) const {
    const std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io) return false;
    const LocalFileIO::Identity id = io->identity();
    device = static_cast<std::uint64_t>(id.device);
    inode = id.inode;
    size = id.size;
    mtimeNs = id.mtimeSec * 1000000000LL + id.mtimeNsec;
    return true;
}

}  // namespace qx

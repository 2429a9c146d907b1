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
    altPublishedStreamCount_ = ctx_ ? static_cast<int>(ctx_->nb_streams) : 0;
    altPublishedSig_ = streamCodecSig();
    platform::MutexLock lock(altVideoMutex_);
    altVideoList_ = std::move(list);
    altVideoReopening_ = false;
}

void Demuxer::markAltVideoReopening() {
    platform::MutexLock lock(altVideoMutex_);
    altVideoList_.reset();
    altVideoReopening_ = true;
}

int Demuxer::alternateVideoStream(int current) const {
    std::shared_ptr<const std::vector<int>> list;
    {
        platform::MutexLock lock(altVideoMutex_);
        if (altVideoReopening_) return -2;
        list = altVideoList_;
    }
    if (!list) return -1;
    for (int index : *list)
        if (index != current) return index;
    return -1;
}

bool Demuxer::publishTsPcrIdentities(bool force) {
    if (!isMpegTs_ || !ctx_) {
        tsPcrHash_ = kStreamHashBasis;
        platform::MutexLock lock(tsPcrMutex_);
        tsPcrList_.reset();
        return true;
    }
    const std::uint64_t hash = tsProgramHash(ctx_);
    if (!force && hash == tsPcrHash_) return false;
    tsPcrHash_ = hash;
    std::shared_ptr<const std::vector<TsPcrIdentity>> list;
    try {
        list = std::make_shared<const std::vector<TsPcrIdentity>>(tsPcrIdentitiesOf(ctx_));
    } catch (const std::bad_alloc&) {
        tsPcrHash_ = 0;
    }
    platform::MutexLock lock(tsPcrMutex_);
    tsPcrList_ = std::move(list);
    return true;
}

std::shared_ptr<const std::vector<TsPcrIdentity>> Demuxer::tsPcrIdentities() const {
    platform::MutexLock lock(tsPcrMutex_);
    return tsPcrList_;
}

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

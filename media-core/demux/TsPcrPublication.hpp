// qx::TsPcrPublication: the MPEG-TS family's PCR identities of the open
// input (which program clock each stream runs on), published for the player
// core's threads. The demux owner republishes when the program set changed
// (a hash of it, the owner's alone) or when asked to; the list is immutable
// once published and the lock only exchanges the reference.
//
// Threads: publish is the demux owner's; identities is safe from any thread.
#pragma once

#include "demux/StreamInfo.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <memory>
#include <vector>

struct AVFormatContext;

namespace qx {

class TsPcrPublication {
public:
    // Demux owner: publishes the identities of ctx (none unless it is an
    // MPEG-TS input) when the program set changed or with force; true when published.
    bool publish(const AVFormatContext* ctx, bool mpegTs, bool force) EXCLUDES(mutex_);
    // The list published last (null: none). Any thread.
    std::shared_ptr<const std::vector<TsPcrIdentity>> identities() const EXCLUDES(mutex_);

private:
    std::uint64_t hash_ = 0;  // the demux owner's
    mutable platform::Mutex mutex_;
    std::shared_ptr<const std::vector<TsPcrIdentity>> list_ GUARDED_BY(mutex_);
};

}  // namespace qx

// qx::AltVideoPublication: the alternate video streams of the open input the
// player core may switch to when a video decoder fails, published for the
// core's threads. The demux owner publishes the list with the stream count
// and codec signature it was made for (the owner's alone, compared on every
// read to see the stream set change), and withdraws it while a reopen swaps
// contexts; the list is immutable once published and the lock only
// exchanges the reference.
//
// Threads: publish, markReopening and the comparisons are the demux owner's;
// alternate is safe from any thread.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qx {

class AltVideoPublication {
public:
    // Demux owner: the candidates (null: none) of a stream set of
    // streamCount streams with the codec signature sig.
    void publish(std::shared_ptr<const std::vector<int>> list, int streamCount, std::uint64_t sig) EXCLUDES(mutex_) {
        publishedStreamCount_ = streamCount;
        publishedSig_ = sig;
        platform::MutexLock lock(mutex_);
        list_ = std::move(list);
        reopening_ = false;
    }
    // Demux owner: a reopen is swapping contexts; nothing is published until it ends.
    void markReopening() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        list_.reset();
        reopening_ = true;
    }
    // Demux owner: whether the stream count or the codec signature differs
    // from the published list's.
    bool countDiffers(int streamCount) const { return streamCount != publishedStreamCount_; }
    bool signatureDiffers(std::uint64_t sig) const { return sig != publishedSig_; }
    // The first published candidate other than current; -1 none, -2 ask again
    // later (a reopen is swapping contexts). Any thread.
    int alternate(int current) const EXCLUDES(mutex_) {
        std::shared_ptr<const std::vector<int>> list;
        {
            platform::MutexLock lock(mutex_);
            if (reopening_) return -2;
            list = list_;
        }
        if (!list) return -1;
        for (int index : *list)
            if (index != current) return index;
        return -1;
    }

private:
    int publishedStreamCount_ = 0;  // the demux owner's
    std::uint64_t publishedSig_ = 0;
    mutable platform::Mutex mutex_;
    std::shared_ptr<const std::vector<int>> list_ GUARDED_BY(mutex_);
    bool reopening_ GUARDED_BY(mutex_) = false;
};

}  // namespace qx

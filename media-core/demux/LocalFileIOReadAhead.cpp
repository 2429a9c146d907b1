// Sequential read-ahead of the local I/O: while libavformat parses one chunk,
// the reader thread already reads the next one into a spare slot.
#include "demux/LocalFileIO.hpp"

namespace qx {

int LocalFileIO::chooseReadAheadSlot(int current) const {
    int best = -1;
    for (int i = 0; i < 3; ++i) {
        if (i == current) continue;
        if (slots_[i].length == 0) return i;
        if (best < 0 || slots_[i].stamp < slots_[best].stamp) best = i;
    }
    return best;
}

void LocalFileIO::postReadAhead(int current, std::int64_t length) {
    // Local volumes only: network reads are enlarged instead.
    if (remoteVolume || !channel_->workerMode() || !channel_->readerReady() || aheadSlot_ >= 0 || length <= 0 ||
        length > slotCapacity_)
        return;
    const Slot& cur = slots_[current];
    const std::int64_t next = cur.offset + cur.length;
    if (next >= size()) return;
    for (const auto& s : slots_)
        if (s.length > 0 && next >= s.offset && next < s.offset + s.length) return;  // already in memory
    const int i = chooseReadAheadSlot(current);
    Slot& s = slots_[i];
    if (!s.buffer) s.buffer = IoBuffer::make(static_cast<size_t>(slotCapacity_));
    if (!s.buffer) return;
    s.length = 0;
    s.readAhead = false;
    const std::uint64_t ticket = channel_->post(next, s.buffer, length);
    if (ticket == 0) return;
    aheadSlot_ = i;
    aheadOffset_ = next;
    aheadLength_ = length;
    aheadTicket_ = ticket;
}

bool LocalFileIO::settleReadAhead() {
    if (aheadSlot_ < 0) return true;
    Slot& s = slots_[aheadSlot_];
    aheadSlot_ = -1;
    const ReadResult r = channel_->collect(aheadTicket_, !remoteVolume);
    if (r.abandoned) {
        s.buffer.reset();  // the reader thread may still write into it
        return false;
    }
    if (r.length <= 0) return true;  // lost, failed or at the end: read again on demand
    s.offset = aheadOffset_;
    s.length = static_cast<std::int32_t>(r.length);
    s.readAhead = true;
    ++slotClock_;
    s.stamp = slotClock_;
    lastFillEnd_ = aheadOffset_ + r.length;
    readCount_.fetch_add(1, std::memory_order_relaxed);
    byteCount_.fetch_add(static_cast<std::uint64_t>(r.length), std::memory_order_relaxed);
    return true;
}

}  // namespace qx

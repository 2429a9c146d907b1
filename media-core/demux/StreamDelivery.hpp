// qx::StreamDelivery: per stream of the open file, what the read path last
// delivered and the fence a replay raises from it, one record per stream.
//
// A mark is a packet's presentation time, byte position and decode time (µs,
// -1 where unknown). `last` follows every delivered packet; `fence` is a
// copy of it taken when a repair replays the source from an earlier point:
// the stream's packets up to its fence come again and are delivered
// discardable, and the fence falls once the stream is past it.
//
// Threads: the demux owner's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

struct StreamDeliveryMark {
    std::int64_t us = -1;     // presentation time
    std::int64_t pos = -1;    // byte position
    std::int64_t dtsUs = -1;  // decode time: pictures arrive in decode order

    // Whether the mark holds a time at all (a stream that delivered before).
    bool timed() const { return us >= 0 || dtsUs >= 0; }
};

struct StreamDeliveryRecord {
    StreamDeliveryMark last;
    StreamDeliveryMark fence;
};

class StreamDelivery {
public:
    // The record of a stream, made (empty) on its first packet.
    StreamDeliveryRecord& at(std::size_t stream) {
        if (records_.size() <= stream) records_.resize(stream + 1);
        return records_[stream];
    }
    // The record of a stream, or null when it delivered nothing yet.
    const StreamDeliveryRecord* find(std::size_t stream) const {
        return stream < records_.size() ? &records_[stream] : nullptr;
    }
    std::size_t size() const { return records_.size(); }
    std::vector<StreamDeliveryRecord>& records() { return records_; }
    const std::vector<StreamDeliveryRecord>& records() const { return records_; }

    // What every stream delivered last (kept across a reopen in place).
    std::vector<StreamDeliveryMark> lastMarks() const {
        std::vector<StreamDeliveryMark> marks;
        marks.reserve(records_.size());
        for (const StreamDeliveryRecord& r : records_) marks.push_back(r.last);
        return marks;
    }
    // A replay: each stream is fenced at the given marks (the streams not
    // named lose their fence).
    void fenceAt(const std::vector<StreamDeliveryMark>& marks) {
        if (records_.size() < marks.size()) records_.resize(marks.size());
        for (std::size_t i = 0; i < records_.size(); ++i)
            records_[i].fence = i < marks.size() ? marks[i] : StreamDeliveryMark{};
    }
    // A replay from what was delivered last.
    void fenceAtLast() {
        for (StreamDeliveryRecord& r : records_) r.fence = r.last;
    }
    // A repositioning: nothing delivered before it fences or marks a stream.
    void forgetDelivered() {
        for (StreamDeliveryRecord& r : records_) r = StreamDeliveryRecord{};
    }
    // A jump within the file: the byte positions delivered before it are no front.
    void forgetPositions() {
        for (StreamDeliveryRecord& r : records_) r.last.pos = -1;
    }
    void clear() { records_.clear(); }

private:
    std::vector<StreamDeliveryRecord> records_;
};

}  // namespace qx

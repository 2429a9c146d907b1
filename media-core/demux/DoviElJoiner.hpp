// The Dolby Vision dual-layer packet joiner: packets of a title whose base
// and enhancement layers are separate streams arrive in container order; the
// joiner holds them until each base packet can carry the enhancement packet
// of the same presentation time (its DoviElAttachment), and releases them in
// read order. Its owner serialises every call (the demuxer's demux thread,
// or a thumbnailer's worker over its own demuxing context): no lock.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <deque>
#include <memory>

struct AVFormatContext;
struct AVPacket;

namespace qx {

// Enhancement packets waiting for their base packet: at most this many ...
inline constexpr std::size_t kDoviMaxQueuedEnhancements = 128;
// ... and the joiner's queues hold at most this many bytes in all; a single
// enhancement packet costing more is refused.
inline constexpr std::uint64_t kDoviMaxQueuedBytes = 16777216;
// Packets the joined read looks ahead for one base packet's enhancement.
inline constexpr int kDoviMaxReadAhead = 128;

class DoviElJoiner {
public:
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct Entry {
        std::unique_ptr<AVPacket, PacketFree> packet;
        std::uint64_t cost = 0;
        std::int32_t lengthSize = 0;  // enhancement entries: the length size in force when queued
    };
    using Queue = std::deque<Entry>;

    // Queues one packet just read; true when taken (ownership passes in). A
    // refused enhancement packet (no pts, empty, over kDoviMaxQueuedBytes)
    // stays with the caller, who frees it.
    bool push(AVPacket* owned);
    // Attaches the first queued enhancement packet of equal time to the base
    // packet of `entry` (an entry of orderQueue).
    bool pair(Entry& entry);
    // Moves the front packet of `queue` (orderQueue or releasedQueue) into `out`.
    int take(Queue& queue, AVPacket* out);
    // Releases everything queued (pairing what still pairs) and switches to a
    // new enhancement configuration.
    void flush(int enhancementIndex, AVRational enhancementTimeBase, int lengthSize);
    // After a read: looks again for the enhancement stream when the watched
    // MPEG-TS program's map version or the stream count changed; true when
    // the configuration changed.
    bool refresh(const AVFormatContext* ctx);
    // Empties the three queues; the configuration stays.
    void clear();
    // Clears and switches joining off (a new stream table), advancing the generation.
    void reset();

    bool queuesEmpty() const { return orderQueue.empty() && releasedQueue.empty() && enhancementQueue.empty(); }

    Queue orderQueue;        // every packet read that is not an enhancement packet, in read order
    Queue releasedQueue;     // released by flush, delivered before anything else
    Queue enhancementQueue;  // enhancement packets waiting for their base packet
    std::uint64_t totalBytes = 0;
    std::int32_t baseIndex = -1;
    std::int32_t enhancementIndex = -1;
    std::int32_t enhancementLengthSize = 0;
    std::int32_t deferredError = 0;
    AVRational baseTimeBase{0, 1};
    AVRational enhancementTimeBase{0, 1};
    std::uint64_t generation = 0;
    std::int32_t searchBaseIndex = -1;
    std::int32_t programId = -1;
    std::int32_t pmtVersion = -1;
    std::int32_t enhancementStreamId = -1;
    std::int32_t streamCount = 0;

private:
    void dropFront(Queue& queue);
};

}  // namespace qx

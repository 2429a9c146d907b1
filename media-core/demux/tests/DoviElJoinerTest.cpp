// The Dolby Vision packet joiner: pairing base and enhancement packets of
// equal time, its queue limits, reconfiguration and the records it attaches.
#include "demux/DoviElJoiner.hpp"
#include "io/DoviBaseLayerMatch.hpp"
#include "io/DoviElAttachment.hpp"

#include "brimlo/testing/DoviRecords.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <memory>
#include <vector>

namespace {

// Packets carry these values in stream_index. The tests use 2 for a stream that is neither base
// nor enhancement.
constexpr int kBase = 0;
constexpr int kEnhancement = 1;
// The two streams count time in different units, so equal times have unequal pts values: 40 ms is
// 40 in kMs and 40 * 90 = 3600 in kTs90k.
constexpr AVRational kTs90k{1, 90000};
constexpr AVRational kMs{1, 1000};

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Returns a packet the caller owns until a push accepts it. The payload bytes are left unset,
// since only the size matters here, and opaque_ref stays null.
AVPacket* packet(int stream, std::int64_t pts, int size = 100) {
    AVPacket* p = av_packet_alloc();
    // av_new_packet resets the packet's fields to their defaults, so the stream index and pts have
    // to be set after it.
    av_new_packet(p, size);
    p->stream_index = stream;
    p->pts = pts;
    return p;
}

// Fills the joiner's fields directly instead of going through refresh. The length size 4 and
// generation 5 are what the tests later expect to find in the attached records.
qx::DoviElJoiner configured() {
    qx::DoviElJoiner j;
    j.baseIndex = kBase;
    j.baseTimeBase = kTs90k;
    j.enhancementIndex = kEnhancement;
    j.enhancementTimeBase = kMs;
    j.enhancementLengthSize = 4;
    j.generation = 5;
    return j;
}

// The result points into the buffer behind the packet's opaque_ref, so it may be used only while
// that packet holds it. It is null for a packet without a reference and for a buffer that is not
// one of the joiner's records.
const qx::DoviElAttachment* recordOf(const AVPacket* p) { return qx::doviElAttachmentOf(p->opaque_ref); }

// Takes the front of orderQueue after offering it to pair.
PacketPtr takePaired(qx::DoviElJoiner& j, bool& paired) {
    // The order matters: pair works on the queued entry in place, and take then removes that
    // entry. The queue must not be empty, because front() is called on it unchecked.
    paired = j.pair(j.orderQueue.front());
    PacketPtr out(av_packet_alloc());
    j.take(j.orderQueue, out.get());
    return out;
}

TEST(DoviElJoiner, PairsEqualTimesAcrossTimeBases) {
    qx::DoviElJoiner j = configured();
    // The enhancement packet goes in first, so it is already waiting when its base packet is
    // offered.
    ASSERT_TRUE(j.push(packet(kEnhancement, 1000, 40)));  // 1 s in 1/1000
    ASSERT_TRUE(j.push(packet(kBase, 90000)));            // 1 s in 1/90000
    ASSERT_TRUE(j.push(packet(2, 90000)));                // another stream: no record
    // Enhancement packets wait in a queue of their own. Packets of the other streams share
    // orderQueue, which keeps the order they were read in.
    EXPECT_EQ(j.enhancementQueue.size(), 1u);
    EXPECT_EQ(j.orderQueue.size(), 2u);
    bool paired = false;
    PacketPtr base = takePaired(j, paired);
    EXPECT_TRUE(paired);
    const qx::DoviElAttachment* r = recordOf(base.get());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->enhancement, nullptr);
    // The record keeps the enhancement packet's own pts, in its own time base, and not the base
    // packet's 90000.
    EXPECT_EQ(r->enhancement->pts, 1000);
    EXPECT_EQ(r->enhancement->size, 40);
    EXPECT_EQ(r->lengthSize, 4);
    EXPECT_EQ(r->generation, 5);
    PacketPtr other = takePaired(j, paired);
    EXPECT_FALSE(paired);
    // A packet of another stream gets no reference at all, while a base packet without a partner
    // still gets a record, only with a null enhancement.
    EXPECT_EQ(other->opaque_ref, nullptr);
    EXPECT_TRUE(j.queuesEmpty());
    EXPECT_EQ(j.totalBytes, 0u);
}

TEST(DoviElJoiner, WhatNeverPairs) {
    // Pushes in order (refused packets are freed), then offers every base packet to pair.
    const auto run = [](const char* name, std::vector<AVPacket*> pushed, std::size_t queuedEnhancements) {
        SCOPED_TRACE(name);
        qx::DoviElJoiner j = configured();
        for (AVPacket* p : pushed) {
            AVPacket* keep = p;
            // push takes ownership only when it returns true. Freeing an accepted packet here
            // would leave the queue with a dangling pointer.
            if (!j.push(p)) av_packet_free(&keep);
        }
        EXPECT_EQ(j.enhancementQueue.size(), queuedEnhancements);
        for (qx::DoviElJoiner::Entry& e : j.orderQueue) {
            if (e.packet->stream_index != kBase) continue;
            EXPECT_FALSE(j.pair(e));
            const qx::DoviElAttachment* r = recordOf(e.packet.get());
            // A failed ASSERT returns from this lambda only, so the remaining cases still run.
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->enhancement, nullptr);
        }
    };
    run("an enhancement packet without time is refused", {packet(kEnhancement, AV_NOPTS_VALUE), packet(kBase, 0)},
        0);
    run("an empty enhancement packet is refused", {packet(kEnhancement, 0, 0), packet(kBase, 0)}, 0);
    // The enhancement packet at time 0 stays queued, since a base packet without a time matches
    // nothing, not even 0.
    run("a base packet without time", {packet(kEnhancement, 0), packet(kBase, AV_NOPTS_VALUE)}, 1);
    // The base time is 3600 / 90 = 40 ms and the enhancement time 41 ms. One millisecond apart is
    // no match, as pairing does not look for the nearest time.
    run("another time", {packet(kEnhancement, 41), packet(kBase, 40 * 90)}, 1);
}

TEST(DoviElJoiner, ALateEnhancementPacketNeverPairs) {
    qx::DoviElJoiner j = configured();
    ASSERT_TRUE(j.push(packet(kBase, 0)));
    // Starts as true so that the check below shows that pair really answered false.
    bool paired = true;
    PacketPtr first = takePaired(j, paired);
    EXPECT_FALSE(paired);
    ASSERT_TRUE(j.push(packet(kEnhancement, 0)));  // its base packet is gone
    ASSERT_TRUE(j.push(packet(kBase, 40 * 90)));
    PacketPtr second = takePaired(j, paired);
    EXPECT_FALSE(paired);
    EXPECT_EQ(recordOf(second.get())->enhancement, nullptr);
    // Offering the base packet at 40 ms does not discard the older enhancement packet at 0.
    EXPECT_EQ(j.enhancementQueue.size(), 1u);  // waits for the limits or a flush
}

TEST(DoviElJoiner, QueueLimitsDropTheOldest) {
    qx::DoviElJoiner j = configured();
    // The pts run from 0 to 129. Dropping 0 and 1 leaves 2 to 129, which is 128 packets. A full
    // queue does not make push fail: it accepts the new packet and gives up the oldest.
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(j.push(packet(kEnhancement, i, 10)));
    ASSERT_EQ(j.enhancementQueue.size(), qx::kDoviMaxQueuedEnhancements);
    EXPECT_EQ(j.enhancementQueue.front().packet->pts, 2);

    qx::DoviElJoiner bytes = configured();
    // One packet of 9 MiB fits within the byte limit, two with 18 MiB together do not, so the
    // second push drops the first packet although the count limit is far away.
    const int nine = 9 * 1024 * 1024;
    ASSERT_TRUE(bytes.push(packet(kEnhancement, 1, nine)));
    ASSERT_TRUE(bytes.push(packet(kEnhancement, 2, nine)));
    ASSERT_EQ(bytes.enhancementQueue.size(), 1u);
    EXPECT_EQ(bytes.enhancementQueue.front().packet->pts, 2);
    EXPECT_LE(bytes.totalBytes, qx::kDoviMaxQueuedBytes);

    // A packet one byte over 16 MiB is turned away by itself and does not push out what is queued.
    // The unique_ptr keeps ownership, which is right only because the push is refused; an accepted
    // packet would have two owners.
    PacketPtr huge(packet(kEnhancement, 3, 16 * 1024 * 1024 + 1));
    EXPECT_FALSE(bytes.push(huge.get()));  // refused, left with the caller
    EXPECT_EQ(bytes.enhancementQueue.size(), 1u);
}

TEST(DoviElJoiner, ASharedRecordIsReplacedByAFreshOne) {
    qx::DoviElJoiner j = configured();
    ASSERT_TRUE(j.push(packet(kBase, 0)));
    // Here the enhancement packet arrives after its base packet. That still pairs, because both
    // are queued by the time pair is called.
    ASSERT_TRUE(j.push(packet(kEnhancement, 0, 30)));
    AVPacket* queued = j.orderQueue.front().packet.get();
    PacketPtr sharer(av_packet_clone(queued));  // the record buffer now has two owners
    // Kept only to compare addresses. pair may release this reference, so it must not be
    // dereferenced afterwards.
    const AVBufferRef* before = queued->opaque_ref;
    bool paired = false;
    PacketPtr base = takePaired(j, paired);
    EXPECT_TRUE(paired);
    ASSERT_NE(recordOf(base.get()), nullptr);
    // Two references to one buffer share the same data pointer, so differing pointers show that
    // the record itself is a new one and not just the reference to it.
    EXPECT_NE(base->opaque_ref->data, sharer->opaque_ref->data);
    EXPECT_NE(base->opaque_ref, before);
    ASSERT_NE(recordOf(base.get())->enhancement, nullptr);
    EXPECT_EQ(recordOf(base.get())->enhancement->size, 30);
    EXPECT_EQ(recordOf(base.get())->generation, 5);
    EXPECT_EQ(recordOf(sharer.get())->enhancement, nullptr);  // the other owner's record is untouched
    EXPECT_EQ(j.totalBytes, 0u);
}

TEST(DoviElJoiner, AForeignOpaqueRefStays) {
    qx::DoviElJoiner j = configured();
    AVPacket* p = packet(kBase, 0);
    // A buffer put there by some other user of the field. The joiner must neither overwrite it nor
    // read it as a record.
    p->opaque_ref = av_buffer_allocz(8);
    ASSERT_TRUE(j.push(p));
    EXPECT_EQ(recordOf(j.orderQueue.front().packet.get()), nullptr);
    ASSERT_TRUE(j.push(packet(kEnhancement, 0)));
    EXPECT_TRUE(j.pair(j.orderQueue.front()));  // found, but lost: the packet travels without a record
    EXPECT_EQ(recordOf(j.orderQueue.front().packet.get()), nullptr);
    // The matching enhancement packet is used up even though no record could carry it.
    EXPECT_TRUE(j.enhancementQueue.empty());
    // The base packet was paired but not taken, so clear still has it to drop from orderQueue.
    j.clear();
    EXPECT_EQ(j.totalBytes, 0u);
}

TEST(DoviElJoiner, FlushReleasesInOrderAndClearEmpties) {
    qx::DoviElJoiner j = configured();
    ASSERT_TRUE(j.push(packet(kBase, 0)));
    ASSERT_TRUE(j.push(packet(2, 0)));
    ASSERT_TRUE(j.push(packet(kBase, 40 * 90)));
    ASSERT_TRUE(j.push(packet(kEnhancement, 40)));
    ASSERT_TRUE(j.push(packet(kEnhancement, 999)));
    // The first argument becomes the new enhancementIndex, and -1 means there is none from here
    // on. Queued packets are still paired under the old settings: 3600 ticks and 40 ms are the
    // same time.
    j.flush(-1, AVRational{0, 1}, 0);
    EXPECT_EQ(j.generation, 6u);
    EXPECT_EQ(j.enhancementIndex, -1);
    EXPECT_TRUE(j.orderQueue.empty());
    EXPECT_TRUE(j.enhancementQueue.empty());
    // The two base packets and the one of stream 2 move over in read order. The enhancement packet
    // at 999 has no partner and is dropped.
    ASSERT_EQ(j.releasedQueue.size(), 3u);
    EXPECT_EQ(j.releasedQueue[0].packet->stream_index, kBase);
    EXPECT_EQ(j.releasedQueue[1].packet->stream_index, 2);
    ASSERT_NE(recordOf(j.releasedQueue[2].packet.get())->enhancement, nullptr);  // paired on the way out
    EXPECT_EQ(recordOf(j.releasedQueue[0].packet.get())->enhancement, nullptr);
    // Set by hand so that clear has an error to reset.
    j.deferredError = AVERROR_EOF;
    j.clear();
    EXPECT_TRUE(j.queuesEmpty());
    EXPECT_EQ(j.totalBytes, 0u);
    EXPECT_EQ(j.deferredError, 0);
    // clear empties the queues and the error but keeps the stream configuration.
    EXPECT_EQ(j.baseIndex, kBase);
}

// An MPEG-TS program whose map announces the enhancement stream only later.
TEST(DoviElJoiner, RefreshFindsAnEnhancementStreamAnnouncedLater) {
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(avformat_alloc_context(),
                                                                    avformat_free_context);
    AVStream* base = avformat_new_stream(ctx.get(), nullptr);
    base->id = 0x100;
    base->time_base = kTs90k;
    base->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    base->codecpar->codec_id = AV_CODEC_ID_HEVC;
    brimlo::testing::setDoviRecord(base->codecpar, {});
    AVProgram* program = av_new_program(ctx.get(), 1);
    av_program_add_stream_index(ctx.get(), 1, 0);
    program->pmt_version = 0;

    // These fields repeat the context's present state, one stream and map version 0, so the first
    // refresh has no difference to act on.
    qx::DoviElJoiner j;
    j.baseIndex = j.searchBaseIndex = 0;
    j.baseTimeBase = kTs90k;
    j.programId = 1;
    j.pmtVersion = 0;
    j.streamCount = 1;
    EXPECT_FALSE(j.refresh(ctx.get()));  // nothing changed
    // These are queued while no enhancement stream is known, 3600 ticks or 40 ms apart, so that
    // the later switch has packets to release.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(j.push(packet(kBase, i * 3600)));

    AVStream* el = avformat_new_stream(ctx.get(), nullptr);
    el->id = 0x101;
    el->time_base = kTs90k;
    el->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    el->codecpar->codec_id = AV_CODEC_ID_HEVC;
    brimlo::testing::setDoviRecord(el->codecpar, {AV_CODEC_ID_HEVC, 7, 6, true, true, 0, false});
    // The value is the base stream's id in decimal: 0x100 is 256.
    av_dict_set(&el->metadata, qx::kDoviBaseIdKey, "256", 0);
    EXPECT_FALSE(j.refresh(ctx.get()));  // a new stream outside the program: none found
    EXPECT_EQ(j.enhancementIndex, -1);
    av_program_add_stream_index(ctx.get(), 1, 1);
    // The stream count is the same as at the last refresh. What differs now is the program's list
    // of streams and its map version.
    program->pmt_version = 1;
    // Read just before the call because this joiner's generation was never set here; only the step
    // by one matters.
    const std::uint64_t generation = j.generation;
    EXPECT_TRUE(j.refresh(ctx.get()));
    EXPECT_EQ(j.enhancementIndex, 1);
    EXPECT_EQ(j.enhancementStreamId, 0x101);
    EXPECT_EQ(j.generation, generation + 1);
    ASSERT_EQ(j.releasedQueue.size(), 3u);  // released in read order
    for (int i = 0; i < 3; ++i) EXPECT_EQ(j.releasedQueue[i].packet->pts, i * 3600);

    // Pairing starts with the next packets.
    ASSERT_TRUE(j.push(packet(kBase, 3 * 3600)));
    ASSERT_TRUE(j.push(packet(kEnhancement, 3 * 3600)));
    EXPECT_TRUE(j.pair(j.orderQueue.front()));

    // A map that drops the stream again switches the enhancement layer off.
    program->pmt_version = 2;
    // Stream indexes were added in the order 0, 1, so shortening the count to 1 leaves only the
    // base stream in the program. The stream itself stays in the context.
    program->nb_stream_indexes = 1;
    EXPECT_TRUE(j.refresh(ctx.get()));
    EXPECT_EQ(j.enhancementIndex, -1);
    EXPECT_EQ(j.enhancementStreamId, -1);
}

}  // namespace

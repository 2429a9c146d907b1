/*
 * Follows an ASF file's data packets as its bytes are delivered, in pieces of any size, and judges
 * each whole packet once. Arming takes the packet grid from the file's geometry, and a packet size
 * of zero turns the watch off. Deliveries are then joined into a run of consecutive packets, with
 * a packet split across deliveries gathered in a buffer. Each packet is parsed once for two
 * separate checks, the payload count and the media objects, which keep their own positions in the
 * shared repair state.
 */
#include "repair/AsfPacketWatch.hpp"

#include "repair/AsfRepairs.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

namespace {

// The payload-count verdict as planAsfPayloadCount gives it, from a parse
// that listed the payloads: the listing parse does not hold each fragment to
// its object's size, which the planner's parse does.
bool countContradicts(const AsfPacketParse& parse, const std::vector<AsfPayloadInfo>& payloads) {
    if (!parse.ok || parse.payloadFlagsPos < 0 || parse.parsedCount == parse.declaredCount) return false;
    // A payload reaching past its object withholds the verdict: size 1000 with offset 900 and
    // length 200 ends at 1100, so the result is false although the counts differ.
    for (const AsfPayloadInfo& p : payloads)
        if (static_cast<std::uint64_t>(p.objectSize) < static_cast<std::uint64_t>(p.payloadLength) + p.offsetIntoObject)
            return false;
    return true;
}

// Judges the whole packet at pos, held at bytes.
void takePacket(AsfRepairState& s, std::int64_t pos, const std::uint8_t* bytes) {
    AsfPacketWatch& w = s.watch;
    const std::int64_t packet = w.packetSize;
    const AsfPacketParse parse = parseAsfPacketHeader(bytes, w.packetSize, w.streams, &w.payloads);
    // soundTo advances only through an unbroken line of packets. After a mismatch it stays at that
    // packet, so later packets of the run no longer match it and the first mismatch is kept. A
    // packet that failed to parse counts as no contradiction and moves it on.
    if (w.soundTo == pos) {
        if (countContradicts(parse, w.payloads))
            w.mismatch = pos;
        else
            w.soundTo = pos + packet;
    }
    // Objects span packets, so the tracker takes them strictly in file order; a packet elsewhere,
    // after a seek or already seen, is skipped. Tracking also halts while patches are held.
    if (pos != s.objectCheckedTo || !w.objects.patches.empty() || s.objectRepairs >= kAsfMaxObjectRepairs) return;
    if (w.objectsFrom < 0) w.objectsFrom = pos;
    if (parse.ok) trackAsfPacketObjects(s.tracker, pos, w.payloads, w.objects);
    // No whole packet fits after this one, so objects still pending can get no more payloads and
    // are judged now.
    if (pos + 2 * packet > w.dataEnd) judgeAsfPendingObjects(s.tracker, w.objects);
    s.objectCheckedTo = pos + packet;
}

}  // namespace

void armAsfPacketWatch(AsfRepairState& s, const AsfGeometry& geometry, std::int64_t fileSize) {
    AsfPacketWatch& w = s.watch;
    AsfPacketWindow window;
    if (!asfPacketWindow(geometry, fileSize, 0, 0, window)) {
        w.packetSize = 0;
        w.restart();
        return;
    }
    // Arming again with the same grid and streams keeps the current run.
    if (w.packetSize != window.packetSize || w.first != window.first || w.dataEnd != window.dataEnd ||
        w.streams != geometry.streamMask)
        w.restart();
    w.first = window.first;
    w.dataEnd = window.dataEnd;
    w.packetSize = window.packetSize;
    w.streams = geometry.streamMask;
    w.prerollMs = geometry.prerollMs;
    w.partial.resize(window.packetSize);
}

bool armAsfPacketWatchAtOpen(AsfRepairState& s, const std::uint8_t* data, std::int64_t length,
                             std::int64_t fileSize) {
    if (!data || length < static_cast<std::int64_t>(kAsfHeaderGuid.size()) ||
        std::memcmp(data, kAsfHeaderGuid.data(), kAsfHeaderGuid.size()) != 0)
        return false;
    const qx::PositionalReader delivered = [data, length](std::int64_t at, std::uint8_t* out,
                                                          std::uint64_t n) -> std::int64_t {
        // A read past the delivered bytes gives 0 and one across their end is shortened: with
        // length 100, 50 bytes asked at 90 give 10.
        if (at < 0 || at >= length || !out) return 0;
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(length - at)));
        std::memcpy(out, data + at, k);
        return static_cast<std::int64_t>(k);
    };
    AsfGeometry geometry;
    if (!readAsfGeometry(delivered, fileSize, geometry)) return false;
    armAsfPacketWatch(s, geometry, fileSize);
    if (s.watch.packetSize == 0) return false;
    s.watch.opening = true;
    // Object tracking starts only at a packet whose position equals objectCheckedTo, so it is
    // raised to the first packet but never moved back.
    s.objectCheckedTo = std::max(s.objectCheckedTo, s.watch.first);
    return true;
}

void watchAsfPackets(AsfRepairState& s, const void* source, std::int64_t generation, std::int64_t offset,
                     const std::uint8_t* data, std::int64_t length) {
    AsfPacketWatch& w = s.watch;
    const std::int64_t packet = w.packetSize;
    if (packet <= 0 || !data || length <= 0 || offset < 0) return;
    if (source != w.source || generation != w.generation) {
        if (w.opening) {
            // Another attempt of the open: its bytes are judged from the first packet.
            s.tracker = AsfObjectTracker{};
            s.objectCheckedTo = w.first;
            w.objects = {};
            w.objectsFrom = -1;
        }
        w.source = source;
        w.generation = generation;
        w.restart();
    }
    const std::int64_t end = offset + length;
    // The next byte the run needs; a later offset leaves a gap and starts a new run, an earlier
    // one overlaps.
    std::int64_t at = w.next + w.partialLength;
    if (w.next >= 0 && w.next + packet > w.dataEnd && offset >= w.next) return;  // the run reached the data end
    if (w.next < 0 || offset > at) {
        // A new run from the first packet boundary in the delivery.
        const std::int64_t from = std::max(offset, w.first);
        w.restart();
        // Rounds up to the packet grid: with first 1000 and packet 500, offset 1200 starts the run
        // at 1500, and offset 1000 at 1000.
        w.runStart = w.next = w.soundTo = w.first + (from - w.first + packet - 1) / packet * packet;
        at = w.next;
    }
    if (end <= at) return;
    // Skips bytes the run already took from an earlier delivery.
    const std::uint8_t* p = data + (at - offset);
    std::int64_t n = end - at;
    if (w.partialLength > 0) {
        const std::int64_t take = std::min<std::int64_t>(n, packet - w.partialLength);
        std::memcpy(w.partial.data() + w.partialLength, p, static_cast<std::size_t>(take));
        w.partialLength += static_cast<std::uint32_t>(take);
        p += take;
        n -= take;
        if (w.partialLength < packet) return;
        w.partialLength = 0;
        takePacket(s, w.next, w.partial.data());
        w.next += packet;
    }
    for (; n >= packet && w.next + packet <= w.dataEnd; p += packet, n -= packet, w.next += packet)
        takePacket(s, w.next, p);
    // The loop stopped with less than a packet left, so the tail fits the buffer; bytes that
    // cannot complete a packet before dataEnd are dropped.
    if (n > 0 && w.next + packet <= w.dataEnd) {
        std::memcpy(w.partial.data(), p, static_cast<std::size_t>(n));
        w.partialLength = static_cast<std::uint32_t>(n);
    }
}

}  // namespace qxresil

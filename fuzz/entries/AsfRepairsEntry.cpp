// The ASF repairs: the input is a file. The geometry reader, the packet
// parser over every packet the geometry places, and the packet-size,
// payload-count (over the whole file and packet by packet through the header
// cache) and object-fragment planners (the last in two calls sharing
// one tracker, as the read path makes them) must stay inside the file and
// plan only the fields they own. The packet watch follows the same bytes
// delivered in pieces of a size the input picks: its payload-count verdict
// is the planner's first patch, and its object verdicts are the planner's
// over the packets it fed.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/AsfPackets.hpp"
#include "io/AsfPayloadCount.hpp"
#include "repair/AsfPacketWatch.hpp"
#include "repair/AsfRepairs.hpp"

#include <algorithm>

#include <vector>

namespace brimlo::fuzz {

void asfRepairs(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);

    qxresil::AsfGeometry g;
    const bool geometry = qxresil::readAsfGeometry(reader, end, g);
    qxresil::AsfPacketWindow window;
    if (geometry && qxresil::asfPacketWindow(g, end, 0, end, window)) {
        BRIMLO_FUZZ_CHECK(window.first >= g.dataOffset + qxresil::kAsfDataHeaderSize);
        std::vector<qxresil::AsfPayloadInfo> payloads;
        for (std::int64_t pos = window.first; pos + window.packetSize <= window.end; pos += window.packetSize) {
            const qxresil::AsfPacketParse p =
                qxresil::parseAsfPacketHeader(data + pos, window.packetSize, g.streamMask, &payloads);
            BRIMLO_FUZZ_CHECK(p.parsedCount <= 63 && p.payloadFlagsPos < static_cast<std::int32_t>(window.packetSize));
            if (!p.ok) continue;
            BRIMLO_FUZZ_CHECK(payloads.size() == static_cast<std::size_t>(p.parsedCount));
            for (const qxresil::AsfPayloadInfo& info : payloads) {
                BRIMLO_FUZZ_CHECK(info.payloadLength > 0 &&
                                  info.payloadDataPos + info.payloadLength <= window.packetSize);
                BRIMLO_FUZZ_CHECK(info.objectSizePos + 8 <= info.payloadDataPos);
                BRIMLO_FUZZ_CHECK(info.offsetFieldPos + info.offsetFieldWidth <= info.objectSizePos);
            }
        }
    }

    const qxresil::RecoveryPlan size_ = qxresil::planAsfPacketSize(reader, end);
    BRIMLO_FUZZ_CHECK(size_.patches.size() <= 1);
    for (const qxresil::Patch& patch : size_.patches)
        BRIMLO_FUZZ_CHECK(geometry && patch.length() == 8 && patch.offset == g.filePropertiesOffset + 92 &&
                          patch.end() <= end);

    std::int64_t scanned = -1;
    const qxresil::RecoveryPlan count = qxresil::planAsfPayloadCount(reader, end, 0, end, {}, &scanned);
    BRIMLO_FUZZ_CHECK(scanned <= end);
    for (const qxresil::Patch& patch : count.patches)
        BRIMLO_FUZZ_CHECK(patch.length() == 1 && patch.offset >= 0 && patch.end() <= end);
    // Packet by packet over the header read once, as the read path judges
    // them: the same patches as the whole walk.
    qxresil::AsfHeaderCache cache;
    const qxresil::AsfGeometry* cached = qxresil::cachedAsfGeometry(cache, reader, end, nullptr);
    BRIMLO_FUZZ_CHECK((cached != nullptr) == geometry);
    if (cached && qxresil::asfPacketWindow(*cached, end, 0, end, window)) {
        std::size_t perPacket = 0;
        for (std::int64_t pos = window.first; pos + window.packetSize <= window.end; pos += window.packetSize)
            perPacket +=
                qxresil::planAsfPayloadCount(reader, end, *qxresil::cachedAsfGeometry(cache, reader, end, nullptr), pos,
                                             window.packetSize)
                    .patches.size();
        BRIMLO_FUZZ_CHECK(perPacket == count.patches.size());
    }

    if (geometry && qxresil::asfPacketWindow(g, end, 0, end, window)) {
        qxresil::AsfRepairState s;
        qxresil::armAsfPacketWatch(s, g, end);
        s.objectCheckedTo = window.first;
        const std::int64_t piece = 1 + (size > 0 ? data[size / 2] : 0) * 37;
        const int source = 0;
        for (std::int64_t at = 0; at < end; at += piece)
            qxresil::watchAsfPackets(s, &source, 0, at, data + at, std::min(piece, end - at));
        const qxresil::AsfPacketWatch& w = s.watch;
        BRIMLO_FUZZ_CHECK(w.runStart == window.first && w.soundTo >= w.runStart && w.soundTo <= w.dataEnd);
        if (count.patches.empty()) {
            BRIMLO_FUZZ_CHECK(w.mismatch < 0 && w.soundTo + window.packetSize > w.dataEnd);
        } else {
            BRIMLO_FUZZ_CHECK(w.mismatch == count.firstOffset && w.soundTo == w.mismatch);
        }
        std::int64_t mismatch = -2, judgedTo = -1;
        if (qxresil::asfWatchJudgedPayloadCounts(w, &source, 0, 0, end, mismatch, judgedTo))
            BRIMLO_FUZZ_CHECK(mismatch == count.firstOffset && judgedTo == scanned);
        // Armed instead by the open's first delivery (a prefix of the input):
        // when that holds the header, the same grid and the same verdicts.
        {
            qxresil::AsfRepairState o;
            const std::int64_t head = std::min<std::int64_t>(end, piece * 64);
            if (qxresil::armAsfPacketWatchAtOpen(o, data, head, end)) {
                BRIMLO_FUZZ_CHECK(o.watch.opening && o.watch.packetSize == window.packetSize &&
                                  o.watch.first == window.first && o.objectCheckedTo == window.first);
                for (std::int64_t at = 0; at < end; at += piece)
                    qxresil::watchAsfPackets(o, &source, 0, at, data + at, std::min(piece, end - at));
                BRIMLO_FUZZ_CHECK(o.watch.soundTo == w.soundTo && o.watch.mismatch == w.mismatch &&
                                  o.objectCheckedTo == s.objectCheckedTo &&
                                  o.watch.objects.patches == w.objects.patches);
            }
        }
        // The planner over the packets the watch fed finds what the watch found.
        qxresil::AsfObjectTracker fresh;
        std::int64_t fedTo = -1;
        const qxresil::RecoveryPlan fed = qxresil::planAsfObjectFragments(
            reader, end, g, window.first, s.objectCheckedTo - window.first, {}, fresh, &fedTo);
        BRIMLO_FUZZ_CHECK(fedTo == s.objectCheckedTo && fed.patches.size() == w.objects.patches.size());
        for (std::size_t i = 0; i < fed.patches.size(); ++i)
            BRIMLO_FUZZ_CHECK(fed.patches[i].offset == w.objects.patches[i].offset &&
                              fed.patches[i].bytes == w.objects.patches[i].bytes);
    }

    qxresil::AsfObjectTracker tracker;
    std::int64_t earliest = -1;
    scanned = -1;
    qxresil::RecoveryPlan objects =
        qxresil::planAsfObjectFragments(reader, end, 0, end / 2, {}, tracker, &scanned, &earliest);
    if (scanned >= 0) {
        const qxresil::RecoveryPlan more =
            qxresil::planAsfObjectFragments(reader, end, scanned, end, {}, tracker, &scanned, &earliest);
        objects.patches.insert(objects.patches.end(), more.patches.begin(), more.patches.end());
    }
    for (const qxresil::Patch& patch : objects.patches)
        BRIMLO_FUZZ_CHECK(patch.length() >= 1 && patch.length() <= 4 && patch.offset >= 0 && patch.end() <= end);
    for (const auto& [stream, pending] : tracker.streams)
        BRIMLO_FUZZ_CHECK(pending.fragments.size() <= qxresil::AsfObjectTracker::kMaxFragments);
}

}  // namespace brimlo::fuzz

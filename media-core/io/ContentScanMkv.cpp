// The Matroska island scanner: probes for cluster heads and runs of blocks,
// then walks the island cluster by cluster.
#include "io/ContentIslandScanners.hpp"
#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

constexpr int kMaxHeadSkips = 4095;
constexpr int kMaxIslandClusters = 1000000;
constexpr std::uint32_t kTopLevelIds[7] = {0x1C53BB6B, 0x1254C367, 0x114D9B74, 0x1941A469,
                                           0x1043A770, 0x1549A966, 0x1654AE6B};
// A block must start this far before a probe window's end to count.
constexpr std::size_t kBlockMargin = 7;

bool isTopLevel(std::uint32_t id) { return std::find(std::begin(kTopLevelIds), std::end(kTopLevelIds), id) != std::end(kTopLevelIds); }

// A cluster head inside the window at w: the ID, a size field, then the
// Timestamp (E7), or a CRC-32 element followed by it, with a 1-8 byte value.
bool windowClusterHeadAt(const std::uint8_t* b, std::size_t len, std::size_t w) {
    if (w + 4 > len || std::memcmp(b + w, kMkvClusterIdBytes, 4) != 0) return false;
    std::uint64_t v = 0;
    bool unknown = false;
    const int n = qxresil::readEbmlVint(b + w + 4, len - w - 4, v, unknown);
    if (n == 0) return false;
    std::size_t at = w + 4 + static_cast<std::size_t>(n);
    if (at + 6 <= len && b[at] == 0xBF && b[at + 1] == 0x84) at += 6;
    if (at + 2 > len || b[at] != 0xE7) return false;
    const int m = qxresil::readEbmlVint(b + at + 1, len - at - 1, v, unknown);
    if (m == 0 || unknown || v < 1 || v > 8) return false;
    // The whole Timestamp value must lie in the window; a head cut by the window's end is not
    // reported.
    return at + 1 + static_cast<std::size_t>(m) + v <= len;
}

std::int64_t windowClusterHead(const std::uint8_t* b, std::size_t len) {
    for (std::size_t w = 0; w + 4 <= len;) {
        const void* hit = std::memchr(b + w, 0x1F, len - w);
        if (!hit) break;
        w = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b);
        if (windowClusterHeadAt(b, len, w)) return static_cast<std::int64_t>(w);
        ++w;
    }
    return -1;
}

// Follows block lengths from at, so each block must begin exactly where the one before it ended. A
// length that leaves the window fails the next round's margin test, which means that a run has to
// fit the window up to the start of its last block.
bool blockRunAt(const std::uint8_t* b, std::size_t len, std::size_t at, const MkvTrackNumbers& tracks, int run) {
    for (int k = 0; k < run; ++k) {
        if (at + kBlockMargin > len) return false;
        if (b[at] != 0xA3 && b[at] != 0xA0) return false;
        MkvBlockInfo info;
        if (!parseMkvBlock(b + at, len - at, tracks, static_cast<std::int64_t>(len - at), info) ||
            info.totalLength <= 0)
            return false;
        at += static_cast<std::size_t>(info.totalLength);
    }
    return true;
}

bool windowBlockRun(const std::uint8_t* b, std::size_t len, const MkvTrackNumbers& tracks, int run) {
    for (std::size_t i = 0; i + kBlockMargin <= len; ++i) {
        const std::uint8_t c = b[i];
        if (c != 0xA3 && c != 0xA0) continue;
        if (c == 0xA3) {
            std::uint64_t v = 0;
            bool unknown = false;
            const int n = qxresil::readEbmlVint(b + i + 1, len - i - 1, v, unknown);
            // A cheap filter ahead of the full parse: a size field of at most 4 bytes, a one-byte
            // track number from 1 to 15 (0x81 to 0x8F), then two timecode bytes and flags with
            // bits 0x70 clear. A stray 0xA3 that fails it costs no run check.
            if (n == 0 || n > 4) continue;
            const std::size_t track = i + 1 + static_cast<std::size_t>(n);
            if (track + 3 >= len || b[track] < 0x81 || b[track] > 0x8F || (b[track + 3] & 0x70)) continue;
        }
        if (blockRunAt(b, len, i, tracks, run)) return true;
    }
    return false;
}

// One scan over a byte range. run probes windows, findCluster turns a hit into a cluster start,
// and walkIsland follows the clusters from there, judging large ones by headCheck when that is
// enabled. The object keeps references to its arguments, which must outlive it, and counted_
// captures this, so a copy would still count through the first object.
class MkvIslandScan {
public:
    MkvIslandScan(const PositionalReader& reader, std::int64_t fileSize, const MkvTrackNumbers& tracks,
                  const MkvScanParams& params, const ScanAbort& abort, qxresil::MkvContentMap& map)
        : reader_(reader), size_(fileSize), tracks_(tracks), params_(params), abort_(abort), map_(map) {
        counted_ = [this](std::int64_t at, std::uint8_t* buf, std::uint64_t n) -> std::int64_t {
            const std::int64_t got = reader_(at, buf, n);
            if (got > 0) map_.bytesRead += std::min<std::int64_t>(got, static_cast<std::int64_t>(n));
            return got;
        };
    }

    // Between passes, [runStart, p) is the stretch covered but not yet recorded, and searchFrom is
    // where the last fruitless window ended. With the default step of 8 MiB and window of 1 MiB, a
    // miss at 0 sets searchFrom to 1 MiB and p to 8 MiB, so a hit there can still look back
    // through the gap for the cluster's start.
    bool run(std::int64_t from, std::int64_t to, bool stopAtFirstIsland) {
        const std::int64_t end = std::min(to, size_);
        const std::int64_t step = std::max<std::int64_t>(params_.step, 1);
        const std::int64_t probe = std::max<std::int64_t>(params_.probeLen, 16);
        std::vector<std::uint8_t> window(static_cast<std::size_t>(probe));
        std::int64_t p = std::max<std::int64_t>(from, 0), runStart = p, searchFrom = p;
        while (p < end) {
            if (abort_ && abort_()) {
                map_.addScanned(runStart, p);
                return false;
            }
            if (const auto* r = map_.scannedAt(p)) {
                // addScanned reallocates the ranges r points into: its end is read first.
                const std::int64_t scannedEnd = r->second;
                map_.addScanned(runStart, p);
                p = runStart = searchFrom = scannedEnd;
                continue;
            }
            if (const std::int32_t i = map_.islandAt(p); i >= 0) {
                map_.addScanned(runStart, p);
                p = runStart = searchFrom = map_.islands[static_cast<std::size_t>(i)].endPos;
                continue;
            }
            const std::int64_t n = std::min(probe, end - p);
            std::int64_t got = counted_(p, window.data(), static_cast<std::uint64_t>(n));
            ++map_.probes;
            got = std::min(got, n);
            // A failed or empty read ends the scan with true; the bytes from p on stay unrecorded,
            // so a later scan can try them again.
            if (got <= 0) {
                map_.addScanned(runStart, p);
                return true;
            }
            const std::int64_t windowEnd = p + got;
            if (got <= 8) {
                searchFrom = windowEnd;
                p += step;
                continue;
            }
            const auto len = static_cast<std::size_t>(got);
            const std::int64_t head = windowClusterHead(window.data(), len);
            const bool blocks = windowBlockRun(window.data(), len, tracks_, params_.blockRun);
            if (head < 0 && !blocks) {
                searchFrom = windowEnd;
                p += step;
                continue;
            }
            // Blocks in the window may belong to a cluster that began in the gap since searchFrom,
            // so the search starts there. The 4 added bytes make room for an ID that begins at p +
            // head.
            std::int64_t c = findCluster(searchFrom, (head >= 0 ? p + head : windowEnd) + 4);
            if (c < 0 && head >= 0) c = p + head;
            if (c < 0) c = findCluster(windowEnd, std::min(windowEnd + 2 * step, size_));
            if (c < 0) {
                searchFrom = windowEnd;
                p += step;
                continue;
            }
            qxresil::MkvContentIsland island;
            const int clusters = walkIsland(c, island);
            if (clusters > 0) {
                const std::int64_t islandEnd = island.endPos;
                map_.addScanned(runStart, islandEnd);
                map_.insertIsland(std::move(island));
                // The island may lie in the gap and end before the probe; the maximum still moves
                // p forward. With p at 100 and an end of 80, scanning resumes at 101.
                p = runStart = searchFrom = std::max(islandEnd, p + 1);
                if (stopAtFirstIsland) return true;
            } else {
                // Nothing walkable at c: probe on after it (never backwards).
                searchFrom = std::max(searchFrom, c + 4);
                // c may also lie in the gap before p; then a whole step is taken, since c + 4
                // would bring p back or leave it in place.
                p = c + 4 > p ? c + 4 : p + step;
            }
        }
        // p can overshoot end, so the record is clamped: with end at 20 MiB and p at 24 MiB it
        // stops at 20 MiB.
        map_.addScanned(runStart, std::max(runStart, std::min(p, end)));
        return true;
    }

private:
    // The first readable cluster head in [from, to): hits whose Timestamp
    // cannot be read are passed over one byte on, a bounded number of times.
    std::int64_t findCluster(std::int64_t from, std::int64_t to) {
        to = std::min(to, size_);
        const ScanAbort* abort = abort_ ? &abort_ : nullptr;
        for (int skips = 0; skips <= kMaxHeadSkips && from < to; ++skips) {
            std::int64_t hit = -1;
            if (!qxresil::findPatternForward(counted_, from, to, kMkvClusterIdBytes, hit, abort, &cache_)) return -1;
            if (readMkvClusterHead(counted_, hit) >= 0) return hit;
            from = hit + 1;
        }
        return -1;
    }

    // The head check of a large cluster from its first headRead bytes; true
    // when the blocks there are sound and the cluster's end meets a known
    // element. keyTs is set from the first video keyframe seen.
    bool headCheck(const MkvClusterInfo& info, std::int64_t clusterEnd, std::int64_t ts, std::int64_t& keyTs) {
        std::vector<std::uint8_t>& b = payload_;
        b.resize(static_cast<std::size_t>(params_.headRead));
        const std::int64_t got = counted_(info.payloadStart, b.data(), b.size());
        // False here does not reject the cluster: walkIsland then reads the whole payload and
        // judges that instead.
        if (got != params_.headRead) return false;
        const auto len = b.size();
        std::size_t at = 0;
        bool keyFound = false;
        while (at < len) {
            const std::uint8_t id = b[at];
            if (id == 0xA3 || id == 0xA0 || id == 0xEC) {
                MkvBlockInfo block;
                if (parseMkvBlock(b.data() + at, len - at, tracks_, INT64_MAX, block) && block.totalLength > 0) {
                    // Blocks in a group carry no keyframe flag; having no reference to another
                    // block makes them key. Simple blocks use flag bit 0x80.
                    const bool key = block.inGroup ? !block.referenced : (block.flags & 0x80);
                    if (!keyFound && id != 0xEC && block.track == params_.videoTrack && key) {
                        keyTs = ts + block.timecode;
                        keyFound = true;
                    }
                    at += static_cast<std::size_t>(block.totalLength);
                    continue;
                }
                // A block cut by the end of the bytes read.
                std::uint64_t size = 0, track = 0;
                bool unknown = false;
                const int n = qxresil::readEbmlVint(b.data() + at + 1, len - at - 1, size, unknown);
                // A block that fits the bytes read should have parsed, so only one that crosses
                // their end is accepted. With at 1000, a 2-byte size field, size 500 and 1200
                // bytes read, the block would end at 1503 and counts as cut.
                if (n == 0 || unknown || at + 1 + n + size <= len) return false;
                if (id == 0xA3) {
                    const std::size_t t = at + 1 + static_cast<std::size_t>(n);
                    const int m = t < len ? qxresil::readEbmlVint(b.data() + t, std::min<std::size_t>(4, len - t), track, unknown) : 0;
                    if (m == 0 || t + static_cast<std::size_t>(m) + 3 > len ||
                        std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end() ||
                        (b[t + static_cast<std::size_t>(m) + 2] & 0x70))
                        return false;
                }
                break;
            }
            std::size_t idLength = 0;
            if (id == 0xAB || id == 0xA7 || id == 0xAF || id == 0xBF || id == 0xE7)
                idLength = 1;
            else if (id == 0x58 && at + 1 < len && b[at + 1] == 0x54)
                idLength = 2;
            else
                return false;
            std::uint64_t size = 0;
            bool unknown = false;
            const int n = qxresil::readEbmlVint(b.data() + at + idLength, len - at - idLength, size, unknown);
            if (n == 0 || unknown) return false;
            at += idLength + static_cast<std::size_t>(n);
            if (size > len - std::min(at, len)) break;  // runs past the bytes read
            at += static_cast<std::size_t>(size);
        }
        std::uint8_t next[4];
        // An element ID exactly at clusterEnd confirms the declared size without reading the
        // middle. A cluster that ends the file has no such bytes, fails here and is read whole.
        if (counted_(clusterEnd, next, 4) != 4) return false;
        const std::uint32_t id = platform::readBe32(next);
        return id == 0x1F43B675 || isTopLevel(id);
    }

    // Returns the number of clusters accepted, 0 telling run that nothing at c could be walked. A
    // break keeps what was gathered so far. endTs stays at -1, so MkvContentMap::islandEndTs later
    // estimates the end from the last entries.
    int walkIsland(std::int64_t c, qxresil::MkvContentIsland& island) {
        int clusters = 0;
        island.startPos = c;
        island.endPos = c;
        std::int64_t cur = c;
        for (int k = 0; k < kMaxIslandClusters; ++k) {
            if (abort_ && abort_()) break;
            if (size_ - cur < 8) break;
            MkvClusterInfo info;
            if (!readMkvClusterInfo(counted_, cur, info)) break;
            const std::int64_t ts = readMkvClusterHead(counted_, cur);
            if (ts < 0) break;
            std::int64_t clusterEnd;
            if (info.unknownSize) {
                clusterEnd = findCluster(info.payloadStart, std::min(info.payloadStart + params_.clusterLimit, size_));
                if (clusterEnd < 0) break;
            } else {
                if (info.size > size_ - info.payloadStart) break;
                clusterEnd = info.payloadStart + info.size;
            }
            // Besides refusing empty clusters, this caps the buffer the full read below allocates,
            // 64 MiB by default.
            if (clusterEnd > size_ || clusterEnd <= info.payloadStart ||
                clusterEnd - info.payloadStart > params_.clusterLimit)
                break;
            qxresil::MkvIslandEntry entry{cur, clusterEnd, ts, -1};
            const std::int64_t payloadLength = clusterEnd - info.payloadStart;
            bool accepted = false;
            if (params_.headRead > 0 && !info.unknownSize && payloadLength > params_.headRead)
                accepted = headCheck(info, clusterEnd, ts, entry.keyTs);
            bool endedInside = false;
            std::size_t stop = 0;
            if (!accepted) {
                // headCheck may have set a keyframe time before it failed.
                entry.keyTs = -1;
                payload_.resize(static_cast<std::size_t>(payloadLength));
                if (counted_(info.payloadStart, payload_.data(), payload_.size()) != payloadLength) break;
                std::size_t last = 0;
                endedInside = !scanMkvClusterBlocks(payload_.data(), payload_.size(), 0, tracks_, stop, last);
                std::int16_t tc = 0;
                // Only the payload up to stop, where the block scan ended, is searched, so bytes
                // past a break cannot supply a keyframe.
                if (params_.videoTrack > 0 &&
                    findMkvKeyframe(payload_.data(), stop, 0, tracks_, params_.videoTrack, tc))
                    entry.keyTs = ts + tc;
            }
            if (clusters == 0) island.firstTs = ts;
            island.lastTs = ts;
            island.entries.push_back(entry);
            ++clusters;
            if (endedInside) {
                // The island ends where the sound blocks end inside the cluster: payload at 1000
                // with stop at 300 gives 1300. The entry's own end remains the cluster's end.
                island.endPos = info.payloadStart + static_cast<std::int64_t>(stop);
                break;
            }
            island.endPos = clusterEnd;
            // Tested only after a whole cluster, so an island can exceed the limit by part of one.
            if (params_.islandLimit > 0 && clusterEnd - c >= params_.islandLimit) break;
            if (size_ - clusterEnd < 4) break;
            std::uint8_t next[4];
            if (counted_(clusterEnd, next, 4) != 4) break;
            const std::uint32_t id = platform::readBe32(next);
            // A cluster directly after this one extends the island; any other ID ends it, and a
            // top-level one shows that it ended at a proper boundary.
            if (id == 0x1F43B675) {
                cur = clusterEnd;
                continue;
            }
            if (isTopLevel(id)) island.endsAtTopLevel = true;
            break;
        }
        return clusters;
    }

    const PositionalReader& reader_;
    std::int64_t size_;
    const MkvTrackNumbers& tracks_;
    const MkvScanParams& params_;
    const ScanAbort& abort_;
    qxresil::MkvContentMap& map_;
    PositionalReader counted_;
    qxresil::PatternSearchCache cache_;
    // Shared by headCheck and the full read in walkIsland; each resizes and refills it, so its
    // contents do not outlast one cluster.
    std::vector<std::uint8_t> payload_;
};

}  // namespace

bool scanMkvIslands(const PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to,
                    const std::vector<std::uint32_t>& trackNumbers, const MkvScanParams& params,
                    const ScanAbort& abort, bool stopAtFirstIsland, qxresil::MkvContentMap& map) {
    // With no reader or an empty file there is nothing to examine: the map stays untouched and the
    // answer is true, as for a finished scan.
    if (!reader || fileSize <= 0) return true;
    MkvIslandScan scan(reader, fileSize, trackNumbers, params, abort, map);
    return scan.run(from, to, stopAtFirstIsland);
}

}  // namespace qx

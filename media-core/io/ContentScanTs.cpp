// The MPEG transport stream island scanner and its helpers.
#include "io/ContentIslandScanners.hpp"

#include "io/TsGeometry.hpp"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

// The bytes parsed of each packet. The distance between packet starts is a separate value, the
// stride found by tsSyncRun.
constexpr std::size_t kTsPacket = 188;
// The first adaptation length that leaves no room for a PTS: 169 puts the PES at byte 174, and 174
// + 14 is exactly 188, while 170 would need 189 bytes.
constexpr std::uint8_t kMaxAdaptationLength = 170;
constexpr std::int64_t kTsIslandTailTicks = 40000;  // 40 ms in µs ticks

// The PTS of a packet that starts a PES with one; -1 otherwise.
std::int64_t packetPts(const std::uint8_t* p, std::int32_t pid) {
    if (p[0] != 0x47 || !(p[1] & 0x40)) return -1;
    const int packetPid = ((p[1] & 0x1F) << 8) | p[2];
    // A negative pid accepts packets of every PID.
    if (pid >= 0 && packetPid != pid) return -1;
    const int control = (p[3] >> 4) & 3;
    if (!(control & 1)) return -1;
    std::size_t at = 4;
    if (control & 2) {
        if (p[4] >= kMaxAdaptationLength) return -1;
        at = 5 + p[4];
    }
    // Nine bytes of PES header and five of PTS have to lie inside this packet; a header continued
    // in the next packet is not followed.
    if (at + 14 > kTsPacket) return -1;
    const std::uint8_t* e = p + at;
    if (e[0] != 0 || e[1] != 0 || e[2] != 1) return -1;
    const std::uint8_t id = e[3];
    // PES packets with these stream ids have no optional header, so the bytes tested below as
    // flags and PTS would be payload.
    if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF)
        return -1;
    if ((e[6] & 0xC0) != 0x80 || !(e[7] & 0x80)) return -1;
    const std::uint8_t* t = e + 9;
    // The prefix is 2 for a PTS alone and 3 for a PTS followed by a DTS. Together with the three
    // marker bits it filters out chance matches.
    if (((t[0] >> 4) != 2 && (t[0] >> 4) != 3) || !(t[0] & 1) || !(t[2] & 1) || !(t[4] & 1)) return -1;
    // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, with the marker bits
    // dropped.
    const std::int64_t pts = (std::int64_t{(t[0] >> 1) & 7} << 30) | (std::int64_t{t[1]} << 22) |
                             (std::int64_t{t[2] >> 1} << 15) | (std::int64_t{t[3]} << 7) | (t[4] >> 1);
    // From 90 kHz ticks to microseconds: 90000 becomes 1000000. Multiplying first keeps the
    // precision, and a 33-bit value times 1000 fits easily in 64 bits.
    return pts * 1000 / 90;
}

// Caps the result at n, so callers can use a positive one as the valid length of buf. Zero and
// negative results pass through and add nothing to bytesRead.
std::int64_t countedRead(const PositionalReader& reader, qxresil::MkvContentMap& map, std::int64_t at,
                         std::uint8_t* buf, std::int64_t n) {
    const std::int64_t got = reader(at, buf, static_cast<std::uint64_t>(n));
    if (got > 0) map.bytesRead += std::min(got, n);
    return std::min(got, n);
}

}  // namespace

// Looks for syncRun sync bytes spaced by one of the known packet sizes. On failure offset and
// stride keep their old values; either pointer may be null.
bool tsSyncRun(const std::uint8_t* buf, std::size_t length, std::int32_t syncRun, std::size_t* offset,
               std::size_t* stride) {
    if (!buf || syncRun < 1) return false;
    // The layouts of the repairs' detector, in its order; the run is sought
    // at any offset, so the sync offset inside a packet does not matter here.
    for (const qxresil::TsGeometry& g : qxresil::kTsGeometries) {
        const auto s = static_cast<std::size_t>(g.packetSize);
        const std::size_t span = static_cast<std::size_t>(syncRun - 1) * s;
        // Only the sync bytes have to lie in the buffer, not the whole last packet: a run of 5 at
        // 188 bytes spans 752, so 753 bytes are enough.
        if (span >= length) continue;
        for (std::size_t j = 0; j + span < length;) {
            // The search stops where a run starting at the hit would no longer fit in the buffer.
            const void* hit = std::memchr(buf + j, 0x47, length - span - j);
            if (!hit) break;
            j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf);
            if (qxresil::tsSyncBytesAt(buf, length, j, s, syncRun)) {
                if (offset) *offset = j;
                if (stride) *stride = s;
                return true;
            }
            ++j;
        }
    }
    return false;
}

// Bisects between a position with content and one without. For an end, lo has content and hi has
// none; for a start it is the other way round. The result is the side without content, so the
// island may reach up to one probe length too far but is not cut short at that edge. Returns -1 on
// abort, and a failed read counts as no content.
std::int64_t findTsIslandEdge(const PositionalReader& reader, std::int64_t lo, std::int64_t hi,
                              const TsScanParams& params, const ScanAbort& abort, bool findEnd,
                              std::int64_t& bytesRead, std::int32_t& probes) {
    const std::int64_t probe = std::max<std::int64_t>(params.probeLen, 1);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(probe));
    // Each round halves the gap: 1000000 bytes with a probe of 10000 take seven rounds. As the gap
    // is at least 2 here, mid lies strictly between lo and hi and the loop ends.
    while (hi - lo > probe) {
        if (abort && abort()) return -1;
        const std::int64_t mid = lo + (hi - lo) / 2;
        const std::int64_t got = reader(mid, buf.data(), static_cast<std::uint64_t>(probe));
        ++probes;
        if (got > 0) bytesRead += std::min(got, probe);
        const bool content = got > 0 && tsSyncRun(buf.data(), static_cast<std::size_t>(std::min(got, probe)),
                                                  params.syncRun);
        if (findEnd ? content : !content)
            lo = mid;
        else
            hi = mid;
    }
    return findEnd ? hi : lo;
}

// Reads one window at the start or the end of the range and returns the first PTS in it, or with
// fromEnd the last one in file order, which need not be the largest. Returns -1 when the read
// fails, no sync run is found or no packet has a PTS.
std::int64_t readTsPtsInWindow(const PositionalReader& reader, std::int64_t from, std::int64_t to, std::int32_t pid,
                               std::int64_t window, std::int32_t syncRun, bool fromEnd) {
    if (!reader || from >= to || window <= 0) return -1;
    const std::int64_t a = fromEnd ? std::max(from, to - window) : from;
    const std::int64_t b = fromEnd ? to : std::min(from + window, to);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(b - a));
    const std::int64_t got = reader(a, buf.data(), buf.size());
    if (got <= 0) return -1;
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(got, b - a));
    std::size_t at = 0, stride = 0;
    if (!tsSyncRun(buf.data(), length, syncRun, &at, &stride)) return -1;
    std::int64_t result = -1;
    while (at + kTsPacket <= length) {
        // Sync was lost, so a new run is sought from here, possibly with another stride. This byte
        // is no sync byte, hence off is at least 1 and the loop moves on.
        if (buf[at] != 0x47) {
            std::size_t off = 0;
            if (!tsSyncRun(buf.data() + at, length - at, syncRun, &off, &stride)) break;
            at += off;
            continue;
        }
        const std::int64_t pts = packetPts(buf.data() + at, pid);
        if (pts >= 0) {
            result = pts;
            // A search from the end has to walk the whole window, since packets are parsed
            // forwards and a later PTS replaces an earlier one.
            if (!fromEnd) break;
        }
        at += stride;
    }
    return result;
}

// Probes every step bytes until one shows content, bisects back to the island's start, then
// strides on to its end and bisects that too. Known islands and scanned ranges are jumped over. An
// island that starts in the range is followed past its end, up to the end of the file. Returns
// false only on abort.
bool scanTsIslands(const PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to,
                   const TsScanParams& params, const ScanAbort& abort, bool stopAtFirstIsland,
                   qxresil::MkvContentMap& map) {
    const std::int64_t start = std::max<std::int64_t>(from, 0), end = std::min(to, fileSize);
    const std::int64_t step = std::max<std::int64_t>(params.step, 1);
    const std::int64_t probe = std::max<std::int64_t>(params.probeLen, 1);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(probe));
    // readSomething tells a failed read from one that found no content: the outer loop ends on the
    // first and strides on after the second.
    auto probeAt = [&](std::int64_t at, bool& readSomething) {
        const std::int64_t n = std::min(probe, fileSize - at);
        readSomething = false;
        if (n <= 0) return false;
        const std::int64_t got = countedRead(reader, map, at, buf.data(), n);
        ++map.probes;
        readSomething = got > 0;
        if (got <= 0) return false;
        // The file's last bytes may hold fewer packets than a full run.
        std::int32_t run = params.syncRun;
        // With 400 bytes read, 400 / 188 lowers the run to 2; a rest shorter than one packet still
        // needs one sync byte.
        if (at + probe >= fileSize) run = std::clamp<std::int32_t>(static_cast<std::int32_t>(got / 188), 1, run);
        return tsSyncRun(buf.data(), static_cast<std::size_t>(got), run);
    };

    std::int64_t p = start, runStart = start, lastEmpty = -1;
    while (p < end) {
        if (abort && abort()) {
            map.addScanned(runStart, p);
            return false;
        }
        if (const auto* r = map.scannedAt(p)) {
            // addScanned reallocates the ranges r points into: its end is read first.
            const std::int64_t scannedEnd = r->second;
            map.addScanned(runStart, p);
            p = runStart = scannedEnd;
            // The start search must not reach back across a stretch that was jumped over, so the
            // last empty position is forgotten.
            lastEmpty = -1;
            continue;
        }
        if (const std::int32_t i = map.islandAt(p); i >= 0) {
            map.addScanned(runStart, p);
            p = runStart = map.islands[static_cast<std::size_t>(i)].endPos;
            lastEmpty = -1;
            continue;
        }
        bool any = false;
        const bool content = probeAt(p, any);
        // Nothing could be read here, so the scan ends and only the part before p is recorded as
        // scanned.
        if (!any && !content) {
            map.addScanned(runStart, p);
            return true;
        }
        if (!content) {
            lastEmpty = p;
            // A stride past the end would step over a last stretch of
            // content shorter than the stride (a file whose tail survived
            // a zeroed middle): the range's last probe is taken before the
            // scan gives up.
            const std::int64_t tail = end - probe;
            // With end 1000, step 300 and probe 100, an empty probe at 750 goes on to 900 rather
            // than 1050; after 900 the loop ends.
            p = p + step >= end && p < tail ? tail : p + step;
            continue;
        }
        std::int64_t islandStart = p;
        // Without an empty probe before p there is nothing to bisect against, and the island
        // starts at p itself.
        if (lastEmpty >= 0) {
            islandStart = findTsIslandEdge(reader, lastEmpty, p, params, abort, false, map.bytesRead, map.probes);
            if (islandStart < 0) {
                map.addScanned(runStart, p);
                return false;
            }
        }
        std::int64_t lastContent = p, islandEnd = -1;
        // A gap that falls between two probes goes unnoticed and stays part of the island.
        for (std::int64_t q = p + step;; q += step) {
            if (q >= fileSize) {
                islandEnd = fileSize;
                break;
            }
            if (abort && abort()) {
                // Only the part before the island is recorded, so a later scan comes upon the
                // unfinished island again.
                map.addScanned(runStart, islandStart);
                return false;
            }
            bool readAny = false;
            if (probeAt(q, readAny)) {
                lastContent = q;
                continue;
            }
            islandEnd = findTsIslandEdge(reader, lastContent, q, params, abort, true, map.bytesRead, map.probes);
            if (islandEnd < 0) {
                map.addScanned(runStart, islandStart);
                return false;
            }
            break;
        }
        qxresil::MkvContentIsland island;
        island.startPos = islandStart;
        island.endPos = islandEnd;
        const std::int64_t first =
            readTsPtsInWindow(reader, islandStart, islandEnd, params.pid, params.ptsWindow, params.syncRun, false);
        const std::int64_t last =
            readTsPtsInWindow(reader, islandStart, islandEnd, params.pid, params.ptsWindow, params.syncRun, true);
        // readTsPtsInWindow does not count its reads, so its two windows are added here, each
        // limited to the island's size.
        map.bytesRead += 2 * std::min(islandEnd - islandStart, params.ptsWindow);
        // An island without a readable PTS gets time 0, and a missing last PTS falls back to the
        // first.
        island.firstTs = std::max<std::int64_t>(first, 0);
        island.lastTs = last >= 0 ? last : island.firstTs;
        island.endTs = island.lastTs + kTsIslandTailTicks;
        // One entry spans the whole island, as no single keyframes are located here.
        island.entries.push_back({islandStart, islandEnd, island.firstTs, island.firstTs});
        map.addScanned(runStart, islandEnd);
        map.insertIsland(std::move(island));
        p = runStart = islandEnd;
        lastEmpty = -1;
        if (stopAtFirstIsland) return true;
    }
    // The last stride can take p past end, and an island followed beyond the range can leave
    // runStart there. With end 1000 and runStart 1400 the range recorded is empty instead of
    // reversed.
    map.addScanned(runStart, std::max(runStart, std::min(p, end)));
    return true;
}

}  // namespace qx

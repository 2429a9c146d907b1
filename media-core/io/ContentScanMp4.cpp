// The MP4 island scanner: probes the keyframe samples of the movie's index.
#include "io/ContentIslandScanners.hpp"

#include <algorithm>

namespace qx {

namespace {

// Stands in for the keyframe spacing when an island has a single entry, so that its end time still
// lies after its start.
constexpr std::int64_t kSingleEntryTailUs = 2000000;

// A plausible first length prefix: all zero, or a non-zero length that fits
// in the rest of the sample.
bool prefixFits(const std::uint8_t* b, std::int64_t got, int lengthSize, std::int64_t sampleSize) {
    // Refusing samples no longer than the prefix keeps the subtraction below positive, so the cast
    // to unsigned cannot wrap. With a 4-byte prefix and a 100-byte sample, lengths up to 96 pass.
    if (lengthSize < 1 || lengthSize > 4 || got < lengthSize || lengthSize >= sampleSize) return false;
    std::uint64_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = (length << 8) | b[i];
    return length == 0 || length <= static_cast<std::uint64_t>(sampleSize - lengthSize);
}

}  // namespace

// Walks the keyframes in file order and joins neighbours whose probe shows content into one
// island; a keyframe without content closes it. Returns false only when abort fires. The keys must
// be sorted by pos, because the start is found by binary search and the scanned ranges grow from
// key to key.
bool scanMp4Islands(const PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to,
                    const std::vector<qxresil::Mp4KeyEntry>& keys, const Mp4ScanParams& params,
                    const ScanAbort& abort, bool stopAtFirstIsland, qxresil::MkvContentMap& map) {
    std::int64_t rangeStart = std::max<std::int64_t>(from, 0);
    const std::int64_t rangeEnd = std::min(to, fileSize);
    if (rangeStart >= rangeEnd) return true;
    // At least four bytes, so that the longest allowed length prefix fits in one probe.
    const std::int64_t probe = std::max<std::int64_t>(params.probeLen, 4);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(probe));
    auto it = std::lower_bound(keys.begin(), keys.end(), rangeStart,
                               [](const qxresil::Mp4KeyEntry& k, std::int64_t pos) { return k.pos < pos; });
    bool open = false;
    qxresil::MkvContentIsland island;
    // A negative endTs means that no next keyframe gives the end time. It is then extrapolated by
    // repeating the last spacing: keyframes at 1000000 and 3000000 end the island at 5000000.
    auto close = [&](std::int64_t endPos, std::int64_t endTs) {
        island.endPos = endPos;
        if (endTs < 0) {
            const auto n = island.entries.size();
            endTs = n <= 1 ? island.lastTs + kSingleEntryTailUs : 2 * island.lastTs - island.entries[n - 2].ts;
        }
        island.endTs = endTs;
        map.insertIsland(std::move(island));
        // The island was moved from, so it is reset before the next one collects its entries.
        island = {};
        open = false;
    };
    for (; it != keys.end() && it->pos < rangeEnd; ++it) {
        const qxresil::Mp4KeyEntry& k = *it;
        if (abort && abort()) {
            map.addScanned(rangeStart, k.pos);
            return false;
        }
        // A keyframe scanned earlier is not read again. It bounds the open island, and the range
        // still to be recorded restarts at it.
        if (map.scannedAt(k.pos)) {
            if (open) close(k.pos, k.ptsUs);
            map.addScanned(rangeStart, k.pos);
            rangeStart = k.pos;
            continue;
        }
        bool content = false;
        if (k.size > 0) {
            const std::int64_t n = std::min<std::int64_t>(probe, k.size);
            std::int64_t got = reader(k.pos, buf.data(), static_cast<std::uint64_t>(n));
            ++map.probes;
            got = std::min(got, n);
            if (got > 0) {
                map.bytesRead += got;
                // A first length of zeros is allowed, a probe of nothing but
                // zeros is a stretch never written.
                const bool zeros = std::all_of(buf.data(), buf.data() + got, [](std::uint8_t b) { return b == 0; });
                // The 4-byte retry matters when params.lengthSize lies outside 1 to 4, such as 0,
                // which prefixFits refuses outright. For sizes 1 to 3 a fitting 4-byte length
                // implies that the shorter one fits too.
                content = !zeros && (prefixFits(buf.data(), got, params.lengthSize, k.size) ||
                                     (k.size > 4 && got >= 4 && params.lengthSize != 4 &&
                                      prefixFits(buf.data(), got, 4, k.size)));
            }
        }
        if (content) {
            if (!open) {
                open = true;
                island.startPos = k.pos;
                island.firstTs = k.ptsUs;
            }
            island.entries.push_back({k.pos, k.pos + k.size, k.ptsUs, k.ptsUs});
            island.lastTs = k.ptsUs;
        } else if (open) {
            close(k.pos, k.ptsUs);
            if (stopAtFirstIsland) {
                map.addScanned(rangeStart, k.pos);
                return true;
            }
        }
    }
    if (open) {
        // The next keyframe lies beyond the range and is not probed, but its position and time
        // still bound the island. Without one the island runs to the end of the file and close
        // extrapolates the time.
        if (it != keys.end())
            close(it->pos, it->ptsUs);
        else
            close(fileSize, -1);
    }
    // The whole range counts as scanned, although only its keyframe samples were probed.
    map.addScanned(rangeStart, rangeEnd);
    return true;
}

}  // namespace qx

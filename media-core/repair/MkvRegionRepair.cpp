#include "repair/MkvRegionRepair.hpp"

#include "io/EbmlReader.hpp"
#include "io/MkvParsers.hpp"
#include "io/PatternSearch.hpp"
#include "repair/MkvHeaderCrc.hpp"
#include "repair/OggCrcRepair.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace qxresil {

namespace {

constexpr std::int64_t kNoTarget = std::numeric_limits<std::int64_t>::min();
// Phase B needs this many bytes of region, and a chain this many blocks
// (fewer only when it ends exactly at the region's end).
constexpr std::int64_t kScanMinBytes = 30;
constexpr int kChainMinBlocks = 3;
// Blocks this many ticks before the delivery front were already played.
constexpr std::int64_t kTargetMargin = 200;
// Scan positions between two abort tests.
constexpr std::int64_t kAbortStride = 4096;
constexpr std::uint8_t kSimpleBlock = 0xA3, kBlockGroup = 0xA0;

struct Anchor {
    std::int64_t offset = 0;
    std::int64_t timestamp = 0;
};

std::uint32_t crcOf(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint32_t>(crc32_z(0L, data, length));
}

std::uint64_t largestKnownSize(int length) { return (std::uint64_t{1} << (7 * length)) - 2; }

// An EBML size field of `length` bytes holding value, marker bit set.
std::vector<std::uint8_t> sizeField(std::uint64_t value, int length) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    for (int i = length - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = value & 0xFF;
    out[0] = static_cast<std::uint8_t>(out[0] | (0x80 >> (length - 1)));
    return out;
}

// The element at payload[at]: where its size field lies, its length and value.
struct SizeFieldAt {
    std::size_t element = 0;
    std::size_t at = 0;
    int length = 0;
    std::uint64_t value = 0;
};

bool readSizeField(const std::uint8_t* payload, std::size_t size, std::size_t element, SizeFieldAt& out) {
    if (element >= size) return false;
    const std::uint8_t first = payload[element];
    int idLength = 0;
    for (int i = 1; i <= 4 && idLength == 0; ++i)
        if (first & (0x80 >> (i - 1))) idLength = i;
    if (idLength == 0 || element + static_cast<std::size_t>(idLength) >= size) return false;
    const std::size_t at = element + static_cast<std::size_t>(idLength);
    std::uint64_t value = 0;
    bool unknown = false;
    const int length = readEbmlVint(payload + at, size - at, value, unknown);
    if (length == 0 || unknown) return false;
    out = SizeFieldAt{element, at, length, value};
    return true;
}

// The offset where the cluster whose payload begins at payloadStart really
// ends: the next Cluster head whose Timestamp reads, else the end of a file
// that ends within reach; -1 when neither (or aborted).
std::int64_t realClusterEnd(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t payloadStart,
                            const AbortTest* abort, bool& headFound) {
    headFound = false;
    const std::int64_t limit = std::min(fileSize, payloadStart + kMkvRegionClusterReach);
    PatternSearchCache cache;
    std::int64_t from = payloadStart;
    for (int unreadable = 0; unreadable < kMkvRegionUnreadableHeads; ++unreadable) {
        if (aborting(abort)) return -1;
        std::int64_t found = -1;
        if (!findPatternForward(reader, from, limit, qx::kMkvClusterIdBytes, found, abort, &cache)) {
            if (aborting(abort)) return -1;
            return fileSize - payloadStart <= kMkvRegionClusterReach ? fileSize : -1;
        }
        if (qx::readMkvClusterHead(reader, found) >= 0) {
            headFound = true;
            return found;
        }
        from = found + 1;
    }
    return -1;
}

// Phase A over one cluster taken to end at `end`.
bool planClusterEndingAt(const qx::PositionalReader& reader, std::int64_t clusterOffset, const qx::MkvClusterInfo& info,
                         std::int64_t end, const qx::MkvTrackNumbers& tracks, const AbortTest* abort,
                         RecoveryPlan& plan) {
    if (end <= info.afterCrc) return false;
    const std::int64_t n = end - info.payloadStart;
    const auto length = static_cast<std::size_t>(n);
    // Up to 64 MiB, overwritten by the read: left uninitialised.
    const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    std::uint8_t* payload = bytes.get();
    if (reader(info.payloadStart, payload, length) != n) return false;
    const auto crcStart = static_cast<std::size_t>(info.afterCrc - info.payloadStart);
    std::size_t stop = 0, last = 0;
    const bool closes = qx::scanMkvClusterBlocks(payload, length, crcStart, tracks, stop, last);
    const bool sizeRight = info.unknownSize || info.size == n;
    if (closes) {
        const int l = static_cast<int>(info.sizeLength);
        if (sizeRight || l < 1 || l > 8 || static_cast<std::uint64_t>(n) > largestKnownSize(l) ||
            crcOf(payload + crcStart, length - crcStart) != info.crc)
            return false;
        plan.patches.push_back(Patch{clusterOffset + 4, sizeField(static_cast<std::uint64_t>(n), l)});
        plan.kind = "mkv-crc-size";
        plan.evidence = "簇@" + std::to_string(clusterOffset) + " 声明 size " + std::to_string(info.size) +
                        " ≠ 子链闭合到后继簇头的 " + std::to_string(n) + "（原存 CRC-32 相符）：只改 size";
        plan.firstOffset = clusterOffset;
        plan.lastOffset = info.payloadStart;
        return true;
    }
    if (!sizeRight) return false;
    const std::uint32_t syndrome = crcOf(payload + crcStart, length - crcStart) ^ info.crc;
    if (syndrome == 0) return false;  // the bytes are as written: no flip explains a broken chain

    // The last element the walk accepted, and the one it stopped at: a size
    // that grew makes the damaged element itself fail, one that shrank makes
    // the walk stop after it.
    std::array<std::size_t, 2> elements = {last, stop};
    struct Candidate {
        SizeFieldAt field;
        std::uint64_t value = 0;
    };
    std::vector<Candidate> candidates;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const std::size_t element = elements[e];
        if (element < crcStart || element >= length || (e == 1 && element == elements[0])) continue;
        SizeFieldAt field;
        if (!readSizeField(payload, length, element, field)) continue;
        for (int m = 0; m < 7 * field.length; ++m) {
            if (aborting(abort)) return false;
            const std::uint64_t flipped = field.value ^ (std::uint64_t{1} << m);
            if (flipped > largestKnownSize(field.length)) continue;
            const std::size_t byte = field.at + static_cast<std::size_t>(field.length - 1 - m / 8);
            const auto mask = static_cast<std::uint8_t>(1u << (m % 8));
            if (crc32FlipSyndrome(mask, length - 1 - byte) != syndrome) continue;
            payload[byte] ^= mask;
            std::size_t s = 0, l = 0;
            const bool closed = qx::scanMkvClusterBlocks(payload, length, crcStart, tracks, s, l);
            payload[byte] ^= mask;
            if (closed) candidates.push_back(Candidate{field, flipped});
        }
    }
    if (candidates.size() != 1) return false;
    const Candidate& c = candidates.front();
    const std::int64_t at = info.payloadStart + static_cast<std::int64_t>(c.field.at);
    plan.patches.push_back(Patch{at, sizeField(c.value, c.field.length)});
    plan.kind = "mkv-crc-size";
    plan.evidence = "簇@" + std::to_string(clusterOffset) + " 内元素@" +
                    std::to_string(info.payloadStart + static_cast<std::int64_t>(c.field.element)) + " size " +
                    std::to_string(c.field.value) + "→" + std::to_string(c.value) +
                    "（唯一单比特候选，改后子链闭合且原存 CRC-32 相符）";
    plan.firstOffset = at;
    plan.lastOffset = at + c.field.length;
    return true;
}

// Phase A over one cluster: its size, or one size field inside it, proven by
// its stored CRC-32. True when the plan got its patch.
bool planClusterCrcSize(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t clusterOffset,
                        const qx::MkvTrackNumbers& tracks, const AbortTest* abort, RecoveryPlan& plan) {
    qx::MkvClusterInfo info;
    if (!qx::readMkvClusterInfo(reader, clusterOffset, info) || !info.hasCrc) return false;
    bool headFound = false;
    const std::int64_t end = realClusterEnd(reader, fileSize, info.payloadStart, abort, headFound);
    if (end >= 0 && planClusterEndingAt(reader, clusterOffset, info, end, tracks, abort, plan)) return true;
    // The last cluster: the file goes on after it (Cues, Tags), so no chain
    // closes at the file's end; its declared end is judged as well, where a
    // block's size bit can still be proven by the CRC-32.
    const std::int64_t declaredEnd = info.unknownSize || info.size > fileSize - info.payloadStart
                                         ? -1
                                         : info.payloadStart + info.size;
    return !headFound && end >= 0 && declaredEnd > info.afterCrc && declaredEnd < end && !aborting(abort) &&
           planClusterEndingAt(reader, clusterOffset, info, declaredEnd, tracks, abort, plan);
}


// The blocks that follow one another from data[at]: their count and where
// they end (relative to data).
struct Chain {
    int blocks = 0;
    std::size_t end = 0;
    std::int16_t firstTimecode = 0;
};

Chain blockChain(const std::vector<std::uint8_t>& data, std::size_t at, const qx::MkvTrackNumbers& tracks) {
    Chain chain;
    chain.end = at;
    while (chain.end < data.size()) {
        const std::uint8_t id = data[chain.end];
        if (id != kSimpleBlock && id != kBlockGroup) break;
        const std::size_t left = data.size() - chain.end;
        qx::MkvBlockInfo info;
        if (!qx::parseMkvBlock(data.data() + chain.end, left, tracks, static_cast<std::int64_t>(left), info) ||
            info.totalLength <= 0)
            break;
        if (chain.blocks == 0) chain.firstTimecode = info.timecode;
        ++chain.blocks;
        chain.end += static_cast<std::size_t>(info.totalLength);
    }
    return chain;
}

std::vector<std::uint8_t> syntheticClusterHead(std::int64_t timestamp) {
    std::vector<std::uint8_t> head = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xE7, 0x88};
    const auto t = static_cast<std::uint64_t>(timestamp);
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
    return head;
}

// Phase B: synthetic cluster heads over chains of valid blocks in the region.
void planSyntheticHeads(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                        const qx::MkvTrackNumbers& tracks, const std::vector<Anchor>& anchors, std::int64_t target,
                        const AbortTest* abort, RecoveryPlan& plan) {
    const std::int64_t want = std::min(kMkvRegionScanBytes, end - start);
    if (want < kScanMinBytes) return;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(want));
    const std::int64_t got = reader(start, data.data(), data.size());
    if (got < kScanMinBytes) return;
    data.resize(static_cast<std::size_t>(std::min(got, want)));

    int heads = 0;
    std::int64_t previousEnd = start;
    std::int64_t r = start + kMkvSyntheticHeadBytes;
    const std::int64_t dataEnd = start + static_cast<std::int64_t>(data.size());
    std::int64_t nextAbortTest = r;
    while (r < dataEnd && heads < kMkvRegionMaxHeads) {
        if (r >= nextAbortTest) {
            if (aborting(abort)) break;
            nextAbortTest = r + kAbortStride;
        }
        const auto at = static_cast<std::size_t>(r - start);
        if (data[at] != kSimpleBlock && data[at] != kBlockGroup) {
            ++r;
            continue;
        }
        const Chain chain = blockChain(data, at, tracks);
        const std::int64_t chainEnd = start + static_cast<std::int64_t>(chain.end);
        if (chain.blocks < kChainMinBlocks && !(chain.blocks > 0 && chainEnd == end)) {
            ++r;
            continue;
        }
        if (r - kMkvSyntheticHeadBytes < previousEnd) {
            ++r;
            continue;
        }
        const Anchor* anchor = nullptr;
        for (const Anchor& a : anchors)
            if (a.offset <= r && (!anchor || a.offset > anchor->offset)) anchor = &a;
        if (!anchor) break;
        if (target != kNoTarget && anchor->offset < start && chain.firstTimecode < target) {
            // Played already before the damage: no head, the demultiplexer
            // would only deliver these blocks again.
            previousEnd = chainEnd;
            r = chainEnd + kMkvSyntheticHeadBytes;
            continue;
        }
        plan.patches.push_back(Patch{r - kMkvSyntheticHeadBytes, syntheticClusterHead(anchor->timestamp)});
        plan.evidence += "块链@" + std::to_string(r) + "(" + std::to_string(chain.blocks) + " 块, 簇 tc=" +
                         std::to_string(anchor->timestamp) + "); ";
        if (plan.firstOffset < 0) plan.firstOffset = start;
        plan.lastOffset = r;
        ++heads;
        if (chainEnd >= end) break;
        previousEnd = chainEnd;
        r = chainEnd + kMkvSyntheticHeadBytes;
    }
    if (heads > 0) plan.kind = "mkv-cluster";
}

RecoveryPlan planMkvRegionBuffered(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                   std::int64_t end, const qx::RegionQuery& query, std::string& diagnostic,
                                   const AbortTest* abort) {
    RecoveryPlan plan;
    if (!reader || fileSize <= 0 || start < 0) return plan;
    end = std::min(end, fileSize);

    const qx::MkvTrackNumbers tracks = qx::readMkvTrackNumbers(reader, fileSize, abort);
    if (tracks.empty()) {
        diagnostic = "Tracks 轨号不可读";
        return plan;
    }
    std::int64_t enclosingTs = -1;
    const std::int64_t enclosing = qx::findMkvClusterBackward(reader, start, enclosingTs, abort);
    if (enclosing < 0) enclosingTs = -1;

    std::vector<Anchor> anchors;
    if (enclosing >= 0) anchors.push_back(Anchor{enclosing, enclosingTs});
    int kept = 0;
    for (const auto& entry : query.index) {
        if (entry.pos <= start || entry.pos >= end) continue;
        const bool seen = std::any_of(anchors.begin(), anchors.end(),
                                      [&](const Anchor& a) { return a.offset == entry.pos; });
        if (seen) continue;
        anchors.push_back(Anchor{entry.pos, entry.timestamp});
        ++kept;
    }
    // The delivery front relative to the enclosing cluster, less a margin.
    std::int64_t target = kNoTarget, relative = 0, shifted = 0;
    if (enclosingTs >= 0 && query.frontInStreamTb != kNoTarget &&
        !__builtin_sub_overflow(query.frontInStreamTb, enclosingTs, &relative) &&
        !__builtin_sub_overflow(relative, kTargetMargin, &shifted))
        target = shifted;
    diagnostic = "轨号 " + std::to_string(tracks.size()) + " 包围簇@" + std::to_string(enclosing) +
                 " tc=" + std::to_string(enclosingTs) + " 区内索引簇 " + std::to_string(kept);

    if (start >= 1 && enclosing >= 0) {
        if (planClusterCrcSize(reader, fileSize, enclosing, tracks, abort, plan)) return plan;
        std::int64_t previousTs = -1;
        const std::int64_t previous =
            aborting(abort) ? -1 : qx::findMkvClusterBackward(reader, enclosing, previousTs, abort);
        if (previous >= 0 && planClusterCrcSize(reader, fileSize, previous, tracks, abort, plan)) return plan;
    }
    if (aborting(abort) || anchors.empty() || start >= end) return plan;
    planSyntheticHeads(reader, start, end, tracks, anchors, target, abort, plan);
    return plan;
}

}  // namespace

RecoveryPlan planMkvRegion(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                           std::int64_t end, const qx::RegionQuery& query, std::string* note, const AbortTest* abort) {
    std::string scratch;
    std::string& diagnostic = note ? *note : scratch;
    diagnostic.clear();
    // The cluster and scan buffers (up to 64 MiB and 32 MiB) are taken on the
    // read path: without the memory there is no plan, and playback goes on as
    // it would without one.
    try {
        return planMkvRegionBuffered(reader, fileSize, start, end, query, diagnostic, abort);
    } catch (const std::bad_alloc&) {
        diagnostic = "内存不足：不作计划";
        return {};
    }
}

RecoveryPlan planRegion(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                        std::int64_t end, const qx::RegionQuery& query, std::string* note, const AbortTest* abort) {
    if (!query.isOgg) return planMkvRegion(reader, fileSize, start, end, query, note, abort);
    if (note) note->clear();
    if (start < 0 || start >= end) return {};
    const std::int64_t window = std::min(end - start, kOggRegionSpan) + kOggRegionMargin;
    return planOggCrc(reader, fileSize, start, window, abort);
}

}  // namespace qxresil

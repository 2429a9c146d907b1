/*
 * Builds patch plans for two kinds of damage in ASF files: wrong packet-size fields in the header,
 * and a single flipped bit in a media-object fragment's size copy or offset. The size planner
 * derives the packet length from the Data range and proves it on sampled packets. The object
 * planner parses packets in file order and feeds their payloads to a caller-owned tracker, which
 * gathers each stream's fragments until the object number changes; the closed object is then
 * judged and any patch collected in the verdicts, which become a plan at the end. Unfinished
 * objects stay in the tracker, so consecutive windows must share it and follow on from each other.
 */
#include "repair/AsfRepairs.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

namespace qxresil {

namespace {

// A division result below this many bytes is refused as a packet length.
constexpr std::uint32_t kMinImpliedPacket = 64;
// Packet-size verification: every packet of a file of at most this many, else
// the first 2,048, 64 spread over the middle and the last 16.
constexpr std::uint64_t kVerifyAll = 4096;
constexpr std::uint64_t kVerifyHead = 2048;
constexpr std::uint64_t kVerifySpread = 64;
constexpr std::uint64_t kVerifyTail = 16;
// The size-field pair of the File Properties Object.
constexpr std::int64_t kPacketSizeFields = 92;

// Returns ascending packet indices. For 10,000 packets the middle part spans 7,936, so the spread
// takes every 124th packet from 2,048 to 9,860, and the tail runs from 9,984 to 9,999.
std::vector<std::uint64_t> packetsToVerify(std::uint64_t count) {
    std::vector<std::uint64_t> indices;
    if (count <= kVerifyAll) {
        indices.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) indices.push_back(i);
        return indices;
    }
    indices.reserve(kVerifyHead + kVerifySpread + kVerifyTail);
    for (std::uint64_t i = 0; i < kVerifyHead; ++i) indices.push_back(i);
    const std::uint64_t middle = count - (kVerifyHead + kVerifyTail);
    for (std::uint64_t i = 0; i < kVerifySpread; ++i) {
        // The packets lie in the file, so middle < 2^57 and middle × 63 fits.
        indices.push_back(kVerifyHead + middle * i / kVerifySpread);
    }
    for (std::uint64_t i = count - kVerifyTail; i < count; ++i) indices.push_back(i);
    return indices;
}

// Low byte first: 0x1234 at width 2 appends 34 12. Width must not exceed 4, as a larger one would
// shift a 32-bit value by its full size.
void appendLe(std::vector<std::uint8_t>& bytes, std::uint32_t value, std::uint32_t width) {
    for (std::uint32_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A negative earliestMs means no time has been noted yet, so the first call sets it whatever the
// time.
void noteEarliest(std::int64_t& earliestMs, std::uint32_t presentationMs) {
    const auto t = static_cast<std::int64_t>(presentationMs);
    if (earliestMs < 0 || t < earliestMs) earliestMs = t;
}

}  // namespace

void appendLe32(std::vector<std::uint8_t>& bytes, std::uint32_t value) { appendLe(bytes, value, 4); }

// Rests on three values that must fit together: the two packet counts and the Data Object's size.
// A span of 3,200,000 bytes over 1,000 packets implies 3,200 bytes per packet. An inexact
// division, a failed read, a stop or one sampled packet that does not parse gives an empty plan.
RecoveryPlan planAsfPacketSize(const qx::PositionalReader& reader, std::int64_t fileSize,
                               const std::function<bool()>& stop) {
    AsfGeometry g;
    if (!reader || !readAsfGeometry(reader, fileSize, g)) return {};
    if (g.broadcast || g.packetCount == 0 || g.packetCount != g.dataPacketCount) return {};
    // Keeps the unsigned subtraction below from wrapping and leaves at least one byte per packet.
    if (g.dataSize < g.packetCount + static_cast<std::uint64_t>(kAsfDataHeaderSize)) return {};
    if (g.dataSize > static_cast<std::uint64_t>(fileSize - g.dataOffset)) return {};
    const std::uint64_t span = g.dataSize - static_cast<std::uint64_t>(kAsfDataHeaderSize);
    if (span % g.packetCount != 0) return {};
    const std::uint64_t implied = span / g.packetCount;
    if (implied < kMinImpliedPacket || implied > kAsfMaxPacketSize) return {};
    const auto length = static_cast<std::uint32_t>(implied);
    // Both header fields already hold the implied length, so there is nothing to repair.
    if (length == g.minPacketSize && length == g.maxPacketSize) return {};

    const std::vector<std::uint64_t> indices = packetsToVerify(g.packetCount);
    std::vector<std::uint8_t> packet(length);
    const std::int64_t first = g.dataOffset + kAsfDataHeaderSize;
    for (const std::uint64_t index : indices) {
        if (stop && stop()) return {};
        const std::int64_t at = first + static_cast<std::int64_t>(index) * length;
        if (reader(at, packet.data(), length) != static_cast<std::int64_t>(length)) return {};
        const AsfPacketParse parse = parseAsfPacketHeader(packet.data(), packet.size(), g.streamMask);
        // A packet the parser rejects but flags as holding a compressed payload still counts as
        // agreeing with the length.
        if (!parse.ok && !parse.compressedPayload) return {};
    }

    RecoveryPlan plan;
    // The minimum and maximum sizes are adjacent 4-byte fields, so one 8-byte patch rewrites both
    // to the same length.
    Patch patch{g.filePropertiesOffset + kPacketSizeFields, {}};
    appendLe32(patch.bytes, length);
    appendLe32(patch.bytes, length);
    plan.patches.push_back(std::move(patch));
    plan.firstOffset = g.filePropertiesOffset + kPacketSizeFields;
    plan.lastOffset = plan.firstOffset + 8;
    plan.kind = "asf-packet-size";
    plan.evidence = "File Properties 包长 " + std::to_string(g.minPacketSize) + "/" + std::to_string(g.maxPacketSize) +
                    " 与 Data 范围÷包数 " + std::to_string(length) + " 矛盾（两份包数 " +
                    std::to_string(g.packetCount) + " 一致，验证 " + std::to_string(indices.size()) +
                    " 个包闭合）→ 改写包长";
    return plan;
}

// Takes the pairs by value because it sorts them. Each offset must equal the bytes covered so far,
// so gaps, overlaps and duplicates all fail: (0,100),(100,50) tiles 150, while (0,100),(120,50)
// stops at 120. The 64-bit sum cannot wrap as a 32-bit one could.
bool fragmentsTileObject(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, std::uint64_t size) {
    std::sort(pairs.begin(), pairs.end());
    std::uint64_t covered = 0;
    for (const auto& [offset, length] : pairs) {
        if (offset != covered) return false;
        covered += length;
    }
    return covered == size;
}

namespace {

// judgeAsfMediaObject over the patch list alone (the tracker judges every
// object it closes, so it builds no plan for each).
void judgeObject(const std::vector<AsfFragment>& fragments, PatchList& patches, int& sizeRepairs, int& offsetRepairs,
                 std::int64_t& verified, std::int64_t& undecided, std::int64_t& earliestMs) {
    // A lone fragment has no other to be compared with; it counts neither as verified nor as
    // undecided.
    if (fragments.size() < 2) return;
    const std::uint32_t time = fragments.front().presentationTimeMs;
    for (const AsfFragment& f : fragments)
        if (f.presentationTimeMs != time) {
            ++undecided;
            return;
        }
    // The usual object: fragments in order, one size copy, tiling it.
    {
        // This path needs no allocation or sort, which matters because every closed object comes
        // through here.
        const std::uint32_t m = fragments.front().objectSizeCopy;
        std::uint64_t covered = 0;
        bool inOrder = true;
        for (const AsfFragment& f : fragments) {
            if (f.objectSizeCopy != m || f.offsetIntoObject != covered) {
                inOrder = false;
                break;
            }
            covered += f.payloadLength;
        }
        if (inOrder && covered == m) {
            ++verified;
            return;
        }
    }
    std::uint64_t sum = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    pairs.reserve(fragments.size());
    for (const AsfFragment& f : fragments) {
        sum += f.payloadLength;
        pairs.emplace_back(f.offsetIntoObject, f.payloadLength);
    }
    const std::uint32_t m = fragments.front().objectSizeCopy;
    const bool copiesAgree = std::all_of(fragments.begin(), fragments.end(),
                                         [&](const AsfFragment& f) { return f.objectSizeCopy == m; });
    if (copiesAgree) {
        if (fragmentsTileObject(pairs, m)) {
            ++verified;
            return;
        }
        // Moving a fragment leaves the payload sum unchanged, so an offset repair can only help
        // when the agreed size already equals that sum.
        if (m == 0 || m != sum) {
            ++undecided;
            return;
        }
        // One flipped bit of one fragment's offset field that makes the
        // fragments tile. The others fix where that fragment must lie (the one
        // hole of its length they leave), so each fragment is one comparison.
        std::vector<std::size_t> order(fragments.size());
        // Sorted once by offset and reused for each candidate, which the walk below simply skips.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pairs[a] < pairs[b]; });
        int candidates = 0;
        std::size_t which = 0;
        std::uint32_t repaired = 0;
        // Sizes of 100 each at offsets 0, 116 and 200, object size 300: without the second
        // fragment the others leave a hole at 100, and 116 xor 100 is 16, one bit, so 100 is its
        // repair. Leaving out either other fragment gives no fit. The search ends at two
        // candidates, since the answer is then ambiguous.
        for (std::size_t i = 0; i < fragments.size() && candidates < 2; ++i) {
            const std::uint32_t width = fragments[i].offsetFieldWidth;
            // With no offset field in the packet there are no bytes to patch.
            if (width == 0) continue;
            const std::uint64_t length = pairs[i].second;
            std::uint64_t covered = 0;
            std::int64_t hole = -1;
            bool fits = true;
            for (const std::size_t k : order) {
                if (k == i) continue;
                if (pairs[k].first != covered) {
                    if (hole >= 0 || pairs[k].first != covered + length) {
                        fits = false;
                        break;
                    }
                    hole = static_cast<std::int64_t>(covered);
                    covered += length;
                }
                covered += pairs[k].second;
            }
            if (!fits) continue;
            // The other fragments left no gap, so this one can only belong after them.
            if (hole < 0) {
                hole = static_cast<std::int64_t>(covered);
                covered += length;
            }
            if (covered != sum || hole > std::numeric_limits<std::uint32_t>::max()) continue;
            const std::uint32_t flipped = static_cast<std::uint32_t>(hole) ^ pairs[i].first;
            // A fragment already in its place gives zero here and is refused. The differing bit
            // must also lie inside the stored field: bits 0 to 7 for a one-byte offset.
            if (std::popcount(flipped) != 1 || std::countr_zero(flipped) >= static_cast<int>(width * 8)) continue;
            ++candidates;
            which = i;
            repaired = static_cast<std::uint32_t>(hole);
        }
        // Two 64-byte fragments both at offset 0 give two candidates, as either could move to 64,
        // so the object stays undecided.
        if (candidates != 1) {
            ++undecided;
            return;
        }
        // The new offset is written at the field's own width, so the packet's layout does not
        // shift.
        const AsfFragment& f = fragments[which];
        Patch patch{f.packetPos + f.offsetFieldPos, {}};
        appendLe(patch.bytes, repaired, f.offsetFieldWidth);
        patches.push_back(std::move(patch));
        ++offsetRepairs;
        noteEarliest(earliestMs, time);
        return;
    }
    // The size copies disagree: one copy a single bit away from the payload sum.
    if (sum < 1 || sum > std::numeric_limits<std::uint32_t>::max()) {
        ++undecided;
        return;
    }
    const auto s = static_cast<std::uint32_t>(sum);
    std::size_t differing = 0, equal = 0, which = 0;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        if (fragments[i].objectSizeCopy == s) {
            ++equal;
        } else {
            ++differing;
            which = i;
        }
    }
    // Three 100-byte fragments with copies 300, 300 and 44 pass: only 44 differs from the sum, and
    // 44 xor 300 is 256, one bit. At least one copy must back the sum, and the offsets must tile
    // it, before a copy is rewritten.
    if (differing != 1 || equal == 0 || std::popcount(fragments[which].objectSizeCopy ^ s) != 1 ||
        !fragmentsTileObject(pairs, s)) {
        ++undecided;
        return;
    }
    const AsfFragment& f = fragments[which];
    Patch patch{f.packetPos + f.objectSizePos, {}};
    appendLe32(patch.bytes, s);
    patches.push_back(std::move(patch));
    ++sizeRepairs;
    noteEarliest(earliestMs, time);
}

}  // namespace

// Fills only the plan's patch list; kind, evidence and offsets are left to the caller. The
// counters are added to, not reset.
void judgeAsfMediaObject(const std::vector<AsfFragment>& fragments, RecoveryPlan& plan, int& sizeRepairs,
                         int& offsetRepairs, std::int64_t& verified, std::int64_t& undecided, std::int64_t& earliestMs) {
    judgeObject(fragments, plan.patches, sizeRepairs, offsetRepairs, verified, undecided, earliestMs);
}

// Reads the geometry itself, then runs the overload below. When that fails, scannedTo is left
// untouched, so callers should preset it.
RecoveryPlan planAsfObjectFragments(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                    std::int64_t span, const std::function<bool()>& stop, AsfObjectTracker& tracker,
                                    std::int64_t* scannedTo, std::int64_t* earliestMs) {
    if (earliestMs) *earliestMs = -1;
    AsfGeometry g;
    if (!reader || !readAsfGeometry(reader, fileSize, g)) return {};
    return planAsfObjectFragments(reader, fileSize, g, start, span, stop, tracker, scannedTo, earliestMs);
}

// Feed each packet once and in file order: a repeated packet would add its fragments twice and the
// object would no longer tile.
void trackAsfPacketObjects(AsfObjectTracker& tracker, std::int64_t packetPos,
                           const std::vector<AsfPayloadInfo>& payloads, AsfObjectVerdicts& verdicts) {
    for (const AsfPayloadInfo& p : payloads) {
        AsfObjectTracker::Pending& pending = tracker.streams[p.streamNumber];
        // A new object number on the same stream is what closes the previous object; interleaved
        // payloads of other streams do not.
        if (!pending.fragments.empty() && p.mediaObjectNumber != pending.objectNumber) {
            judgeObject(pending.fragments, verdicts.patches, verdicts.sizeRepairs, verdicts.offsetRepairs,
                        tracker.verified, tracker.undecided, verdicts.earliestMs);
            pending.fragments.clear();
        }
        pending.objectNumber = p.mediaObjectNumber;
        // Fragments past the cap are dropped to bound memory, so such an object is judged on those
        // kept.
        if (pending.fragments.size() >= AsfObjectTracker::kMaxFragments) continue;
        pending.fragments.push_back(AsfFragment{packetPos, p.objectSizePos, p.offsetFieldPos, p.offsetFieldWidth,
                                                p.offsetIntoObject, p.payloadLength, p.objectSize,
                                                p.presentationTimeMs});
    }
}

// For the end of the data, where no later payload will close the last object of each stream. The
// tracker's counts are kept.
void judgeAsfPendingObjects(AsfObjectTracker& tracker, AsfObjectVerdicts& verdicts) {
    for (auto& [stream, pending] : tracker.streams) {
        judgeObject(pending.fragments, verdicts.patches, verdicts.sizeRepairs, verdicts.offsetRepairs,
                    tracker.verified, tracker.undecided, verdicts.earliestMs);
        pending.fragments.clear();
    }
}

// Without patches the plan stays empty and earliestMs is -1. The verified and undecided counts in
// the evidence run over the tracker's whole life, the repair counts only over these verdicts.
RecoveryPlan finishAsfObjectPlan(AsfObjectVerdicts&& verdicts, const AsfObjectTracker& tracker,
                                 std::uint64_t prerollMs, std::int64_t* earliestMs) {
    RecoveryPlan plan;
    if (earliestMs) *earliestMs = -1;
    if (verdicts.patches.empty()) return plan;
    plan.patches = std::move(verdicts.patches);
    // Presentation times count the preroll; the stream's timeline does not.
    const std::int64_t earliest = verdicts.earliestMs;
    // With a preroll of 3,000 ms, an earliest time of 5,000 becomes 2,000, and one of 2,000 is
    // held at 0.
    if (earliestMs && earliest >= 0)
        *earliestMs =
            prerollMs >= static_cast<std::uint64_t>(earliest) ? 0 : earliest - static_cast<std::int64_t>(prerollMs);
    plan.kind = "asf-object-fragments";
    plan.evidence = "ASF 媒体对象跨片证据：" + std::to_string(verdicts.sizeRepairs) +
                    " 份对象大小副本与其余副本 / 片段区间矛盾、" + std::to_string(verdicts.offsetRepairs) +
                    " 个片段 offset 让区间不完整 → 单比特唯一候选改回（" + std::to_string(tracker.verified) +
                    " 个对象核对通过、" + std::to_string(tracker.undecided) + " 个无法裁决）";
    // Patches are listed in the order their objects closed, not by offset, so the range needs a
    // full pass.
    plan.firstOffset = plan.patches.front().offset;
    plan.lastOffset = plan.patches.front().end();
    for (const Patch& p : plan.patches) {
        plan.firstOffset = std::min(plan.firstOffset, p.offset);
        plan.lastOffset = std::max(plan.lastOffset, p.end());
    }
    return plan;
}

RecoveryPlan planAsfObjectFragments(const qx::PositionalReader& reader, std::int64_t fileSize, const AsfGeometry& g,
                                    std::int64_t start, std::int64_t span, const std::function<bool()>& stop,
                                    AsfObjectTracker& tracker, std::int64_t* scannedTo, std::int64_t* earliestMs) {
    if (earliestMs) *earliestMs = -1;
    AsfPacketWindow window;
    if (!reader || !asfPacketWindow(g, fileSize, start, span, window)) return {};
    AsfObjectVerdicts verdicts;
    const std::int64_t size = window.packetSize;
    std::vector<std::uint8_t> packet(window.packetSize);
    std::vector<AsfPayloadInfo> payloads;
    std::int64_t pos = window.first;
    while (pos + size <= window.end) {
        // A stop or short read ends the loop but keeps the verdicts gathered so far.
        if (stop && stop()) break;
        if (reader(pos, packet.data(), window.packetSize) != size) break;
        // A packet that does not parse adds no fragments, yet the scan moves on to the next one.
        if (parseAsfPacketHeader(packet.data(), packet.size(), g.streamMask, &payloads).ok)
            trackAsfPacketObjects(tracker, pos, payloads, verdicts);
        pos += size;
    }
    // Pending objects are judged only when no whole packet is left in the Data Object. Earlier,
    // their remaining fragments may come in the next window, and judging now would split them.
    if (pos + size > window.dataEnd) judgeAsfPendingObjects(tracker, verdicts);
    // The first packet not consumed, which is where the next window must start.
    if (scannedTo) *scannedTo = pos;
    return finishAsfObjectPlan(std::move(verdicts), tracker, g.prerollMs, earliestMs);
}

}  // namespace qxresil

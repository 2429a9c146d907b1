#include "repair/MkvFlacLacing.hpp"

#include "io/EbmlReader.hpp"
#include "io/MkvParsers.hpp"
#include "repair/Ac3SyncframeCheck.hpp"
#include "repair/Crc16.hpp"
#include "repair/FlacFrameHeader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace qxresil {

namespace {

constexpr std::uint32_t kClusterId = 0x1F43B675, kSimpleBlockId = 0xA3, kBlockGroupId = 0xA0, kBlockId = 0xA1;
constexpr std::uint32_t kSkippedChildIds[] = {0xE7 /* Timestamp */, 0xEC /* Void */, 0x5854 /* SilentTracks */,
                                              0xA7 /* Position */,  0xAB /* PrevSize */, 0xAF /* EncryptedBlock */,
                                              0xBF /* CRC-32 */};
constexpr int kMaxClusters = 4096;
constexpr int kMaxClusterChildren = 200000;
constexpr int kMaxGroupChildren = 16;
constexpr std::int64_t kMinClusterChildBytes = 3;
constexpr std::size_t kBlockHeadRead = 12;
constexpr std::uint64_t kMaxTrackNumber = 1000000;
// The smallest frame: a header of at least 6 bytes, some subframe bytes and the CRC-16.
constexpr std::size_t kMinFrameBytes = 10;

FlacStreamState stateOf(const qx::FlacFrameHeader& h) {
    FlacStreamState s;
    s.blockSize = static_cast<std::int32_t>(h.blockSize);
    s.sampleRate = static_cast<std::int32_t>(h.sampleRate);
    s.channels = static_cast<std::int32_t>(h.channels);
    s.bitsPerSample = static_cast<std::int32_t>(h.bitsPerSample);
    s.variableBlockSize = h.variableBlockSize;
    s.number = static_cast<std::int64_t>(h.codedNumber);
    s.headerLength = h.headerLength;
    return s;
}

bool sameParameters(const qx::FlacFrameHeader& h, const FlacStreamState& s) {
    return h.variableBlockSize == s.variableBlockSize && static_cast<std::int32_t>(h.channels) == s.channels &&
           static_cast<std::int32_t>(h.bitsPerSample) == s.bitsPerSample &&
           static_cast<std::int32_t>(h.sampleRate) == s.sampleRate;
}

std::int64_t nextNumber(const FlacStreamState& s) { return s.number + (s.variableBlockSize ? s.blockSize : 1); }

// A header at `at` of the frame that would follow `after`.
bool nextFrameHeaderAt(const std::uint8_t* p, std::size_t available, const FlacStreamState& after) {
    qx::FlacFrameHeader h;
    return qx::parseFlacFrameHeader(p, available, &h) && sameParameters(h, after) &&
           static_cast<std::int64_t>(h.codedNumber) == nextNumber(after);
}

// The frame's CRC-16 closes, and no point inside it where the CRC so far is
// 0 starts the header of the frame after it (the frame would then hold two).
bool frameBytesValid(const std::uint8_t* frame, std::size_t size, const FlacStreamState& state) {
    std::uint16_t crc = 0;
    std::size_t done = 0;
    std::size_t at = static_cast<std::size_t>(state.headerLength);
    while (at + kMinFrameBytes <= size) {
        const void* hit = std::memchr(frame + at, 0xFF, size - kMinFrameBytes + 1 - at);
        if (!hit) break;
        const auto i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - frame);
        if ((frame[i + 1] & 0xFE) == 0xF8) {
            crc = qx::crc16Msb8005(frame + done, i - done, crc);
            done = i;
            if (crc == 0 && nextFrameHeaderAt(frame + i, size - i, state)) return false;
        }
        at = i + 1;
    }
    return qx::crc16Msb8005(frame + done, size - done, crc) == 0;
}

// The bytes from the count byte p[0] (left bytes after the flags) that a
// read of the lacing table reaches, a failed read included (an EBML size
// field that does not parse may run 8 bytes on); past `limit` the read stops
// and limit + 1 is answered. 0 without lacing.
std::size_t lacingTableReach(std::uint8_t lacing, const std::uint8_t* p, std::size_t left, std::size_t limit) {
    if (lacing == 0 || lacing > 3 || left == 0) return 0;
    const std::size_t count = p[0];
    const std::size_t end = std::min(left, limit + 1);
    std::size_t at = 1;
    if (lacing == 1) {
        for (std::size_t i = 0; i < count && at < end; ++i)
            while (at < end && p[at++] == 0xFF) {
            }
    } else if (lacing == 3) {
        for (std::size_t i = 0; i < count && at < end; ++i) {
            std::uint64_t value = 0;
            bool unknown = false;
            const int n = readEbmlVint(p + at, end - at, value, unknown);
            if (n == 0) return std::min(end, at + 8);
            at += static_cast<std::size_t>(n);
        }
    }
    return std::min(at, end);
}

bool isSkippedChild(std::uint32_t id) {
    return std::find(std::begin(kSkippedChildIds), std::end(kSkippedChildIds), id) != std::end(kSkippedChildIds);
}

// One walk of planMkvFlacLacing.
struct WalkContext {
    const qx::PositionalReader& reader;
    const std::vector<std::int32_t>& tracks;
    const std::vector<std::int32_t>& ac3Tracks;
    RecoveryPlan& plan;
    FlacLacingStats& stats;
    std::map<std::int32_t, FlacStreamState> known;
    FlacTrialBounds bounds;
    std::vector<std::uint8_t> payload;
};

// Judges one block payload at `offset` of `size` bytes: a unique fix becomes
// a patch, a valid block passes, anything else is undecided and its track's
// state is forgotten. Blocks of other tracks, of a size outside the limits or
// that cannot be read are ignored.
void checkMkvFlacBlock(WalkContext& ctx, std::int64_t offset, std::int64_t size) {
    if (size < static_cast<std::int64_t>(kFlacLacingMinPayload) ||
        size > static_cast<std::int64_t>(kFlacLacingMaxPayload))
        return;
    std::uint8_t head[kBlockHeadRead];
    const std::int64_t want = std::min<std::int64_t>(size, kBlockHeadRead);
    const std::int64_t got = ctx.reader(offset, head, static_cast<std::uint64_t>(want));
    if (got < 4) return;
    std::uint64_t track = 0;
    bool allOnes = false;
    const int n = readEbmlVint(head, static_cast<std::size_t>(std::min(got, want)), track, allOnes);
    const auto listed = [&](const std::vector<std::int32_t>& tracks) {
        return std::find(tracks.begin(), tracks.end(), static_cast<std::int32_t>(track)) != tracks.end();
    };
    if (n == 0 || allOnes || track > kMaxTrackNumber) return;
    const bool flac = listed(ctx.tracks);
    if (!flac && !listed(ctx.ac3Tracks)) return;
    const auto length = static_cast<std::size_t>(size);
    const std::size_t flagsIndex = static_cast<std::size_t>(n) + 2;
    if (flagsIndex >= length) return;
    ctx.payload.resize(length);
    if (ctx.reader(offset, ctx.payload.data(), length) != size) return;
    ++ctx.stats.checkedBlocks;

    const auto number = static_cast<std::int32_t>(track);
    const auto knownIt = ctx.known.find(number);
    const FlacStreamState* state = knownIt != ctx.known.end() ? &knownIt->second : nullptr;
    FlacLacingFix fix;
    bool valid = false;
    FlacStreamState after;
    const auto judge = [&](const FlacStreamState* before) {
        if (flac) return fixFlacLacingBit(ctx.payload.data(), length, flagsIndex, before, fix, valid, after, &ctx.bounds);
        // AC-3 and E-AC-3 frames keep only their sample rate from block to block.
        after = FlacStreamState{};
        return fixAc3LacingBit(ctx.payload.data(), length, flagsIndex, before ? before->sampleRate : 0, fix, valid,
                               after.sampleRate, &ctx.bounds);
    };
    bool fixed = judge(state);
    // The block may begin a new run (blocks before it were skipped or
    // undecided): judged again on its own.
    if (state && !fixed && !valid) fixed = judge(nullptr);
    if (fixed) {
        ctx.plan.patches.push_back(Patch{offset + static_cast<std::int64_t>(fix.offset), {fix.byte}});
        ctx.known[number] = after;
    } else if (valid) {
        ++ctx.stats.passedBlocks;
        ctx.known[number] = after;
    } else {
        ++ctx.stats.undecidedBlocks;
        ctx.known.erase(number);
    }
}

// The Block of a BlockGroup among its first children.
void checkBlockGroup(WalkContext& ctx, const EbmlHeader& group) {
    const std::int64_t end = group.payloadOffset + group.payloadSize;
    std::int64_t at = group.payloadOffset;
    for (int i = 0; i < kMaxGroupChildren && at < end; ++i) {
        EbmlHeader child;
        if (!readEbmlHeaderAt(ctx.reader, at, 2, child) || child.unknownSize ||
            child.payloadSize > end - child.payloadOffset)
            return;
        if (child.id == kBlockId) {
            checkMkvFlacBlock(ctx, child.payloadOffset, child.payloadSize);
            return;
        }
        at = child.payloadOffset + child.payloadSize;
    }
}

}  // namespace

namespace {

// flacLacingMatchesFrames, telling a frame the budget could not pay for
// (unpaid) from a frame that failed.
bool matchFrames(const std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, std::uint8_t flags,
                 const FlacStreamState* known, FlacStreamState& out, std::int64_t* crcBudget, bool& unpaid) {
    unpaid = false;
    if (!payload || flagsIndex >= length) return false;
    thread_local std::vector<std::size_t> sizes;
    thread_local std::vector<FlacStreamState> states;
    const std::size_t first = flagsIndex + 1;
    std::size_t table = 0;
    if (!qx::splitMkvLacing(static_cast<std::uint8_t>((flags >> 1) & 3), payload + first, length - first, sizes,
                            &table))
        return false;
    // Every header first: they are cheap, and a wrong split almost always
    // fails on one before any frame's CRC is computed.
    states.clear();
    FlacStreamState previous;
    bool havePrevious = known != nullptr;
    if (known) previous = *known;
    std::size_t at = first + table;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t size = sizes[i];
        qx::FlacFrameHeader h;
        if (size < kMinFrameBytes || !qx::parseFlacFrameHeader(payload + at, size, &h) || size < h.headerLength + 2u)
            return false;
        if (havePrevious) {
            if (!sameParameters(h, previous) || static_cast<std::int64_t>(h.codedNumber) != nextNumber(previous))
                return false;
            // A fixed-blocksize stream never grows its blocks and shortens
            // only its last frame.
            const auto blockSize = static_cast<std::int32_t>(h.blockSize);
            const bool last = i + 1 == sizes.size();
            if (!h.variableBlockSize && (blockSize > previous.blockSize || (blockSize < previous.blockSize && !last)))
                return false;
        }
        previous = stateOf(h);
        havePrevious = true;
        states.push_back(previous);
        at += size;
    }
    if (at != length || states.empty()) return false;
    at = first + table;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (crcBudget) {
            if (*crcBudget < static_cast<std::int64_t>(sizes[i])) {
                unpaid = true;
                return false;
            }
            *crcBudget -= static_cast<std::int64_t>(sizes[i]);
        }
        if (!frameBytesValid(payload + at, sizes[i], states[i])) return false;
        at += sizes[i];
    }
    out = states.back();
    return true;
}

}  // namespace

bool flacLacingMatchesFrames(const std::uint8_t* payload, std::size_t length, std::size_t flagsIndex,
                             std::uint8_t flags, const FlacStreamState* known, FlacStreamState& out,
                             std::int64_t* crcBudget) {
    bool unpaid = false;
    return matchFrames(payload, length, flagsIndex, flags, known, out, crcBudget, unpaid);
}

namespace {

// The single-bit trials of a block that does not match as it stands: the
// lacing bits of the flags byte and every bit of the lacing table as the
// stored bytes read it (one flipped bit of the table changes nothing read
// before it, so that read passes it). match(flags, state, crcBudget, unpaid)
// judges the payload as it then stands. True with fix and out when exactly
// one trial matched.
template <typename Match>
bool tryLacingBits(std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, FlacTrialBounds* bounds,
                   const Match& match, FlacLacingFix& fix, FlacStreamState& out) {
    if (length > (bounds ? bounds->maxPayload : kFlacLacingTrialMaxPayload)) return false;
    std::int64_t* budget = bounds ? &bounds->crcBudget : nullptr;
    const std::size_t first = flagsIndex + 1;
    const std::size_t reach = lacingTableReach(static_cast<std::uint8_t>((payload[flagsIndex] >> 1) & 3),
                                               payload + first, length - first, kFlacLacingTrialBytes);
    const std::size_t end = std::min({length, first + reach, flagsIndex + kFlacLacingTrialBytes});
    int found = 0;
    FlacLacingFix candidate;
    FlacStreamState state, candidateState;
    for (std::size_t i = flagsIndex; i < end; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const auto mask = static_cast<std::uint8_t>(1u << bit);
            if (i == flagsIndex && mask != 0x02 && mask != 0x04) continue;  // only the lacing type
            payload[i] ^= mask;
            const std::uint8_t changed = payload[i];
            const std::uint8_t flags = payload[flagsIndex];
            bool unpaid = false;
            if (bounds) {
                // The table this trial reads, paid for before it is read.
                const auto limit = static_cast<std::size_t>(
                    std::clamp<std::int64_t>(bounds->tableBudget, 0, static_cast<std::int64_t>(length)));
                const std::size_t read =
                    lacingTableReach(static_cast<std::uint8_t>((flags >> 1) & 3), payload + first, length - first, limit);
                unpaid = read > limit;
                bounds->tableBudget -= static_cast<std::int64_t>(std::min(read, limit));
            }
            const bool matches = !unpaid && (flags & 0x70) == 0 && match(flags, state, budget, unpaid);
            payload[i] ^= mask;
            // A trial the budget could not pay for leaves the outcome open.
            if (unpaid) return false;
            if (!matches) continue;
            if (++found > 1) return false;
            candidate = FlacLacingFix{i, changed};
            candidateState = state;
        }
    }
    if (found != 1) return false;
    fix = candidate;
    out = candidateState;
    return true;
}

// Whether lace[0, size) is one AC-3 or E-AC-3 syncframe (an E-AC-3 one with
// the dependent substream frames that belong to it) ending exactly there,
// each of the length its header states with its CRC-16 closing, all of one
// sample rate (rate, when not 0; set to the frames' otherwise). Two whole
// independent frames are never one lace: the lace count that says so is
// wrong.
bool ac3LaceValid(const std::uint8_t* lace, std::size_t size, int& rate, std::int64_t* crcBudget, bool& unpaid) {
    std::size_t at = 0;
    if (size == 0) return false;
    while (at < size) {
        qx::Ac3FrameHeader h;
        if (!qx::parseAc3FrameHeader(lace + at, size - at, &h)) return false;
        if (at > 0 && (!h.eac3 || (lace[at + 2] >> 6) != 1)) return false;  // not a dependent substream
        const auto frame = static_cast<std::size_t>(h.length);
        if (frame > size - at || (rate != 0 && h.sampleRate != rate)) return false;
        if (crcBudget) {
            if (*crcBudget < static_cast<std::int64_t>(frame)) {
                unpaid = true;
                return false;
            }
            *crcBudget -= static_cast<std::int64_t>(frame);
        }
        if (!qx::ac3FrameCrcValid(lace + at, frame, h.eac3)) return false;
        rate = h.sampleRate;
        at += frame;
    }
    return true;
}

bool ac3Matches(const std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, std::uint8_t flags,
                const FlacStreamState* known, FlacStreamState& out, std::int64_t* crcBudget, bool& unpaid) {
    unpaid = false;
    if (!payload || flagsIndex >= length) return false;
    thread_local std::vector<std::size_t> sizes;
    const std::size_t first = flagsIndex + 1;
    std::size_t table = 0;
    if (!qx::splitMkvLacing(static_cast<std::uint8_t>((flags >> 1) & 3), payload + first, length - first, sizes,
                            &table))
        return false;
    // Every lace's first header first: a wrong split almost always fails on
    // one before any frame's CRC is computed.
    int rate = known ? known->sampleRate : 0;
    std::size_t at = first + table;
    for (const std::size_t size : sizes) {
        qx::Ac3FrameHeader h;
        if (size < 8 || !qx::parseAc3FrameHeader(payload + at, size, &h) || static_cast<std::size_t>(h.length) > size ||
            (rate != 0 && h.sampleRate != rate))
            return false;
        rate = h.sampleRate;
        at += size;
    }
    at = first + table;
    for (const std::size_t size : sizes) {
        if (!ac3LaceValid(payload + at, size, rate, crcBudget, unpaid)) return false;
        at += size;
    }
    out = FlacStreamState{};
    out.sampleRate = rate;
    return true;
}

}  // namespace

bool fixFlacLacingBit(std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, const FlacStreamState* known,
                      FlacLacingFix& fix, bool& alreadyValid, FlacStreamState& out, FlacTrialBounds* bounds) {
    alreadyValid = false;
    if (!payload || flagsIndex >= length || length - flagsIndex < 2) return false;
    FlacStreamState state;
    if (flacLacingMatchesFrames(payload, length, flagsIndex, payload[flagsIndex], known, state)) {
        alreadyValid = true;
        out = state;
        return false;
    }
    return tryLacingBits(
        payload, length, flagsIndex, bounds,
        [&](std::uint8_t flags, FlacStreamState& trial, std::int64_t* budget, bool& unpaid) {
            return matchFrames(payload, length, flagsIndex, flags, known, trial, budget, unpaid);
        },
        fix, out);
}

bool ac3LacingMatchesFrames(const std::uint8_t* payload, std::size_t length, std::size_t flagsIndex,
                            std::uint8_t flags, int knownRate, int& rate) {
    FlacStreamState known, out;
    known.sampleRate = knownRate;
    bool unpaid = false;
    if (!ac3Matches(payload, length, flagsIndex, flags, knownRate > 0 ? &known : nullptr, out, nullptr, unpaid))
        return false;
    rate = out.sampleRate;
    return true;
}

bool fixAc3LacingBit(std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, int knownRate,
                     FlacLacingFix& fix, bool& alreadyValid, int& rate, FlacTrialBounds* bounds) {
    alreadyValid = false;
    if (!payload || flagsIndex >= length || length - flagsIndex < 2) return false;
    if (ac3LacingMatchesFrames(payload, length, flagsIndex, payload[flagsIndex], knownRate, rate)) {
        alreadyValid = true;
        return false;
    }
    FlacStreamState known;
    known.sampleRate = knownRate;
    FlacStreamState out;
    if (!tryLacingBits(
            payload, length, flagsIndex, bounds,
            [&](std::uint8_t flags, FlacStreamState& trial, std::int64_t* budget, bool& unpaid) {
                return ac3Matches(payload, length, flagsIndex, flags, knownRate > 0 ? &known : nullptr, trial, budget,
                                  unpaid);
            },
            fix, out))
        return false;
    rate = out.sampleRate;
    return true;
}

RecoveryPlan planMkvFlacLacing(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                               std::int64_t span, const std::vector<std::int32_t>& flacTracks, int blockLimit,
                               const AbortTest* abort, FlacLacingStats& stats, FlacTrialBounds bounds,
                               const std::vector<std::int32_t>& ac3Tracks) {
    RecoveryPlan plan;
    stats = FlacLacingStats{};
    stats.resumePosition = start;
    if (!reader || start < 0 || span <= 0 || fileSize <= 0 || (flacTracks.empty() && ac3Tracks.empty()) ||
        blockLimit <= 0)
        return plan;
    const std::int64_t end = std::min(fileSize, span > INT64_MAX - start ? INT64_MAX : start + span);
    WalkContext ctx{reader, flacTracks, ac3Tracks, plan, stats, {}, bounds, {}};
    std::int64_t pos = start;
    bool stop = false;
    for (int clusters = 0; clusters < kMaxClusters && !stop && stats.checkedBlocks < blockLimit; ++clusters) {
        if (aborting(abort)) break;
        if (pos + 8 >= (clusters == 0 ? fileSize : end)) break;
        EbmlHeader cluster;
        if (!readEbmlHeaderAt(reader, pos, 8, cluster) || cluster.id != kClusterId) break;
        const std::int64_t clusterEnd =
            cluster.unknownSize || cluster.payloadSize > fileSize - cluster.payloadOffset
                ? fileSize
                : cluster.payloadOffset + cluster.payloadSize;
        if (clusterEnd - cluster.payloadOffset <= 2) break;
        std::int64_t at = cluster.payloadOffset;
        std::int64_t next = cluster.unknownSize ? -1 : clusterEnd;
        for (int children = 0; children < kMaxClusterChildren; ++children) {
            if (aborting(abort)) {
                stop = true;
                break;
            }
            if (clusterEnd - at < kMinClusterChildBytes || stats.checkedBlocks >= blockLimit) break;
            const bool firstChild = children == 0;
            EbmlHeader child;
            const bool readable = readEbmlHeaderAt(reader, at, 2, child);
            if (readable && child.id == kClusterId) {
                if (firstChild) stop = true;
                break;
            }
            const bool fits = readable && !child.unknownSize && child.payloadSize <= clusterEnd - child.payloadOffset;
            const bool listed = fits && (child.id == kSimpleBlockId || child.id == kBlockGroupId || isSkippedChild(child.id));
            if (!listed) {
                // A first child that makes no sense: a cluster of known size
                // is passed over, one of unknown size cannot be.
                if (firstChild && cluster.unknownSize) stop = true;
                break;
            }
            if (child.id == kSimpleBlockId) checkMkvFlacBlock(ctx, child.payloadOffset, child.payloadSize);
            else if (child.id == kBlockGroupId && child.payloadSize > 2) checkBlockGroup(ctx, child);
            at = child.payloadOffset + child.payloadSize;
        }
        if (stop) {
            pos = at;
            break;
        }
        pos = next < 0 ? at : next;
    }
    stats.resumePosition = pos;
    if (plan.patches.empty()) return plan;
    plan.kind = "mkv-flac-lacing";
    plan.evidence = "FLAC 块的 lacing 表与帧链（CRC-8/CRC-16/编号/参数）矛盾，唯一单比特候选改回 " +
                    std::to_string(plan.patches.size()) + " 块（核对 " + std::to_string(stats.checkedBlocks) + " 块、" +
                    std::to_string(stats.undecidedBlocks) + " 块无法裁决）";
    plan.firstOffset = plan.patches.front().offset;
    plan.lastOffset = plan.patches.back().offset + 1;
    return plan;
}

}  // namespace qxresil

#include "repair/RawAudioFrames.hpp"

#include "io/ReadUpTo.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace qxresil {

namespace {

constexpr std::size_t kAdtsHeaderBytes = 7;
constexpr std::size_t kAc3MinBytes = 8;
constexpr int kAdtsLengthBits = 13;

// The fields of an ADTS header the chain depends on.
struct AdtsHeader {
    std::size_t headerLength = kAdtsHeaderBytes;  // 9 when a CRC follows
    int profile = 0;
    int samplingIndex = 0;
    int channels = 0;
    std::size_t frameLength = 0;
};

bool adtsSync(const std::uint8_t* b) { return b[0] == 0xFF && (b[1] & 0xF6) == 0xF0; }

// The header at b (7 bytes readable): sync and a sampling index of at most
// 12. Its frame_length may be shorter than the header itself: one flipped
// bit does that as easily as any other, and the walk tries it like any other.
bool parseAdts(const std::uint8_t* b, AdtsHeader& h) {
    if (!adtsSync(b)) return false;
    h.headerLength = (b[1] & 1) ? kAdtsHeaderBytes : kAdtsHeaderBytes + 2;
    h.profile = b[2] >> 6;
    h.samplingIndex = (b[2] >> 2) & 0xF;
    h.channels = ((b[2] & 1) << 2) | (b[3] >> 6);
    h.frameLength = static_cast<std::size_t>(((b[3] & 3) << 11) | (b[4] << 3) | (b[5] >> 5));
    return h.samplingIndex <= 12;
}

bool lengthCoversHeader(const AdtsHeader& h) { return h.frameLength >= h.headerLength; }

bool sameLayout(const AdtsHeader& a, const AdtsHeader& b) {
    return a.samplingIndex == b.samplingIndex && a.profile == b.profile && a.channels == b.channels;
}

// Whether the header at next (`available` bytes readable, at least 7)
// continues the stream of `frame`: the same layout, and a frame_length that
// covers its own header, or that one flipped bit makes cover it and end where
// a header of the layout stands (a damaged header the walk mends when it
// reaches it). A sync word in the payload states any length, and rarely one
// that leads on to the stream's next header.
bool continuesStream(const AdtsHeader& frame, const std::uint8_t* next, std::size_t available) {
    AdtsHeader h;
    if (!parseAdts(next, h) || !sameLayout(h, frame)) return false;
    if (lengthCoversHeader(h)) return true;
    for (int b = 0; b < kAdtsLengthBits; ++b) {
        const std::size_t l = h.frameLength ^ (std::size_t{1} << b);
        AdtsHeader after;
        if (l >= h.headerLength && l <= available && available - l >= kAdtsHeaderBytes &&
            parseAdts(next + l, after) && sameLayout(after, frame))
            return true;
    }
    return false;
}

// Bits 0-2 of frame_length are bits 5-7 of byte 5, bits 3-10 bits 0-7 of
// byte 4, bits 11-12 bits 0-1 of byte 3.
qx::Ac3Repair adtsLengthFix(const std::uint8_t* frame, std::size_t frameOffset, int bit) {
    std::size_t index = 5;
    int shift = bit + 5;
    if (bit >= 11) {
        index = 3;
        shift = bit - 11;
    } else if (bit >= 3) {
        index = 4;
        shift = bit - 3;
    }
    return {frameOffset + index, static_cast<std::uint8_t>(frame[index] ^ (1u << shift))};
}

// The next position from `from` (at most `span` bytes past `base`) where
// `matches` holds with two bytes readable; length when none.
template <typename Match>
std::size_t resync(const std::uint8_t* data, std::size_t length, std::size_t base, std::size_t from, std::size_t span,
                   Match matches) {
    const std::size_t last = std::min(base + span, length - 2);
    for (std::size_t q = from; q <= last && q + 1 < length; ++q)
        if (matches(data + q)) return q;
    return length;
}

// What a walk carries from one slab of its window to the next.
struct WalkCarry {
    int frames = 0;
    int undecided = 0;
    int expectedRate = 0;  // AC-3: the previous frame's, kept across a resynchronisation
};

void walkAc3FrameChain(const std::uint8_t* data, std::size_t length, bool atEof, std::size_t judgeSpan,
                       WalkCarry& carry, std::vector<qx::Ac3Repair>& candidates, std::size_t& consumed) {
    const auto ac3Sync = [](const std::uint8_t* b) { return b[0] == 0x0B && b[1] == 0x77; };
    std::size_t p = 0;
    int& expectedRate = carry.expectedRate;
    int& undecided = carry.undecided;
    for (int& frames = carry.frames; length - p >= kAc3MinBytes && frames < kRawAudioMaxFrames;) {
        if (length - p < judgeSpan) break;  // left for the next slab
        if (!ac3Sync(data + p) || (!atEof && length - p < qx::kAc3TrialCopyBytes)) break;
        int frameLength = 0;
        // A frame the chain settles needs no CRC: no correction could come of it.
        if (qx::ac3ChainConfirms(data + p, length - p, atEof, expectedRate, &frameLength)) {
            qx::Ac3FrameHeader h;
            if (qx::parseAc3FrameHeader(data + p, length - p, &h)) expectedRate = h.sampleRate;
            p += static_cast<std::size_t>(frameLength);
            ++frames;
            continue;
        }
        qx::Ac3Repair fix;
        if (qx::checkAc3Syncframe(data + p, length - p, false, atEof, expectedRate, &fix, &frameLength)) {
            // The corrected header gives the rate the next frame must keep.
            std::uint8_t header[6];
            std::copy_n(data + p, sizeof header, header);
            header[fix.offset] = fix.byte;
            qx::Ac3FrameHeader h;
            if (qx::parseAc3FrameHeader(header, sizeof header, &h)) expectedRate = h.sampleRate;
            candidates.push_back({p + fix.offset, fix.byte});
            p += static_cast<std::size_t>(frameLength);
            ++frames;
            continue;
        }
        if (frameLength > 0) {
            qx::Ac3FrameHeader h;
            if (qx::parseAc3FrameHeader(data + p, length - p, &h)) expectedRate = h.sampleRate;
            p += static_cast<std::size_t>(frameLength);
            ++frames;
            continue;
        }
        ++undecided;
        const std::size_t next = resync(data, length, p, p + 2, kAc3ResyncSpan, ac3Sync);
        if (next >= length) break;
        p = next;
    }
    consumed = p;
}

}  // namespace

namespace {

void walkAdts(const std::uint8_t* data, std::size_t length, bool atEof, std::size_t judgeSpan, WalkCarry& carry,
              std::vector<qx::Ac3Repair>& candidates, std::size_t& consumed) {
    consumed = 0;
    if (!data || length < kAdtsHeaderBytes) return;
    std::size_t p = 0;
    int& undecided = carry.undecided;
    for (int& frames = carry.frames; length - p >= kAdtsHeaderBytes && frames < kRawAudioMaxFrames;) {
        if (length - p < judgeSpan) break;  // left for the next slab
        const std::uint8_t* frame = data + p;
        const std::size_t remaining = length - p;
        AdtsHeader h;
        if (!parseAdts(frame, h)) break;
        // A frame fits when it ends the file exactly, or when the stream's
        // next header stands where it ends.
        const auto fits = [&](std::size_t l) {
            return (l == remaining && atEof) ||
                   (remaining - l >= kAdtsHeaderBytes && continuesStream(h, frame + l, remaining - l));
        };
        // A frame whose stated length fits is taken as soon as the next
        // header is there; only a frame that needs its other lengths tried
        // waits until every one of them can be seen.
        if (lengthCoversHeader(h) && h.frameLength <= remaining && fits(h.frameLength)) {
            p += h.frameLength;
            ++frames;
            continue;
        }
        if (!atEof && remaining < kAdtsJudgedSpan) break;
        int qualifying = 0;
        int bit = -1;
        std::size_t corrected = 0;
        for (int b = 0; b < kAdtsLengthBits; ++b) {
            const std::size_t l = h.frameLength ^ (std::size_t{1} << b);
            if (l < h.headerLength || l > remaining || !fits(l)) continue;
            ++qualifying;
            bit = b;
            corrected = l;
        }
        if (qualifying == 1 && corrected != 0) {
            candidates.push_back(adtsLengthFix(frame, p, bit));
            p += corrected;
            ++frames;
            continue;
        }
        ++undecided;
        const std::size_t next = resync(data, length, p, p + 1, kAdtsResyncSpan, adtsSync);
        if (next >= length) break;
        p = next;
    }
    consumed = p;
}

// The bytes a walk reads at most past a frame it judges: ADTS, the frame, the
// next frame's lengths one bit apart and a header after them; AC-3, the
// trials' copy and the next header. A slab that does not end the window
// leaves the frames with less than this ahead to the next one, so that each
// frame is judged on the bytes a single read of the window would have given.
constexpr std::size_t kAdtsSlabLookahead = 2 * kAdtsJudgedSpan;
constexpr std::size_t kAc3SlabLookahead = 2 * qx::kAc3TrialCopyBytes;
// The window is read in slabs of this much (and the lookahead): a buffer
// that is reused, never a fresh one the size of the window.
constexpr std::size_t kSlabBytes = 64 * 1024;

}  // namespace

void walkAdtsFrameChain(const std::uint8_t* data, std::size_t length, bool atEof,
                        std::vector<qx::Ac3Repair>& candidates, std::size_t& consumed, int& undecided) {
    WalkCarry carry;
    walkAdts(data, length, atEof, 0, carry, candidates, consumed);
    undecided = carry.undecided;
}

RecoveryPlan planRawAudioFrames(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                std::int64_t window, bool isAdts, const AbortTest* abort, std::int64_t* checkedTo) {
    RecoveryPlan plan;
    if (checkedTo) *checkedTo = start;
    if (!reader || start < 0 || start >= fileSize || window <= 0) return plan;
    const std::int64_t reach = std::min(window, kRawAudioMaxWindow) + (isAdts ? kAdtsReadMargin : kAc3ReadMargin);
    const std::int64_t end = reach >= fileSize - start ? fileSize : start + reach;
    const std::size_t lookahead = isAdts ? kAdtsSlabLookahead : kAc3SlabLookahead;
    const std::size_t slabMax = kSlabBytes + lookahead;
    std::unique_ptr<std::uint8_t[]> slab;
    std::vector<qx::Ac3Repair> candidates, found;
    WalkCarry carry;
    std::int64_t pos = start;
    for (bool first = true;; first = false) {
        // The rest of the window in one slab when it fits, else a slab whose
        // last `lookahead` bytes only serve the frames before them.
        const bool last = end - pos <= static_cast<std::int64_t>(slabMax);
        const std::size_t want = last ? static_cast<std::size_t>(end - pos) : slabMax;
        if (!slab) slab = std::make_unique_for_overwrite<std::uint8_t[]>(std::min(want, slabMax));
        const std::size_t got = readUpTo(reader, pos, slab.get(), want);
        if ((first && got < kAc3MinBytes) || aborting(abort)) return plan;
        const bool ends = last || got < want;
        const bool atEof = ends && pos + static_cast<std::int64_t>(got) >= fileSize;
        std::size_t consumed = 0;
        found.clear();
        if (isAdts) walkAdts(slab.get(), got, atEof, ends ? 0 : lookahead, carry, found, consumed);
        else walkAc3FrameChain(slab.get(), got, atEof, ends ? 0 : lookahead, carry, found, consumed);
        for (const qx::Ac3Repair& c : found)
            candidates.push_back({c.offset + static_cast<std::size_t>(pos - start), c.byte});
        pos += static_cast<std::int64_t>(consumed);
        // A slab the walk stopped in before its lookahead ended the walk.
        if (ends || got - consumed >= lookahead) break;
    }
    const int undecided = carry.undecided;
    if (checkedTo) *checkedTo = pos;
    if (candidates.empty()) return plan;

    for (const qx::Ac3Repair& c : candidates)
        plan.patches.push_back(Patch{start + static_cast<std::int64_t>(c.offset), {c.byte}});
    plan.firstOffset = plan.patches.front().offset;
    plan.lastOffset = plan.patches.back().end();
    plan.kind = isAdts ? "raw-adts-length" : "raw-ac3-frmsize";
    plan.evidence = std::string(isAdts ? "ADTS 帧长与后继帧头矛盾" : "AC-3/E-AC-3 帧长与后继同步字矛盾且原存 CRC 支持") +
                    "：" + std::to_string(plan.patches.size()) + " 帧改回（" + std::to_string(undecided) +
                    " 帧无法裁决）";
    return plan;
}

std::int64_t findRawAudioResumption(const std::uint8_t* data, std::size_t length, bool isAdts) {
    constexpr std::size_t kSearched = 65536;
    constexpr std::size_t kMinRemaining = 16;
    if (!data) return -1;
    for (std::size_t q = 0; q < kSearched && q + kMinRemaining <= length; ++q) {
        const std::uint8_t* frame = data + q;
        const std::size_t remaining = length - q;
        if (isAdts) {
            AdtsHeader h, next;
            if (!parseAdts(frame, h) || !lengthCoversHeader(h) || h.frameLength > remaining - kAdtsHeaderBytes)
                continue;
            if (parseAdts(frame + h.frameLength, next) && next.samplingIndex == h.samplingIndex &&
                next.channels == h.channels)
                return static_cast<std::int64_t>(q);
            continue;
        }
        qx::Ac3FrameHeader h;
        if (frame[0] != 0x0B || frame[1] != 0x77 || !qx::parseAc3FrameHeader(frame, remaining, &h)) continue;
        const auto l = static_cast<std::size_t>(h.length);
        if (l < kAc3MinBytes || l > remaining - 2 || frame[l] != 0x0B || frame[l + 1] != 0x77) continue;
        if (qx::ac3FrameCrcValid(frame, l, h.eac3)) return static_cast<std::int64_t>(q);
    }
    return -1;
}

}  // namespace qxresil

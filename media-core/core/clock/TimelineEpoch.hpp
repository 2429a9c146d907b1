// TimelineEpoch: what the audio and the video side of the timeline mapping
// share. Both watch their own timestamps for a timeline that restarted
// (a recording cut and joined, a broadcast whose clock was reset) or jumped
// forward while the payload ran on, and map the new times back onto one
// continuous timeline by an offset, the epoch offset. Each side publishes the
// offset it established, with the seek generation it belongs to, and takes
// the other side's offset within half a second as confirmation of its own.
//
// The rules here are the ones both sides apply alike: how many packets on a
// new timeline prove it, how close two offsets must be to agree, from which
// size a forward jump of a transport stream is examined and when its
// programme clock proves the payload continuous.
//
// Threads: the pair is written by the decode and the audio thread and read
// by both (offset stored before generation, the generation released and
// acquired); the rest has no state.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace qx::epoch {

// This many continuing packets (or more) prove a new timeline.
inline constexpr int kRunProof = 6;
// The other side's published offset agrees within this.
inline constexpr std::int64_t kAgreementUs = 500000;
// A forward jump of an MPEG transport stream is examined from this size on.
inline constexpr std::int64_t kTsForwardJumpMinUs = 1000001;
// ... up to this size.
inline constexpr std::int64_t kTsForwardJumpMaxUs = 120000000;
// The programme clock must have advanced less than the jump minus this.
inline constexpr std::int64_t kPcrMarginUs = 1000000;

constexpr bool runProves(int count) { return count >= kRunProof; }

// File times further than this from zero either way (about 146,000 years)
// are not times at all: a damaged or hostile file writes such values (and
// av_rescale_q answers INT64_MIN on overflow). Where packets enter the
// mapping, video and audio alike, such a time counts as none, so every
// difference of two usable times fits in 64 bits.
inline constexpr std::int64_t kMaxFileTimeUs = std::int64_t{1} << 62;
constexpr bool usableTimeUs(std::int64_t us) { return us > -kMaxFileTimeUs && us < kMaxFileTimeUs; }

// Offset arithmetic saturates at the 64-bit range instead of wrapping: an
// offset built from extreme but usable times stays ordered and far out of
// reach, never flips sign.
constexpr std::int64_t addSat(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
constexpr std::int64_t subSat(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}
// |a - b|, exact for any two values.
constexpr std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The transport clock advanced much less than the timestamps jumped: the
// payload ran on. An unknown advance (negative) proves nothing.
constexpr bool pcrProvesContinuous(std::int64_t pcrDeltaUs, std::int64_t jumpUs) {
    return pcrDeltaUs >= 0 && pcrDeltaUs < subSat(jumpUs, kPcrMarginUs);
}

// One reading of the published pair.
struct Published {
    std::int64_t offsetUs = 0;
    std::int64_t generation = -1;  // -1: none published
};

// The published offset belongs to this generation and lies within half a
// second of offsetUs.
constexpr bool agrees(const Published& p, std::int64_t generation, std::int64_t offsetUs) {
    return p.generation == generation && distance(p.offsetUs, offsetUs) < static_cast<std::uint64_t>(kAgreementUs);
}

// The offset last established by either side and the seek generation it was
// established in. A stale generation simply never agrees.
class EpochPair {
public:
    void publish(std::int64_t offsetUs, std::int64_t generation) {
        offsetUs_.store(offsetUs, std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_release);
    }
    Published read() const {
        Published p;
        p.generation = generation_.load(std::memory_order_acquire);
        p.offsetUs = offsetUs_.load(std::memory_order_relaxed);
        return p;
    }
    // Session start, before the pipeline threads exist.
    void reset() {
        offsetUs_.store(0, std::memory_order_relaxed);
        generation_.store(-1, std::memory_order_release);
    }

private:
    std::atomic<std::int64_t> offsetUs_{0};
    std::atomic<std::int64_t> generation_{-1};
};

// What the MPEG-TS reading side says (answers "unknown" when the source cannot tell).
struct TsEvidence {
    std::function<bool(std::int64_t fromPos, std::int64_t toPos)> rangeHasZeroFill;  // null: false
    std::function<std::int64_t(std::int64_t posA, std::int64_t posB)> pcrDeltaUs;    // null: -1 (unknown)
};

}  // namespace qx::epoch

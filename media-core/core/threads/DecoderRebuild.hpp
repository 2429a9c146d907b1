// The decoder rebuild's decisions: which parameter sets a key packet offers
// for a freshly built decoder (new extradata in its side data, else the
// in-band H.264/HEVC parameter sets of an Annex B packet), their
// fingerprint, and the memory that keeps the same failing parameter sets from
// being tried again within 2 s.
//
// Pure functions and a value type; the decode thread owns the memory.
#pragma once

#include <cstdint>
#include <vector>

struct AVPacket;

namespace qx {

// The fingerprint of an attempt without parameter sets.
inline constexpr std::uint64_t kRebuildWithoutParameterSets = 0xFA11BACCull;
// Without parameter sets, a rebuild is tried only after this many failures in a row (hardware path only).
inline constexpr int kRebuildStreakWithoutParameterSets = 12;
// The same parameter sets are not tried again within this time after they failed.
inline constexpr std::int64_t kRebuildCoolDownUs = 2'000'000;

struct RebuildParameterSets {
    std::vector<std::uint8_t> bytes;  // empty: none; Annex B units when scanned from the packet
    std::uint64_t fingerprint = kRebuildWithoutParameterSets;
    bool empty() const { return bytes.empty(); }
};

// The candidate parameter sets of a key packet for codecId (FFmpeg codec id).
RebuildParameterSets rebuildParameterSets(const AVPacket& packet, int codecId);

// The last failed rebuild (fingerprint 0: none).
struct RebuildFailureMemory {
    std::uint64_t fingerprint = 0;
    std::int64_t atUs = 0;  // monotonic µs

    // A rebuild with these parameter sets waits out the cool-down.
    bool coolingDown(std::uint64_t fp, std::int64_t nowUs) const {
        return fingerprint != 0 && fp == fingerprint && nowUs - atUs < kRebuildCoolDownUs;
    }
    void noteFailure(std::uint64_t fp, std::int64_t nowUs) {
        fingerprint = fp;
        atUs = nowUs;
    }
    void clear() { fingerprint = 0; }
};

}  // namespace qx

#include "repair/TsPesWatch.hpp"

#include "repair/TsHeaderWatch.hpp"
#include "repair/TsPesHeaderLength.hpp"

#include <map>

namespace qxresil {

namespace {

// The continuity counters the walk keeps while it runs: a stream has one
// video PID as a rule, whose counter is held here and written back once per
// delivery instead of being looked up in the carried map for every packet.
class CounterRun {
public:
    explicit CounterRun(TsRecoveryLaneState& s) : s_(s) {
        if (s.videoPids.size() != 1) return;
        onlyPid_ = s.videoPids.begin()->first;
        const auto last = s.pesLastCc.find(onlyPid_);
        only_ = last == s.pesLastCc.end() ? kNone : last->second;
    }
    ~CounterRun() {
        if (onlyPid_ < 0) return;
        if (only_ == kNone)
            s_.pesLastCc.erase(onlyPid_);
        else
            s_.pesLastCc[onlyPid_] = only_;
    }
    CounterRun(const CounterRun&) = delete;
    CounterRun& operator=(const CounterRun&) = delete;

    // Whether pid is a video PID (the single one compared directly).
    bool video(std::int32_t pid) const { return pid == onlyPid_ || (onlyPid_ < 0 && s_.videoPids.count(pid) > 0); }
    // The counter slot of a video PID (kNone: no payload packet seen yet).
    int& counter(std::int32_t pid) {
        if (pid == onlyPid_) return only_;
        return s_.pesLastCc.try_emplace(pid, kNone).first->second;
    }
    // Takes back a counter noted for a packet the planner is to see again.
    void restore(std::int32_t pid, int previous) {
        if (pid == onlyPid_) {
            only_ = previous;
        } else if (previous == kNone) {
            s_.pesLastCc.erase(pid);
        } else {
            s_.pesLastCc[pid] = previous;
        }
    }

    static constexpr int kNone = -1;

private:
    TsRecoveryLaneState& s_;
    std::int32_t onlyPid_ = -1;
    int only_ = kNone;
};

// Judges the `count` whole packets at `data`, the first at the checked-to
// offset: the number judged sound before the first whose header the planner
// is to look at (count when none), its continuity not noted.
std::int64_t judge(TsRecoveryLaneState& s, CounterRun& run, const std::uint8_t* data, std::int64_t count) {
    const TsPesWatch& w = s.pesWatch;
    const std::uint8_t* q = data + w.syncOffset;
    for (std::int64_t i = 0; i < count; ++i, q += w.packetSize) {
        // Only video packets with a payload are noted; only unit starts are judged.
        if (q[0] != kTsSyncByte || !(q[3] & 0x10)) continue;
        const std::int32_t pid = ((q[1] & 0x1F) << 8) | q[2];
        if (!run.video(pid)) continue;
        int& last = run.counter(pid);
        const int previous = last;
        const int cc = q[3] & 0x0F;
        last = cc;
        if (!(q[1] & 0x40) || previous == cc) continue;
        if (tsPesImpliedHeaderLength(q, nullptr) > 0) {
            run.restore(pid, previous);
            return i;
        }
    }
    return count;
}

// Takes the whole packets of [from, from + count packets) at `data`; false,
// with the offset at the packet to plan from, when the watch stops there.
bool take(TsRecoveryLaneState& s, CounterRun& run, std::int64_t from, const std::uint8_t* data, std::int64_t count) {
    const std::int64_t sound = judge(s, run, data, count);
    s.pesCheckedTo = from + sound * s.pesWatch.packetSize;
    return sound == count;
}

}  // namespace

void armTsPesWatch(TsRecoveryLaneState& state, const TsGeometry& geometry) {
    armTsDeliveryWatch(state.pesWatch, geometry);
}

void watchTsDeliveredPes(TsRecoveryLaneState& s, std::int64_t offset, const std::uint8_t* data, std::int64_t length) {
    TsPesWatch& w = s.pesWatch;
    const std::int64_t packet = w.packetSize;
    if (packet <= 0 || w.suspect || !s.hasVideo || s.pesRepairCount >= kTsPesMaxRepairs || !data || length <= 0 ||
        offset < 0)
        return;
    const std::int64_t checked = s.pesCheckedTo;
    // Only a delivery reaching past what was gathered at the checked-to
    // offset, and not starting beyond it, continues the walk.
    if (offset > checked + w.partialLength || offset + length <= checked + w.partialLength) return;
    const std::uint8_t* p = data + (checked + w.partialLength - offset);
    std::int64_t n = offset + length - (checked + w.partialLength);
    CounterRun run(s);
    if (w.partialLength > 0) {
        if (!gatherTsWatchPacket(w, p, n)) return;
        w.partialLength = 0;
        if (!take(s, run, checked, w.partial.data(), 1)) {
            w.suspect = true;
            return;
        }
    }
    const std::int64_t whole = n / packet;
    if (whole > 0 && !take(s, run, s.pesCheckedTo, p, whole)) {
        w.suspect = true;
        return;
    }
    p += whole * packet;
    n -= whole * packet;
    gatherTsWatchPacket(w, p, n);
}

bool tsPesWatchCurrent(const TsRecoveryLaneState& s, std::int64_t deliveredFront) {
    return s.pesWatchCurrent(deliveredFront);
}

}  // namespace qxresil

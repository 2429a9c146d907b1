/*
 * Derives a candidate plan a second time from a small window of the file and returns the new plan,
 * not the candidate. tsRevalidateTsPlan takes from the candidate just the span of its patches,
 * copies the packets around it into memory, scans the copy for a PAT and PMT that match the
 * reference, and runs the lane's planner on it. A TsPsiTransaction carries the byte count, the
 * deadline and the failure flag through these steps. It goes out with the result, so the caller's
 * tsPriorBytesHold draws on what is left of the same budgets.
 */
#include "repair/TsRevalidation.hpp"

#include "io/TsGeometry.hpp"
#include "io/TsLaneState.hpp"
#include "repair/TsAdtsLength.hpp"
#include "repair/TsLaneSource.hpp"
#include "repair/TsPesHeaderLength.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace qxresil {

namespace {

// For v of 0 or more, since division truncates toward zero: with p = 188, floorTo(1000) is 940 and
// ceilTo(1000) is 1128.
std::int64_t floorTo(std::int64_t v, std::int64_t p) { return v / p * p; }
std::int64_t ceilTo(std::int64_t v, std::int64_t p) { return (v + p - 1) / p * p; }

// patOffset and pmtEnd are left out: the window's are counted from its own start, so they can
// differ from the session's for the same program.
bool sameProgram(const TsPsiMap& w, const TsPsiMap& r) {
    return w.transportStreamId == r.transportStreamId && w.programNumber == r.programNumber && w.pmtPid == r.pmtPid &&
           w.patVersion == r.patVersion && w.pmtVersion == r.pmtVersion && w.pcrPid == r.pcrPid &&
           w.patSection == r.patSection && w.pmtSection == r.pmtSection && w.geometry == r.geometry &&
           w.videoPids == r.videoPids && w.audioPids == r.audioPids;
}

// The lane's planner over [from, from + length) of a virtual file, from a
// fresh carry, with the packet geometry of the window's own walk (the same as
// the session's: the window may end a packet or two after its PMT, too soon
// to detect it again); outValue receives the lane's value (the video PES
// header lane's smallest repaired PTS; -1 for the others).
RecoveryPlan replan(TsRecoveryLane lane, const TsPsiMap& window, TsLaneSource& source, std::int64_t size,
                    std::int64_t from, std::int64_t length, std::int32_t pid, const AbortTest& dead,
                    std::int64_t& outValue) {
    outValue = -1;
    switch (lane) {
    case TsRecoveryLane::transportHeader: {
        if (!window.hasVideo) return {};
        const TsGeometry g = window.geometry;
        TsHeaderCarry carry;
        return planTsTransportHeaders(source, g.packetSize, g.syncOffset, size, from, length, window.videoPids, carry,
                                      &dead);
    }
    case TsRecoveryLane::adts: {
        const TsGeometry g = window.geometry;
        TsAdtsCarry carry;
        return planTsAdtsLength(source, g.packetSize, g.syncOffset, size, from, length, pid, carry, &dead);
    }
    case TsRecoveryLane::pesHeader: {
        if (!window.hasVideo) return {};
        const TsGeometry g = window.geometry;
        std::map<std::int32_t, int> lastCc;
        return planTsPesHeaderStretch(source, g, size, from, length, window.videoPids, lastCc, &dead, &outValue,
                                      nullptr);
    }
    }
    return {};
}

}  // namespace

std::int64_t tsRevalidationLookahead(TsRecoveryLane lane, std::int64_t examinedEnd, std::int64_t lastPatchedPacketEnd) {
    if (lane == TsRecoveryLane::adts) return std::max<std::int64_t>(0, examinedEnd - lastPatchedPacketEnd);
    return 0;
}

bool TsPsiTransaction::alive() {
    if (failed) return false;
    // The conditions stop at the first failure, so a missing sourceValid or clock is not called
    // and counts as a failure. With a start of 1,000,000 and a budget of 250,000 the transaction
    // ends at 1,250,000.
    if ((aborted && aborted()) || !sourceValid || !sourceValid() || !clock || clock() - startUs >= timeBudgetUs)
        failed = true;
    return !failed;
}

bool TsPsiTransaction::read(std::int64_t offset, std::uint8_t* buffer, std::int64_t length) {
    // Comparing length with the remaining budget avoids the overflow that bytesUsed + length could
    // run into.
    if (offset < 0 || length < 0 || !reader || !alive() || length > byteBudget - bytesUsed) {
        failed = true;
        return false;
    }
    // Charged in full before reading, so a short read costs as much as a complete one.
    bytesUsed += length;
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t n = reader(offset + done, buffer + done, static_cast<std::uint64_t>(length - done));
        if (n <= 0) break;
        done += n;
    }
    if (done != length) failed = true;
    // Checked again because the read itself may have used up the time, or the source may have gone
    // meanwhile.
    return alive();
}

bool tsPriorBytesHold(TsRevalidation& r) {
    if (!r.transaction) return false;
    std::vector<std::uint8_t> now;
    for (const Patch& prior : r.priorBytes) {
        now.resize(prior.bytes.size());
        if (!r.transaction->read(prior.offset, now.data(), prior.length()) || now != prior.bytes) {
            // Differing bytes were read without an error, so the failure has to be set here.
            r.transaction->failed = true;
            return false;
        }
    }
    return r.transaction->alive();
}

namespace tspsi_detail {

qx::PositionalReader memoryReader(const std::vector<std::uint8_t>& bytes) {
    return [&bytes](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        const auto size = static_cast<std::int64_t>(bytes.size());
        // An offset equal to the size is the ordinary end and gives 0 bytes; one past it is an
        // error.
        if (offset < 0 || offset > size) return -1;
        const std::int64_t n = std::min<std::int64_t>(
            size - offset, static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX)));
        if (n > 0) std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    };
}

}  // namespace tspsi_detail

TsRevalidation tsRevalidateTsPlan(const qx::PositionalReader& reader, std::int64_t sourceSize,
                                  const std::function<bool()>& sourceValid, const AbortTest& aborted,
                                  const TsPsiMap& reference, const RecoveryPlan& candidate, TsRecoveryLane lane,
                                  std::int64_t examinedEnd, std::int32_t pid, int& budget,
                                  const std::function<std::int64_t()>& clock) {
    // These refusals come before the counter, so they do not use up one of the session's
    // revalidations; the refusals below do.
    if (candidate.patches.empty() || !reference.pmtValid || reference.patOffset < 0 ||
        reference.patOffset >= reference.pmtEnd || budget >= kTsPsiMaxRevalidations || !clock)
        return {};
    ++budget;
    auto tx = std::make_shared<TsPsiTransaction>();
    tx->reader = reader;
    tx->sourceValid = sourceValid;
    tx->aborted = aborted;
    tx->clock = clock;
    tx->startUs = clock();

    const std::int64_t p = reference.geometry.packetSize;
    const std::int64_t sync = reference.geometry.syncOffset;
    if (!((p == 188 && sync == 0) || (p == 192 && sync == 4) || (p == 204 && sync == 0)) || examinedEnd > sourceSize ||
        sourceSize < 1)
        return {};

    std::int64_t first = INT64_MAX, lastEnd = -1;
    for (const Patch& patch : candidate.patches) {
        if (patch.offset < 0 || patch.bytes.empty() || patch.offset >= sourceSize ||
            patch.length() > sourceSize - patch.offset)
            return {};
        first = std::min(first, patch.offset);
        lastEnd = std::max(lastEnd, patch.end());
    }
    // Example with 188-byte packets: a first patch at 1,000,000 gives anchor 999,972; 256 KiB
    // before that is 737,828, and the window starts at the next packet boundary, 737,900.
    const std::int64_t anchor = floorTo(first, p);
    const std::int64_t windowStart = ceilTo(std::max<std::int64_t>(0, anchor - kTsRevalidationLead), p);
    const std::int64_t fileEnd = floorTo(sourceSize, p);
    // A patch reaching into an incomplete last packet is refused, as the window holds whole
    // packets.
    if (lastEnd > fileEnd) return {};
    // The window covers what the plan rests on: from a PAT and PMT before the
    // first patched packet to the last patched packet and the lane's
    // lookahead, not the whole stretch the planner examined (an open-time
    // check may examine 8 MiB, twice the budget).
    const std::int64_t examined = floorTo(std::max<std::int64_t>(examinedEnd, 0), p);
    const std::int64_t lastPacketEnd = ceilTo(lastEnd, p);
    // With the last patched packet ending at 1,000,160 and examined at 1,099,988, the ADTS lane's
    // planEnd is 1,099,988, while the other lanes stop at 1,000,160.
    const std::int64_t planEnd = std::max(
        lastPacketEnd,
        std::min(examined, lastPacketEnd + floorTo(tsRevalidationLookahead(lane, examined, lastPacketEnd), p)));
    if (planEnd > sourceSize || windowStart > planEnd) return {};
    const std::int64_t tail =
        lane == TsRecoveryLane::pesHeader ? std::min(sourceSize - planEnd, kTsRevalidationPesTailPackets * p) : 0;
    const std::int64_t windowEnd = std::min(planEnd + tail, fileEnd);
    if (windowStart >= windowEnd || windowEnd - windowStart > tx->byteBudget) return {};

    std::vector<std::uint8_t> copy(static_cast<std::size_t>(windowEnd - windowStart));
    // Reading in pieces lets an abort, an invalid source or the deadline end the copy between two
    // of them.
    for (std::int64_t at = 0; at < windowEnd - windowStart; at += kTsRevalidationPiece) {
        const std::int64_t n = std::min(kTsRevalidationPiece, windowEnd - windowStart - at);
        if (!tx->read(windowStart + at, copy.data() + at, n)) return {};
    }

    const AbortTest dead = [&tx] { return !tx->alive(); };
    const auto length = static_cast<std::int64_t>(copy.size());
    const TsPsiMap w = tsScanPsi(tspsi_detail::memoryReader(copy), length, length, &dead, nullptr, false);
    if (!w.pmtValid || w.patOffset < 0 || w.patOffset >= w.pmtEnd || !sameProgram(w, reference)) return {};
    const std::int64_t patFile = windowStart + w.patOffset;
    const std::int64_t pmtFile = windowStart + w.pmtEnd;
    // The PMT must be complete before the first patched packet: the planner starts right after it,
    // and would otherwise begin past a position it has to judge.
    if (pmtFile > anchor) return {};
    if (lane == TsRecoveryLane::adts) {
        const auto audio = w.audioPids.find(pid);
        if (audio == w.audioPids.end() || audio->second != 0x0F) return {};
    }

    // The virtual file: offset x is file offset patFile + x, served from the
    // copy up to the window's end; a read outside it spoils the re-plan.
    bool outside = false;
    TsLaneSource source;
    source.reader = [&](std::int64_t x, std::uint8_t* buffer, std::uint64_t n) -> std::int64_t {
        const std::int64_t at = patFile + x;
        // A read at windowEnd gives an ordinary 0. One past it means the planner wanted bytes the
        // copy lacks, so its plan is dropped below.
        if (x < 0 || at > windowEnd || !tx->alive()) {
            outside = true;
            return -1;
        }
        const std::int64_t count =
            std::min<std::int64_t>(windowEnd - at, static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
        if (count > 0) std::memcpy(buffer, copy.data() + (at - windowStart), static_cast<std::size_t>(count));
        return count;
    };
    const std::int64_t pmtRel = w.pmtEnd - w.patOffset;
    const std::int64_t span = planEnd - pmtFile;
    if (span <= 0) return {};
    std::int64_t value = -1;
    // The planner is given the real file's size counted from the PAT, not the copy's, so it does
    // not take the window's end for the end of the file.
    RecoveryPlan plan = replan(lane, w, source, sourceSize - patFile, pmtRel, span, pid, dead, value);
    if (outside || plan.empty() || !tx->alive()) return {};

    TsRevalidation out;
    const std::int64_t relEnd = planEnd - patFile;
    for (Patch& patch : plan.patches) {
        // Patches must lie between the PMT's end and planEnd. The PES header lane's tail is there
        // to be read; a patch in it is refused.
        if (patch.offset < pmtRel || patch.bytes.empty() || patch.offset >= relEnd ||
            patch.length() > relEnd - patch.offset)
            return {};
        // With patFile 739,780, a patch at 260,220 moves to file offset 1,000,000, which with
        // windowStart 737,900 is index 262,100 in the copy.
        patch.offset += patFile;
        const auto at = static_cast<std::size_t>(patch.offset - windowStart);
        // Taken from the copy, so tsPriorBytesHold compares the file with the very bytes the
        // planner saw.
        out.priorBytes.push_back({patch.offset, {copy.begin() + at, copy.begin() + at + patch.bytes.size()}});
    }
    // A negative offset is left as it is, since shifting it would make it look like a file
    // position.
    if (plan.firstOffset >= 0) plan.firstOffset += patFile;
    if (plan.lastOffset >= 0) plan.lastOffset += patFile;
    out.plan = std::move(plan);
    out.outValue = value;
    out.psiMap = w;
    out.windowStart = windowStart;
    out.windowEnd = windowEnd;
    // Moved only at the end, because dead and the virtual file's reader refer to tx and would find
    // it null.
    out.transaction = std::move(tx);
    return out;
}

}  // namespace qxresil

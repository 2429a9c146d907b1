/*
 * Looks for one run of an MP4 video track's ctts table whose offset is a single bit away from a
 * believable value, and plans its replacement. The planner walks the top-level boxes to "moov",
 * accepts exactly one video track and applies two cheap screens that prove most tables sound from
 * the spread of their offsets. Only tables failing both reach the search over individual samples,
 * and only a unique result there makes it read the remaining sample tables. The plan's found flag
 * is set as the very last step, so a plan left early holds at most a verdict and the signedness of
 * the offsets.
 */
#include "repair/CompositionOffsetRepair.hpp"

#include <algorithm>
#include <limits>

namespace qxresil {

namespace {

constexpr int kMaxBoxesBeforeMoov = 63;
// A sample is anomalous when more than 16 later ones are shown before it. The furthest of those
// lies at least 17 deltas later in decode time, so the two offsets must differ by more than those
// 17 deltas add up to. Both screens rest on this.
constexpr int kWindowDeltas = kCttsReorderDepth + 1;  // 17 consecutive deltas
constexpr std::int64_t kAbortEvery = 4096;
// A chunk offset beyond this cannot be a file position, and keeps the running
// sample position far from overflowing.
constexpr std::uint64_t kMaxChunkOffset = 1ULL << 62;

std::int64_t offsetValue(std::uint32_t stored, bool signedOffsets) {
    // Stored 0xFFFFFC00 means -1024 when offsets are signed and 4294966272 when they are not.
    return signedOffsets ? static_cast<std::int64_t>(static_cast<std::int32_t>(stored))
                         : static_cast<std::int64_t>(stored);
}

// How many of the next 63 samples after k come before it.
int earlierShown(const std::vector<std::int64_t>& c, std::int64_t k) {
    const auto n = static_cast<std::int64_t>(c.size());
    const std::int64_t stop = std::min(k + kCttsLookahead + 1, n);
    int count = 0;
    for (std::int64_t j = k + 1; j < stop; ++j)
        if (c[j] < c[k]) ++count;
    return count;
}

bool anomalous(const std::vector<std::int64_t>& c, std::int64_t k) { return earlierShown(c, k) > kCttsReorderDepth; }

std::int64_t spreadOf(const std::vector<CttsRun>& runs, bool signedOffsets) {
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    for (const CttsRun& r : runs) {
        const std::int64_t v = offsetValue(r.offset, signedOffsets);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Without runs lo and hi still hold their starting extremes, whose difference would overflow.
    return runs.empty() ? 0 : hi - lo;
}

// The candidate's test over run r's neighbourhood with the times in c (run r
// already carrying the candidate): no sample too deep, no two times equal.
bool candidatePasses(const std::vector<std::int64_t>& c, std::int64_t h, std::int64_t t, const AbortTest* abort) {
    const auto n = static_cast<std::int64_t>(c.size());
    // Anomaly looks forward only, so changing run r can alter the result of its own samples and of
    // the 63 before it; this range covers them. The samples after the run are included for the
    // test of equal times.
    const std::int64_t from = std::max<std::int64_t>(h - 64, 0);
    const std::int64_t to = std::min(h + t + 64, n);
    for (std::int64_t k = from; k < to; ++k) {
        // An abort gives the same answer as a failed candidate, so the caller has to ask abort
        // again before trusting a false.
        if ((k - from) % kAbortEvery == 0 && aborting(abort)) return false;
        if (anomalous(c, k)) return false;
    }
    std::vector<std::int64_t> sorted(c.begin() + from, c.begin() + to);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

std::string evidenceText(const CttsRunRepair& r) {
    // Sample numbers are printed counting from 1, while the run index keeps counting from 0.
    return "ctts run#" + std::to_string(r.runIndex) + " offset " + std::to_string(r.storedOffset) + " → " +
           std::to_string(r.repairedOffset) + "（样本 " + std::to_string(r.runFirstSample + 1) + "–" +
           std::to_string(r.runLastSample + 1) + "，解码序重排深度超出 DPB 上限，候选值在其他 run 已有支持且唯一）";
}

// The track's tables read and checked; what the trial needs.
struct TrialTables {
    // Whole payloads, with the version and flags in the first four bytes, which is why the fields
    // are read from offset 4 on.
    std::vector<std::uint8_t> stsz, stsc, chunks;
};

// Sample locations from stsz, stsc and the chunk offsets; false unless
// exactly n samples are placed.
bool placeSamples(const TrialTables& t, bool co64, std::int64_t n, std::vector<CarvedFrame>& out) {
    // The caller has checked that stsz holds at least 12 bytes and the other two at least 8, so
    // these header reads stay in bounds.
    const std::uint32_t fixedSize = readBe32(t.stsz.data() + 4);
    const std::uint32_t stscCount = readBe32(t.stsc.data() + 4);
    const std::uint64_t chunkCount = readBe32(t.chunks.data() + 4);
    const std::uint64_t entryBytes = co64 ? 8 : 4;
    // The sizes are computed in 64 bits, so a huge entry count cannot wrap and slip past the
    // check.
    if (stscCount == 0 || t.stsc.size() < 8 + 12ULL * stscCount) return false;
    if (t.chunks.size() < 8 + entryBytes * chunkCount) return false;
    if (fixedSize == 0 && t.stsz.size() < 12 + 4ULL * static_cast<std::uint64_t>(n)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    const auto stscFirst = [&](std::uint32_t e) { return readBe32(t.stsc.data() + 8 + 12ULL * e); };
    std::uint32_t entry = 0;
    for (std::uint64_t chunk = 1; chunk <= chunkCount && static_cast<std::int64_t>(out.size()) < n; ++chunk) {
        while (entry + 1 < stscCount && stscFirst(entry + 1) <= chunk) ++entry;
        // Chunks numbered before the first entry's first chunk hold no samples.
        const std::uint64_t perChunk = stscFirst(entry) <= chunk ? readBe32(t.stsc.data() + 8 + 12ULL * entry + 4) : 0;
        const std::uint8_t* at = t.chunks.data() + 8 + entryBytes * (chunk - 1);
        const std::uint64_t chunkOffset = co64 ? readBe64(at) : readBe32(at);
        // An impossible offset matters only where samples would be placed, so chunks without any
        // are let through.
        if (perChunk > 0 && chunkOffset > kMaxChunkOffset) return false;
        auto pos = static_cast<std::int64_t>(chunkOffset);
        // A damaged samples_per_chunk may claim billions: placing stops at n.
        for (std::uint64_t s = 0; s < perChunk && static_cast<std::int64_t>(out.size()) < n; ++s) {
            const std::uint32_t size = fixedSize != 0 ? fixedSize : readBe32(t.stsz.data() + 12 + 4 * out.size());
            out.push_back({pos, size});
            // Samples of a chunk lie back to back, so each starts where the one before it ended.
            pos += size;
        }
    }
    return static_cast<std::int64_t>(out.size()) == n;
}

void fillTrialTables(const qx::PositionalReader& reader, const Mp4TrackBoxes& track, const Mp4Box& ctts,
                     const std::vector<std::uint32_t>& deltas, const std::vector<CttsRun>& runs,
                     const CttsRunRepair& repair, const AbortTest* abort, Mp4CttsPlan& plan) {
    const auto n = static_cast<std::int64_t>(deltas.size());
    TrialTables t;
    // Leaving early anywhere in this function keeps found unset, and nothing is written to the
    // plan before the last check has passed.
    if (!track.hasStsz || !track.hasStsc || !track.hasChunkOffsets) return;
    if (!readBoxPayload(reader, track.stsz, t.stsz) || !readBoxPayload(reader, track.stsc, t.stsc) ||
        !readBoxPayload(reader, track.chunkOffsets, t.chunks))
        return;
    std::uint32_t timescale = 0;
    std::vector<std::uint8_t> mdhd;
    // A missing or short mdhd does not stop the plan; the timescale then stays 0.
    if (track.hasMdhd && readBoxPayload(reader, track.mdhd, mdhd) && mdhd.size() >= 20) {
        const std::size_t at = mdhd[0] == 1 ? 20 : 12;  // version 1 has 64-bit times before it
        if (mdhd.size() >= at + 4) timescale = readBe32(mdhd.data() + at);
    }
    if (t.stsz.size() < 12 || t.stsc.size() < 8 || t.chunks.size() < 8) return;
    // stsz must count exactly the samples that stts times, otherwise sizes and times could not be
    // paired by index.
    if (readBe32(t.stsz.data() + 8) != static_cast<std::uint64_t>(n)) return;
    std::vector<CarvedFrame> locations;
    if (!placeSamples(t, track.chunkOffsets64, n, locations) || aborting(abort)) return;

    std::vector<std::uint8_t> sync;
    Mp4Box stss;
    std::vector<std::uint8_t> stssPayload;
    if (readChildBox(reader, track.stbl, "stss", stss, abort) && readBoxPayload(reader, stss, stssPayload) &&
        stssPayload.size() >= 8) {
        const std::uint64_t count = readBe32(stssPayload.data() + 4);
        if (stssPayload.size() >= 8 + 4 * count) {
            // The flags get n entries only when a complete stss was read. Without one the vector
            // stays empty, which differs from n zeros: in MP4 a missing stss means that every
            // sample is a sync sample.
            sync.assign(static_cast<std::size_t>(n), 0);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint32_t number = readBe32(stssPayload.data() + 8 + 4 * i);
                // Sample numbers in stss count from 1; those outside the track are ignored.
                if (number >= 1 && number <= static_cast<std::uint64_t>(n)) sync[number - 1] = 1;
            }
        }
    }

    plan.decodeTimes.resize(static_cast<std::size_t>(n));
    plan.storedCompositionTimes.resize(static_cast<std::size_t>(n));
    // Decode time is the sum of the deltas before a sample. With deltas of 1000 and an offset of
    // 2000, the fourth sample decodes at 3000 and is shown at 5000. The runs' counts add up to n,
    // which findCttsRunRepair has checked, so i stays within both vectors.
    std::int64_t d = 0;
    std::size_t i = 0;
    for (const CttsRun& run : runs) {
        const std::int64_t v = offsetValue(run.offset, plan.signedOffsets);
        for (std::uint32_t k = 0; k < run.count; ++k, ++i) {
            plan.decodeTimes[i] = d;
            plan.storedCompositionTimes[i] = d + v;
            d += deltas[i];
        }
    }
    // Only the repaired run differs from the stored times, so the two vectors can be compared
    // sample by sample.
    plan.repairedCompositionTimes = plan.storedCompositionTimes;
    const std::int64_t w = offsetValue(repair.repairedOffset, plan.signedOffsets);
    for (std::int64_t k = repair.runFirstSample; k <= repair.runLastSample; ++k)
        plan.repairedCompositionTimes[k] = plan.decodeTimes[k] + w;
    plan.sampleLocations = std::move(locations);
    plan.syncFlags = std::move(sync);
    plan.mediaTimescale = timescale;
    // The payload starts with 4 bytes of version and flags and a 4-byte count, then come 8 bytes
    // per run: its sample count and its offset. The offset field of run 3 is therefore at payload
    // + 36.
    plan.patchOffset = ctts.payloadOffset() + 12 + 8 * static_cast<std::int64_t>(repair.runIndex);
    plan.runIndex = repair.runIndex;
    plan.storedOffset = repair.storedOffset;
    plan.repairedOffset = repair.repairedOffset;
    plan.firstAnomalousSample = repair.firstAnomalousSample;
    plan.lastAnomalousSample = repair.lastAnomalousSample;
    plan.runFirstSample = repair.runFirstSample;
    plan.runLastSample = repair.runLastSample;
    plan.evidence = evidenceText(repair);
    plan.found = true;
}

// Steps of the planner; each returns with what it set in plan.
void runPlanner(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort, Mp4CttsPlan& plan) {
    if (fileSize < 8) return;
    // The top-level walk to the movie box.
    Mp4Box moov;
    bool haveMoov = false;
    int others = 0;
    for (std::int64_t pos = 0; pos + 8 <= fileSize;) {
        if (aborting(abort)) return;
        Mp4Box box;
        // A box smaller than its own header would keep the loop from advancing, and one reaching
        // past the file cannot be stepped over.
        if (!readBoxHeader(reader, pos, fileSize, box) || box.end() > fileSize || box.size < 8) return;
        // A movie fragment ahead of "moov" ends the planning with no verdict set.
        if (box.is("moof")) return;
        if (box.is("moov")) {
            moov = box;
            haveMoov = true;
            break;
        }
        // Nothing can follow a box that runs to the end of the file, so no "moov" is left to find.
        if (box.runsToEnd() || ++others > kMaxBoxesBeforeMoov) return;
        pos = box.end();
    }
    if (!haveMoov) return;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, moov.payloadOffset(), moov.end(), nullptr, &children, abort)) return;
    Mp4TrackBoxes video;
    bool haveVideo = false;
    bool videoParsed = false;
    for (const Mp4Box& child : children) {
        if (!child.is("trak")) continue;
        Mp4TrackBoxes track;
        // The result is kept rather than acted on, because a broken track that is not video must
        // not stop the plan. For the video track it is checked after the loop.
        const bool parsed = parseMp4Track(reader, child, track, abort);
        if (aborting(abort)) return;
        if (track.handlerType != std::array<std::uint8_t, 4>{'v', 'i', 'd', 'e'}) continue;
        if (haveVideo) return;  // two video tracks: not this planner's case
        haveVideo = true;
        videoParsed = parsed;
        video = track;
    }
    if (!haveVideo || !videoParsed || !video.hasStts) return;

    Mp4Box ctts;
    if (!readChildBox(reader, video.stbl, "ctts", ctts, abort)) return;
    std::vector<std::uint8_t> stts, cttsPayload;
    if (!readBoxPayload(reader, video.stts, stts) || !readBoxPayload(reader, ctts, cttsPayload)) return;
    if (stts.size() <= 7 || cttsPayload.size() <= 7) return;
    const std::uint64_t sttsCount = readBe32(stts.data() + 4);
    if (stts.size() < 8 + 8 * sttsCount) return;
    const std::uint32_t runCount = readBe32(cttsPayload.data() + 4);
    if (runCount < 1 || runCount > kCttsMaxEntries || cttsPayload.size() < 8 + 8ULL * runCount) return;
    plan.signedOffsets = cttsPayload[0] == 1;
    std::vector<CttsRun> runs(runCount);
    for (std::uint32_t i = 0; i < runCount; ++i)
        runs[i] = {readBe32(cttsPayload.data() + 8 + 8ULL * i), readBe32(cttsPayload.data() + 12 + 8ULL * i)};

    // The coarse screen.
    std::uint64_t samples = 0;
    // Entries with a count of zero time no sample, so their delta must not lower the minimum.
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (std::uint64_t i = 0; i < sttsCount; ++i) {
        const std::uint32_t count = readBe32(stts.data() + 8 + 8 * i);
        // The sum cannot wrap: fewer than 2^32 entries add less than 2^32 each.
        samples += count;
        if (count != 0) smallest = std::min(smallest, readBe32(stts.data() + 12 + 8 * i));
    }
    const std::int64_t spread = spreadOf(runs, plan.signedOffsets);
    // Seventeen times the smallest delta is a lower bound for every window, so passing here spares
    // expanding the table. With a smallest delta of 512, a spread up to 8704 passes.
    if (samples >= 1 && samples <= static_cast<std::uint64_t>(kCttsMaxSamples) &&
        spread <= static_cast<std::int64_t>(kWindowDeltas) * smallest) {
        plan.verdict = kCttsCoarsePass;
        return;
    }
    // This limit has to come before the expansion, or a damaged stts count could ask for an
    // enormous vector.
    if (samples > static_cast<std::uint64_t>(kCttsMaxSamples)) return;
    std::vector<std::uint32_t> deltas;
    deltas.reserve(static_cast<std::size_t>(samples));
    for (std::uint64_t i = 0; i < sttsCount; ++i)
        deltas.insert(deltas.end(), readBe32(stts.data() + 8 + 8 * i), readBe32(stts.data() + 12 + 8 * i));
    if (aborting(abort)) return;
    // The exact form of the same test: a single tiny delta can fail the coarse screen while every
    // real window of 17 is still long enough.
    if (cttsSpreadFitsWindow(deltas, spread)) {
        plan.verdict = kCttsPrescreenPass;
        return;
    }
    // Set before the search, so a table that was examined without a repair can be told from one
    // that passed a screen.
    plan.verdict = kCttsExamined;
    CttsRunRepair repair;
    if (!findCttsRunRepair(deltas, runs, plan.signedOffsets, repair, abort)) return;
    fillTrialTables(reader, video, ctts, deltas, runs, repair, abort, plan);
}

}  // namespace

bool readBoxPayload(const qx::PositionalReader& reader, const Mp4Box& box, std::vector<std::uint8_t>& out) {
    out.clear();
    // The size limit is checked before the buffer is allocated, as the box size comes straight
    // from the file.
    if (box.size > kCttsMaxBoxPayload || box.payloadSize() < 4) return false;
    const std::int64_t length = box.payloadSize();
    const std::int64_t at = box.payloadOffset();
    if (at < 0) return false;
    out.resize(static_cast<std::size_t>(length));
    std::int64_t got = 0;
    // The reader may deliver less than asked, so reading goes on until the payload is complete. An
    // error or an early end clears out, so no partial table is left behind.
    while (got < length) {
        const std::int64_t r = reader(at + got, out.data() + got, static_cast<std::uint64_t>(length - got));
        if (r <= 0) {
            out.clear();
            return false;
        }
        got += r;
    }
    return true;
}

bool cttsSpreadFitsWindow(const std::vector<std::uint32_t>& deltas, std::int64_t spread) {
    const auto n = static_cast<std::int64_t>(deltas.size());
    // With 17 samples or fewer, even the first has at most 16 after it, so none can be anomalous.
    if (spread <= 0 || n < kWindowDeltas + 1) return true;
    // 17 deltas of at most 2^32 each cannot overflow 64 bits.
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < kWindowDeltas; ++i) sum += deltas[i];
    for (std::int64_t s = 0;; ++s) {
        if (sum < spread) return false;
        // The last sample's delta separates no two samples and is left out: with n = 18 only the
        // window from sample 0 to sample 17 is tested.
        if (s + kWindowDeltas >= n - 1) return true;  // the last window starts at n - 18
        sum += static_cast<std::int64_t>(deltas[s + kWindowDeltas]) - deltas[s];
    }
}

bool findCttsRunRepair(const std::vector<std::uint32_t>& deltas, const std::vector<CttsRun>& runs, bool signedOffsets,
                       CttsRunRepair& out, const AbortTest* abort) {
    const auto n = static_cast<std::int64_t>(deltas.size());
    if (n < kWindowDeltas + 1 || n > kCttsMaxSamples || runs.empty()) return false;
    std::uint64_t total = 0;
    for (const CttsRun& r : runs) total += r.count;
    // The runs must cover exactly the samples of stts; the fill loop below indexes d, c and runOf
    // on that basis.
    if (total != static_cast<std::uint64_t>(n)) return false;
    const std::int64_t spread = spreadOf(runs, signedOffsets);
    // A spread that fits the window rules out any anomaly, so there would be nothing to repair.
    if (spread < 1 || cttsSpreadFitsWindow(deltas, spread)) return false;

    std::vector<std::int64_t> d(static_cast<std::size_t>(n)), c(static_cast<std::size_t>(n));
    std::vector<std::int32_t> runOf(static_cast<std::size_t>(n));
    std::vector<std::int64_t> runStart(runs.size());
    std::int64_t time = 0;
    std::int64_t i = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        runStart[r] = i;
        const std::int64_t v = offsetValue(runs[r].offset, signedOffsets);
        for (std::uint32_t k = 0; k < runs[r].count; ++k, ++i) {
            d[i] = time;
            c[i] = time + v;
            runOf[i] = static_cast<std::int32_t>(r);
            time += deltas[i];
        }
    }

    std::vector<std::int32_t> suspects;
    std::int64_t firstBad = -1, lastBad = -1;
    for (std::int64_t k = 0; k < n; ++k) {
        if (k % kAbortEvery == 0 && aborting(abort)) return false;
        if (!anomalous(c, k)) continue;
        if (firstBad < 0) firstBad = k;
        lastBad = k;
        // A run is suspected when it holds a sample shown too late for the ones that follow. Too
        // many suspects do not point to a single damaged value, and the search gives up.
        if (std::find(suspects.begin(), suspects.end(), runOf[k]) == suspects.end()) {
            if (static_cast<int>(suspects.size()) == kCttsMaxSuspectRuns) return false;
            suspects.push_back(runOf[k]);
        }
    }
    if (suspects.empty()) return false;

    // Stored values in order, to ask whether some run stores a candidate.
    std::vector<std::uint32_t> stored(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) stored[r] = runs[r].offset;
    std::sort(stored.begin(), stored.end());

    int passed = 0;
    for (const std::int32_t r : suspects) {
        const std::uint32_t v = runs[r].offset;
        const std::int64_t h = runStart[r];
        const std::int64_t t = runs[r].count;
        // Each candidate flips one bit of the stored value: flipping bit 20 turns 1049600 into
        // 1024.
        for (int b = 0; b < 32; ++b) {
            const std::uint32_t w = v ^ (1U << b);
            // Run r stores v, not w: any run storing w is another run.
            if (!std::binary_search(stored.begin(), stored.end(), w)) continue;
            const std::int64_t wv = offsetValue(w, signedOffsets);
            // The candidate is tried in place in c and the stored times are put back right after
            // the test, so the next candidate and the next suspect start from the original times.
            for (std::int64_t k = h; k < h + t; ++k) c[k] = d[k] + wv;
            const bool ok = candidatePasses(c, h, t, abort);
            const std::int64_t vv = offsetValue(v, signedOffsets);
            for (std::int64_t k = h; k < h + t; ++k) c[k] = d[k] + vv;
            // candidatePasses may have been cut short, and going on could count a wrong number of
            // survivors.
            if (aborting(abort)) return false;
            if (!ok) continue;
            ++passed;
            // Each survivor overwrites the one before, so out is meaningful only when the function
            // returns true.
            out = {r, v, w, firstBad, lastBad, h, h + t - 1};
        }
    }
    // Two or more surviving candidates are ambiguous and count as no repair, just like none.
    return passed == 1;
}

void planMp4CttsRepair(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort,
                       Mp4CttsPlan& out) {
    // Planning into a fresh object ensures that nothing from an earlier use of out survives, even
    // when the planner leaves early.
    Mp4CttsPlan result;
    runPlanner(reader, fileSize, abort, result);
    out = std::move(result);
}

}  // namespace qxresil

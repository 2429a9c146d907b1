/*
 * Plans corrections for video runs whose samples do not form valid NAL chains where the fragment
 * says they lie. planFmp4Realign pairs each moof with the mdat behind it, starts at the pair whose
 * mdat holds packetPos and goes on from there within its limits. collectRuns turns the track
 * fragments into runs with absolute offsets and sample sizes; Planner::decide then tests the start
 * of each run. If the start holds, one sample size may be corrected; if not, the run's data offset
 * is re-anchored inside the mdat. Patches of a fragment join the plan only when none of its runs
 * failed.
 */
#include "repair/FragmentRunRealignment.hpp"

#include "io/NalChainChecks.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

namespace qxresil {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTfhdBaseDataOffset = 0x01;
constexpr std::uint32_t kTfhdDescriptionIndex = 0x02;
constexpr std::uint32_t kTfhdDefaultDuration = 0x08;
constexpr std::uint32_t kTfhdDefaultSize = 0x10;
// This flag changes what offsets are counted from but adds no field to the tfhd, unlike the ones
// above.
constexpr std::uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr std::uint32_t kTrunDataOffset = 0x01;
constexpr std::uint32_t kTrunFirstSampleFlags = 0x04;
constexpr std::uint32_t kTrunDuration = 0x100;
constexpr std::uint32_t kTrunSize = 0x200;
constexpr std::uint32_t kTrunFlags = 0x400;
// The four per-sample flags each add 4 bytes to every sample record, stored in the order duration,
// size, flags, composition offset.
constexpr std::uint32_t kTrunCompositionOffset = 0x800;
// Samples whose start is checked before a run is trusted or re-anchored.
constexpr std::size_t kStartSamples = 3;
// The scan in reanchor asks the abort test only at file positions divisible by this, so the test
// costs little against the byte-by-byte check.
constexpr std::int64_t kScanAbortStride = 65536;

// The runs of one moof, and the track IDs its trafs name.
bool collectRuns(const qx::PositionalReader& reader, const Mp4Box& moof, std::uint32_t trackId,
                 std::vector<Fmp4TrackRun>& out, const AbortTest* abort, std::vector<std::uint32_t>* trackIds) {
    // A failed call can leave runs of earlier trafs in out, so callers must go by the return value
    // and not by what the list holds.
    out.clear();
    if (moof.size > kFmp4RealignMaxMoof) return false;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, moof.payloadOffset(), moof.end(), nullptr, &children, abort)) return false;
    bool firstTraf = true;
    for (const Mp4Box& traf : children) {
        if (!traf.is("traf")) continue;
        std::vector<Mp4Box> boxes;
        if (!listChildBoxes(reader, traf.payloadOffset(), traf.end(), nullptr, &boxes, abort)) return false;
        // A base of -1 means unknown. It stays so for a later traf that gives neither an explicit
        // base nor the moof-based flag, since its data would then follow that of the traf before
        // it, which is not tracked here.
        std::int64_t base = -1;
        std::int64_t tfhdOffset = -1;
        std::uint32_t defaultSize = 0;
        bool wanted = false;
        for (const Mp4Box& box : boxes) {
            if (box.is("tfhd")) {
                if (box.payloadSize() > kFmp4RealignMaxTfhdPayload) return false;
                const Bytes p = readBytes(reader, box.payloadOffset(), static_cast<std::size_t>(box.payloadSize()));
                if (p.size() < 8) return false;
                // The mask drops the version byte and keeps the 24 flag bits.
                const std::uint32_t flags = readBe32(p.data()) & 0xFFFFFFu;
                const std::uint32_t id = readBe32(p.data() + 4);
                std::size_t at = 8;
                base = -1;
                defaultSize = 0;
                if (flags & kTfhdBaseDataOffset) {
                    if (p.size() < 16) return false;
                    const std::uint64_t explicitBase = readBe64(p.data() + 8);
                    // Rejected before the cast: a value above the signed range would turn negative
                    // and pass for an unknown base.
                    if (explicitBase > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        return false;
                    base = static_cast<std::int64_t>(explicitBase);
                    at += 8;
                } else if ((flags & kTfhdDefaultBaseIsMoof) || firstTraf) {
                    base = moof.offset;
                }
                if (flags & kTfhdDescriptionIndex) at += 4;
                if (flags & kTfhdDefaultDuration) at += 4;
                // By now the cursor has passed the optional fields stored before the default size.
                // With flags 0x1B it has gone from 8 over the 8-byte base, the description index
                // and the duration to 24.
                if (flags & kTfhdDefaultSize) {
                    if (p.size() < at + 4) return false;
                    defaultSize = readBe32(p.data() + at);
                }
                tfhdOffset = box.offset;
                wanted = id == trackId;
                if (trackIds && std::find(trackIds->begin(), trackIds->end(), id) == trackIds->end())
                    trackIds->push_back(id);
                continue;
            }
            // Until a tfhd has named the track, wanted is false, so a trun placed before its tfhd
            // is ignored.
            if (!box.is("trun") || !wanted) continue;
            if (base < 0 || box.payloadSize() > kFmp4RealignMaxTrunPayload) return false;
            const Bytes p = readBytes(reader, box.payloadOffset(), static_cast<std::size_t>(box.payloadSize()));
            if (p.size() < 8) return false;
            const std::uint32_t flags = readBe32(p.data()) & 0xFFFFFFu;
            // Such a trun stores no start of its own that could be checked or patched, so it is
            // passed over without failing the moof.
            if (!(flags & kTrunDataOffset)) continue;
            if (p.size() < 12) return false;
            const std::uint32_t count = readBe32(p.data() + 4);
            if (count > kFmp4RealignMaxRunSamples) return false;
            // The offset is signed: data may lie before the base, and the cast keeps a negative
            // value negative when it is widened.
            const auto dataOffset = static_cast<std::int32_t>(readBe32(p.data() + 8));
            Fmp4TrackRun run;
            run.trunOffset = box.offset;
            run.trunHeaderSize = box.headerSize;
            run.baseDataOffset = base;
            run.tfhdOffset = tfhdOffset;
            // A base read from the file may sit anywhere in 64 bits.
            if (__builtin_add_overflow(base, std::int64_t{dataOffset}, &run.dataStart)) return false;
            // Sample records begin after version and flags, sample count and data offset, 4 bytes
            // each, and after the first sample flags when present: 12 or 16.
            const std::size_t first = (flags & kTrunFirstSampleFlags) ? 16 : 12;
            run.sampleRecordSize = 4 * std::popcount(flags & (kTrunDuration | kTrunSize | kTrunFlags |
                                                              kTrunCompositionOffset));
            // The size follows the duration within a record. With flags 0x305 records are 8 bytes
            // long and start at 16, so the first size stands at payload byte 20 and that of sample
            // 3 at 20 + 3 * 8 = 44. When sizes come from the tfhd default, -1 says there is no
            // field to patch.
            run.firstSizeFieldOffset =
                (flags & kTrunSize) ? box.payloadOffset() + static_cast<std::int64_t>(first) +
                                          ((flags & kTrunDuration) ? 4 : 0)
                                    : -1;
            run.sampleSizes.reserve(count);
            std::size_t at = first;
            for (std::uint32_t i = 0; i < count; ++i) {
                // Tested for each record, so a count larger than the payload fails before anything
                // is read past the buffer.
                if (p.size() < at + static_cast<std::size_t>(run.sampleRecordSize)) return false;
                if (flags & kTrunDuration) at += 4;
                std::uint32_t size = defaultSize;
                if (flags & kTrunSize) {
                    size = readBe32(p.data() + at);
                    at += 4;
                }
                if (flags & kTrunFlags) at += 4;
                if (flags & kTrunCompositionOffset) {
                    if (readBe32(p.data() + at) != 0) run.hasCompositionOffsets = true;
                    at += 4;
                }
                // An empty sample cannot hold a NAL chain, so one zero size makes the whole moof
                // unusable. Later code can rely on each size being positive.
                if (size == 0) return false;
                run.sampleSizes.push_back(size);
            }
            out.push_back(std::move(run));
        }
        // Set for any traf, wanted or not, because the implicit moof base applies only to the
        // first one in the box.
        firstTraf = false;
    }
    return true;
}

std::int64_t runTotal(const Fmp4TrackRun& run) {
    std::int64_t total = 0;
    for (std::uint32_t s : run.sampleSizes) total += s;  // at most 2^20 samples of 2^32 bytes
    return total;
}

// One fragment: its moof, its mdat, the run starts of every track, and the
// mdat payload once it has been read.
struct Fragment {
    Mp4Box moof;
    Mp4Box mdat;
    std::vector<std::int64_t> runStarts;  // sorted
    Bytes payload;
    bool payloadRead = false;
};

// Left adds no patch and lets the fragment go on; Failed discards the patches of every run in the
// fragment.
enum class RunOutcome { Left, Repaired, Failed };

// Carries the inputs of one planning call. sizeRepairs counts over all fragments, so the caller
// must restore it when it drops a fragment.
struct Planner {
    const qx::PositionalReader& reader;
    std::int64_t fileSize;
    int nalLengthSize;
    bool isHevc;
    const AbortTest* abort;
    int sizeRepairs = 0;

    bool samplesValid(const Bytes& bytes, std::int64_t bytesOffset, std::int64_t from,
                      const std::vector<std::uint32_t>& sizes, std::size_t count, bool* sawPicture) const {
        return runSamplesAreNalChains(bytes.data(), bytes.size(), bytesOffset, from, sizes, count, nalLengthSize,
                                      isHevc, sawPicture);
    }

    bool readPayload(Fragment& f) const {
        if (!f.payloadRead) {
            // Set before the read, so a read that falls short is not repeated for the next run.
            // The length comparison below reports it on each call.
            f.payloadRead = true;
            f.payload = readBytes(reader, f.mdat.payloadOffset(), static_cast<std::size_t>(f.mdat.payloadSize()));
        }
        return f.payload.size() == static_cast<std::size_t>(f.mdat.payloadSize());
    }

    RunOutcome decide(const Fmp4TrackRun& run, Fragment& f, PatchList& patches) {
        const std::int64_t total = runTotal(run);
        const std::size_t n = run.sampleSizes.size();
        const std::size_t head = std::min(kStartSamples, n);
        // Read at the declared position, wherever that lies, and limited in size. A short read
        // counts as a start that does not hold and leads to reanchor.
        const Bytes start =
            readBytes(reader, run.dataStart, static_cast<std::size_t>(std::min(total, kFmp4RealignStartCheckBytes)));
        const bool startHolds = start.size() == static_cast<std::size_t>(std::min(total, kFmp4RealignStartCheckBytes)) &&
                                samplesValid(start, run.dataStart, run.dataStart, run.sampleSizes, head, nullptr);
        return startHolds ? checkWholeRun(run, total, f, patches) : reanchor(run, total, f, patches);
    }

    // The start holds: the run is fine, leaves nothing to judge, or ends at
    // the next boundary with one sample_size corrected by a single bit.
    RunOutcome checkWholeRun(const Fmp4TrackRun& run, std::int64_t total, Fragment& f, PatchList& patches) {
        // A run that begins before this mdat's payload or ends behind it is left alone. The room
        // is found by subtraction, so a large start cannot overflow a sum.
        if (run.dataStart < f.mdat.payloadOffset() || total > f.mdat.end() - run.dataStart) return RunOutcome::Left;
        const Bytes bytes = readBytes(reader, run.dataStart, static_cast<std::size_t>(total));
        if (bytes.size() != static_cast<std::size_t>(total)) return RunOutcome::Left;
        std::size_t k = 0;
        std::int64_t kStart = run.dataStart;
        // Finds the first sample that does not validate: k is its index and kStart the offset
        // where it begins, which is correct because all sizes before it proved good.
        for (; k < run.sampleSizes.size(); ++k) {
            const std::vector<std::uint32_t> one{run.sampleSizes[k]};
            if (!samplesValid(bytes, run.dataStart, kStart, one, 1, nullptr)) break;
            kStart += run.sampleSizes[k];
        }
        if (k == run.sampleSizes.size()) return RunOutcome::Left;
        // At least three good samples must precede the bad one for the start to be trusted, and a
        // size must be stored in the trun to be correctable.
        if (k < kStartSamples || run.firstSizeFieldOffset < 0) return RunOutcome::Left;

        // The run must end where the next run of any track begins, or at the end of the mdat if
        // none follows. upper_bound also steps over other runs with the same start.
        const auto next = std::upper_bound(f.runStarts.begin(), f.runStarts.end(), run.dataStart);
        const std::int64_t boundary = next != f.runStarts.end() ? *next : f.mdat.end();
        const std::uint32_t size = run.sampleSizes[k];
        // The one size that makes the run end at the boundary; it qualifies
        // when it is one bit away from the stored size.
        const std::int64_t wanted = boundary - (run.dataStart + total - size);
        // Example: a run at 1,000 with sizes 100, 100, 100, 68, 100 totals 468 and the boundary is
        // 1,500. If the fourth sample fails, the wanted size is 1,500 - (1,000 + 468 - 68) = 100.
        if (wanted <= 0 || wanted > std::numeric_limits<std::uint32_t>::max()) return RunOutcome::Failed;
        const auto candidate = static_cast<std::uint32_t>(wanted);
        // Continuing the example, 100 and 68 differ only in the bit worth 32, so the candidate
        // qualifies. An unchanged size has no differing bit and fails as well.
        if (std::popcount(candidate ^ size) != 1) return RunOutcome::Failed;
        if (boundary - kStart > f.mdat.payloadSize()) return RunOutcome::Failed;
        const Bytes tail = readBytes(reader, kStart, static_cast<std::size_t>(boundary - kStart));
        if (tail.size() != static_cast<std::size_t>(boundary - kStart)) return RunOutcome::Failed;
        // Samples before k have already validated. The corrected one and all after it are tested
        // again, because the new size moves every later sample start.
        std::vector<std::uint32_t> rest(run.sampleSizes.begin() + static_cast<std::ptrdiff_t>(k),
                                        run.sampleSizes.end());
        rest.front() = candidate;
        if (!samplesValid(tail, kStart, kStart, rest, rest.size(), nullptr)) return RunOutcome::Failed;
        // Records have equal length, so the size field of sample k lies k records after the first
        // size field.
        patches.push_back(be32Patch(run.firstSizeFieldOffset + static_cast<std::int64_t>(k) * run.sampleRecordSize,
                                    candidate));
        ++sizeRepairs;
        return RunOutcome::Repaired;
    }

    // The declared start does not hold: the one position of the mdat where
    // the run's first samples validate with a picture, and then all of them.
    RunOutcome reanchor(const Fmp4TrackRun& run, std::int64_t total, Fragment& f, PatchList& patches) {
        if (!readPayload(f)) return RunOutcome::Failed;
        const std::int64_t payloadStart = f.mdat.payloadOffset();
        if (total > f.mdat.payloadSize()) return RunOutcome::Failed;
        const std::size_t head = std::min(kStartSamples, run.sampleSizes.size());
        std::int64_t found = -1;
        int qualifying = 0;
        // The last position tried still leaves room for the whole run. The scan ends at a second
        // match, since two candidates leave no way to choose between them.
        for (std::int64_t p = payloadStart; p <= f.mdat.end() - total && qualifying < 2; ++p) {
            if (p % kScanAbortStride == 0 && aborting(abort)) return RunOutcome::Failed;
            bool picture = false;
            // Requiring a picture among the first samples keeps positions that hold only parameter
            // sets or other small units from qualifying.
            if (samplesValid(f.payload, payloadStart, p, run.sampleSizes, head, &picture) && picture) {
                found = p;
                ++qualifying;
            }
        }
        if (qualifying != 1) return RunOutcome::Failed;
        // The scan tests only the first samples to stay affordable, so the full run is checked
        // once, at the single position found.
        if (!samplesValid(f.payload, payloadStart, found, run.sampleSizes, run.sampleSizes.size(), nullptr))
            return RunOutcome::Failed;
        // The field counts from the base, not from the start of the file: with the base at 5,000
        // and the run found at 6,200 it becomes 1,200. A distance outside signed 32 bits cannot be
        // stored.
        const std::int64_t offset = found - run.baseDataOffset;
        if (offset < std::numeric_limits<std::int32_t>::min() || offset > std::numeric_limits<std::int32_t>::max())
            return RunOutcome::Failed;
        // The data offset follows 4 bytes of version and flags and 4 of sample count. It is sure
        // to exist, as collectRuns keeps only truns that carry it.
        patches.push_back(be32Patch(run.trunOffset + run.trunHeaderSize + 8,
                                    static_cast<std::uint32_t>(static_cast<std::int32_t>(offset))));
        return RunOutcome::Repaired;
    }
};

}  // namespace

bool collectTrackRuns(const qx::PositionalReader& reader, const Mp4Box& moof, std::uint32_t trackId,
                      std::vector<Fmp4TrackRun>& out, const AbortTest* abort) {
    return collectRuns(reader, moof, trackId, out, abort, nullptr);
}

// Checks up to count samples laid end to end from runOffset, both offsets being file positions.
// With no samples to check the answer is true. sawPicture can already be set when a later sample
// fails, so it means something only together with a true result.
bool runSamplesAreNalChains(const std::uint8_t* buffer, std::size_t length, std::int64_t bufferOffset,
                            std::int64_t runOffset, const std::vector<std::uint32_t>& sizes, std::size_t count,
                            int nalLengthSize, bool isHevc, bool* sawPicture) {
    if (sawPicture) *sawPicture = false;
    const std::size_t n = std::min(count, sizes.size());
    if (n == 0) return true;
    if (!buffer || nalLengthSize < 1 || runOffset < bufferOffset) return false;
    std::uint64_t at = static_cast<std::uint64_t>(runOffset - bufferOffset);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t size = sizes[i];
        // The position is compared with the length first; otherwise the unsigned subtraction could
        // wrap and let a sample reach past the buffer.
        if (size == 0 || at > length || size > length - at) return false;
        bool picture = false;
        if (!qx::nalChainCoversBuffer(buffer + at, size, nalLengthSize, isHevc, &picture)) return false;
        if (picture && sawPicture) *sawPicture = true;
        at += size;
    }
    return true;
}

RecoveryPlan planFmp4Realign(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t packetPos,
                             std::uint32_t trackId, int nalLengthSize, bool isHevc, const AbortTest* abort) {
    Planner planner{reader, fileSize, nalLengthSize, isHevc, abort};
    PatchList patches;
    bool haveMoof = false;
    bool triggered = false;
    Mp4Box moof;
    int examined = 0;
    int repaired = 0;
    std::int64_t budget = kFmp4RealignMdatBudget;
    std::int64_t firstRepairedMoof = -1;
    std::int64_t lastRepairedMdatEnd = -1;
    std::int64_t offset = 0;
    for (int boxes = 0; boxes < kFmp4RealignMaxTopLevelBoxes && fileSize - offset >= 8; ++boxes) {
        if (aborting(abort)) return {};
        Mp4Box box;
        if (!readBoxHeader(reader, offset, fileSize, box) || box.runsToEnd() || box.size > fileSize - offset) break;
        offset = box.end();
        // The moof stays pending across other boxes until an mdat takes it; a second moof in
        // between replaces the first.
        if (box.is("moof")) {
            moof = box;
            haveMoof = true;
            continue;
        }
        if (!box.is("mdat")) continue;
        const bool fragment = haveMoof;
        // A moof serves one mdat only, so another mdat directly behind it is not treated as a
        // fragment.
        haveMoof = false;
        if (!fragment) continue;
        // Fragments before the one holding packetPos are skipped unexamined. Once that one is
        // reached, the following ones are examined too, without looking at packetPos again.
        if (!triggered) {
            if (packetPos < box.offset || packetPos >= box.end()) continue;
            triggered = true;
        }
        // The budget is charged with the whole mdat box before its runs are looked at, so a
        // skipped fragment uses it up as well.
        if (examined >= kFmp4RealignMaxFragments || box.size > budget) break;
        budget -= box.size;
        ++examined;

        Fragment f;
        f.moof = moof;
        f.mdat = box;
        std::vector<Fmp4TrackRun> runs;
        std::vector<std::uint32_t> trackIds;
        if (!collectRuns(reader, moof, trackId, runs, abort, &trackIds) || runs.empty() ||
            box.payloadSize() < 1 || box.payloadSize() > kFmp4RealignMaxMdatPayload)
            continue;
        // Runs of other tracks are never judged or patched. Their starts are needed only as
        // boundaries for the wanted track's runs.
        for (std::uint32_t other : trackIds) {
            if (other == trackId) continue;
            std::vector<Fmp4TrackRun> otherRuns;
            if (!collectRuns(reader, moof, other, otherRuns, abort, nullptr)) continue;
            for (const Fmp4TrackRun& r : otherRuns) f.runStarts.push_back(r.dataStart);
        }
        for (const Fmp4TrackRun& r : runs) f.runStarts.push_back(r.dataStart);
        std::sort(f.runStarts.begin(), f.runStarts.end());

        PatchList fragmentPatches;
        const int sizeRepairsBefore = planner.sizeRepairs;
        bool failed = false;
        for (const Fmp4TrackRun& run : runs) {
            if (planner.decide(run, f, fragmentPatches) == RunOutcome::Failed) {
                failed = true;
                break;
            }
        }
        // A failure in the first fragment examined yields an empty plan. A later one ends the walk
        // but keeps the earlier fragments; the counter is reset because the patches it counted are
        // dropped with this fragment.
        if (failed) {
            if (examined == 1) return {};
            planner.sizeRepairs = sizeRepairsBefore;
            break;
        }
        if (fragmentPatches.empty()) continue;
        ++repaired;
        if (firstRepairedMoof < 0) firstRepairedMoof = moof.offset;
        lastRepairedMdatEnd = box.end();
        patches.insert(patches.end(), fragmentPatches.begin(), fragmentPatches.end());
    }
    RecoveryPlan plan;
    if (!triggered || repaired == 0) return plan;
    plan.patches = std::move(patches);
    plan.kind = "fmp4-realign";
    plan.firstOffset = firstRepairedMoof;
    plan.lastOffset = lastRepairedMdatEnd;
    // Each run adds at most one patch, so equal numbers mean that every patch corrects a sample
    // size and no data offset was changed.
    if (planner.sizeRepairs == static_cast<int>(plan.patches.size())) {
        plan.evidence = "Validated video run start with a broken sample chain: repaired " +
                        std::to_string(planner.sizeRepairs) +
                        " sample_size fields using unique single-bit candidates that align the run end with the next "
                        "run or mdat boundary; all subsequent samples validate";
    } else {
        plan.evidence = "视频 trun 声明起点的样本链不闭合，mdat 内唯一重锚定 " + std::to_string(repaired) + "/" +
                        std::to_string(examined) + " 片（整 run 样本链已验证）：覆盖 data_offset";
        if (planner.sizeRepairs > 0)
            plan.evidence += "，另 " + std::to_string(planner.sizeRepairs) + " 条 sample_size 单比特改回";
    }
    return plan;
}

}  // namespace qxresil

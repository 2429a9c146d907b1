/*
 * Works out a small table patch for a one-track video MP4 by playing its tables and media off
 * against one another. planWindow starts a Planner, which maps the boxes, checks the tables, finds
 * the chunk that holds the failure and then tests either that chunk or its whole run. The steps
 * share the Planner's fields and must go in that order, since later ones use the readers, runs and
 * counts that earlier ones fill. A failed check ends the run without a plan, and fillPlan then
 * empties whatever was half built.
 */
#include "repair/Mp4WindowRepair.hpp"

#include "io/Mp4BoxParser.hpp"
#include "repair/Mp4SampleEntry.hpp"
#include "repair/Mp4SampleTables.hpp"
#include "repair/Mp4WindowPrimitives.hpp"

#include <algorithm>
#include <limits>

namespace qxresil::mp4window {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kMaxTopLevelBoxes = 64;
constexpr int kMaxMovieChildren = 64;
// Enough of the payload to reach the track id in both layouts: bytes 12 to 15 in version 0, bytes
// 20 to 23 in version 1.
constexpr std::int64_t kTkhdBytes = 24;
// The largest distance, either way, between a chunk's stored offset and its computed start. With a
// computed start of 5000, a stored 5008 is still considered and 5009 is refused.
constexpr std::int64_t kChunkSlack = 8;
// Besides the run's chunks, one range read checks the chunk after the run
// and one the chunk before it.
constexpr std::uint32_t kRangeReadsBesideRun = 2;

bool sameFourcc(const std::array<std::uint8_t, 4>& t, const char (&s)[5]) {
    return t[0] == static_cast<std::uint8_t>(s[0]) && t[1] == static_cast<std::uint8_t>(s[1]) &&
           t[2] == static_cast<std::uint8_t>(s[2]) && t[3] == static_cast<std::uint8_t>(s[3]);
}

// Holds the state of one planning run. It must stay where it was built: abort_ captures this, and
// the contexts set up in run() point at its members, so a copied or moved Planner would carry
// pointers into the old one.
class Planner {
public:
    Planner(WindowResult& working, Budget& budget, std::int64_t fileSize, std::uint32_t trackId, std::int64_t failure)
        : r_(working), budget_(budget), meta_(budget.metadataReader()), fileSize_(fileSize), trackId_(trackId),
          failure_(failure), abort_([this] { return !budget_.proceed(); }) {}

    bool run();

private:
    WindowResult& r_;
    Budget& budget_;
    qx::PositionalReader meta_;
    std::int64_t fileSize_;
    std::uint32_t trackId_;
    // File offset of the failure; chunkOffsets() turns it into a chunk index.
    std::int64_t failure_;
    AbortTest abort_;

    Mp4Box mdat_, moov_, trakBox_;
    Mp4TrackBoxes track_;
    Mp4SampleEntryInfo entry_;
    std::uint64_t sampleCount_ = 0;  // N
    std::uint32_t chunkCount_ = 0;   // C
    std::uint64_t stscTotal_ = 0;    // T
    TableReader stsz_, offsets_, stsc_, stts_;
    std::vector<StscRun> runs_;
    // Zero-based, and -1 until chunkOffsets() finds a chunk that starts at or before the failure.
    std::int32_t failureChunk_ = -1;
    SizeContext sizes_;
    RangeContext range_;
    ChunkContext chunks_;
    PatchList patches_;
    std::vector<Guard> guards_;

    std::int64_t payloadStart() const { return mdat_.payloadOffset(); }
    bool readU32(std::int64_t offset, std::uint32_t& v) {
        const Bytes b = readBytes(meta_, offset, 4);
        if (b.size() != 4) return false;
        v = readBe32(b.data());
        return true;
    }
    // Takes a zero-based chunk. A 64-bit entry above the signed maximum is refused, because the
    // positions it is compared with are signed.
    bool storedOffset(std::int64_t chunk, std::int64_t& out) {
        std::uint64_t v = 0;
        if (!offsets_.readEntry(static_cast<std::uint64_t>(chunk), 0, track_.chunkOffsets64 ? 8 : 4, v) ||
            v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    // The 8 bytes skipped are version and flags, then the entry count. Chunk 3 of a 32-bit table
    // thus lies 8 + 3 * 4 = 20 bytes into the payload.
    std::int64_t chunkEntryOffset(std::int64_t chunk) const {
        return track_.chunkOffsets.payloadOffset() + 8 + chunk * (track_.chunkOffsets64 ? 8 : 4);
    }
    // Adds a patch and the guard of the stored bytes it replaces.
    bool patch(std::int64_t offset, Bytes value) {
        // The old bytes are read first, so a short read leaves neither a guard nor a patch behind
        // and the two lists stay paired.
        Guard g{offset, readBytes(meta_, offset, value.size())};
        if (g.bytes.size() != value.size()) return false;
        guards_.push_back(std::move(g));
        patches_.push_back(Patch{offset, std::move(value)});
        return true;
    }

    bool topLevel();
    bool movie();
    bool tables();
    bool timeToSample();
    bool sampleToChunk();
    bool chunkOffsets();
    bool expectedStart(std::int32_t chunk, std::int64_t& start);
    bool sumSizes(std::uint64_t first, std::uint64_t end, std::uint64_t& sum);
    bool oneChunk();
    bool wholeRun();
    bool finish();
};

// The boxes must tile the file exactly, from offset 0 to fileSize_, within the box limit. A
// fragmented file is refused at its first moof, since its samples are not described by the moov
// tables alone. With a single mdat, the payload has one start and one end that the sizes can be
// summed against.
bool Planner::topLevel() {
    std::int64_t pos = 0;
    int mdats = 0, moovs = 0;
    for (int n = 0; n < kMaxTopLevelBoxes && pos < fileSize_; ++n) {
        Mp4Box box;
        if (!readBoxHeader(meta_, pos, fileSize_, box) || box.size > fileSize_ - pos) return false;
        if (box.is("moof")) return false;
        if (box.is("mdat")) {
            mdat_ = box;
            ++mdats;
        } else if (box.is("moov")) {
            moov_ = box;
            ++moovs;
        }
        pos = box.end();
    }
    return pos == fileSize_ && mdats == 1 && moovs == 1;
}

// Requires exactly one track in the movie, because the later sums treat the mdat as filled by this
// track's samples without gaps. Another track's chunks in between would break them.
bool Planner::movie() {
    std::int64_t pos = moov_.payloadOffset();
    int traks = 0;
    for (int n = 0; pos < moov_.end(); ++n) {
        Mp4Box box;
        if (n >= kMaxMovieChildren || !readBoxHeader(meta_, pos, moov_.end(), box) || box.runsToEnd() ||
            box.size > moov_.end() - pos)
            return false;
        if (box.is("trak")) {
            if (++traks > 1) return false;
            trakBox_ = box;
        }
        pos = box.end();
    }
    if (pos != moov_.end() || traks != 1) return false;
    if (!parseMp4Track(meta_, trakBox_, track_, &abort_) || !sameFourcc(track_.handlerType, "vide") ||
        !track_.hasTkhd)
        return false;
    const Bytes tkhd = readBytes(meta_, track_.tkhd.payloadOffset(), kTkhdBytes);
    if (tkhd.size() != kTkhdBytes || tkhd[0] > 1) return false;
    // The id must be the one the caller asked for, so a plan can't be made for a different track
    // than the one that failed.
    if (readBe32(tkhd.data() + (tkhd[0] == 0 ? 12 : 20)) != trackId_) return false;
    r_.trackId = trackId_;
    return parseSampleEntry(meta_, track_, entry_, &abort_);
}

// Compares each table's declared count with the size of its box before a reader is built on it, so
// a damaged count can't lead the reader into the bytes of the next box.
bool Planner::tables() {
    const Bytes stsz = readBytes(meta_, track_.stsz.payloadOffset(), 12);
    // A nonzero value here is one size shared by the samples, which leaves no per-sample entries
    // to compare or patch.
    if (stsz.size() != 12 || readBe32(stsz.data() + 4) != 0) return false;
    sampleCount_ = readBe32(stsz.data() + 8);
    if (sampleCount_ == 0 || track_.stsz.payloadSize() < 12 + 4 * static_cast<std::int64_t>(sampleCount_)) return false;

    const std::int64_t width = track_.chunkOffsets64 ? 8 : 4;
    // Chunk indexes are kept as signed 32-bit numbers, hence the upper bound on the count.
    if (!readU32(track_.chunkOffsets.payloadOffset() + 4, chunkCount_) || chunkCount_ == 0 ||
        chunkCount_ == 0xFFFFFFFFu || chunkCount_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        track_.chunkOffsets.payloadSize() < 8 + width * chunkCount_)
        return false;
    std::uint32_t stscEntries = 0, sttsEntries = 0;
    if (!readU32(track_.stsc.payloadOffset() + 4, stscEntries) || stscEntries < 1 ||
        stscEntries > kMp4TableMaxEntries || track_.stsc.payloadSize() < 8 + 12 * std::int64_t{stscEntries})
        return false;
    if (!readU32(track_.stts.payloadOffset() + 4, sttsEntries) ||
        track_.stts.payloadSize() < 8 + 8 * std::int64_t{sttsEntries})
        return false;
    stsz_ = TableReader(&budget_, track_.stsz.payloadOffset() + 12, static_cast<std::uint32_t>(sampleCount_), 4);
    offsets_ = TableReader(&budget_, track_.chunkOffsets.payloadOffset() + 8, chunkCount_, static_cast<std::uint32_t>(width));
    stsc_ = TableReader(&budget_, track_.stsc.payloadOffset() + 8, stscEntries, 12);
    stts_ = TableReader(&budget_, track_.stts.payloadOffset() + 8, sttsEntries, 8);
    return timeToSample() && sampleToChunk() && chunkOffsets();
}

// The durations must cover exactly as many samples as the size table lists. This gives the sample
// count a second witness, so when the sample-to-chunk total disagrees with it, run() can suspect
// that table. An empty table fails too, as the sample count is at least one.
bool Planner::timeToSample() {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < stts_.entryCount(); ++i) {
        std::uint64_t count = 0, delta = 0;
        if (!stts_.readEntry(i, 0, 4, count) || !stts_.readEntry(i, 4, 4, delta) || count == 0 || delta == 0) return false;
        total += count;
        if (total > sampleCount_) return false;
    }
    return total == sampleCount_;
}

// Expands the entries into runs of chunks, zero-based and with an exclusive end. With 8 chunks and
// entries (first 1, 10 per chunk) and (first 5, 12 per chunk), the runs are chunks 0 to 3 from
// sample 0 and chunks 4 to 7 from sample 40, and the total is 88. A total that differs from the
// sample count is no failure here; run() decides by it.
bool Planner::sampleToChunk() {
    std::uint64_t previous = 0;
    for (std::uint32_t i = 0; i < stsc_.entryCount(); ++i) {
        // The last entry has no successor, so its run ends one past the last chunk in the table's
        // one-based numbering.
        std::uint64_t first = 0, perChunk = 0, description = 0, next = std::uint64_t{chunkCount_} + 1;
        if (!stsc_.readEntry(i, 0, 4, first) || !stsc_.readEntry(i, 4, 4, perChunk) ||
            !stsc_.readEntry(i, 8, 4, description))
            return false;
        if (i + 1 < stsc_.entryCount() && !stsc_.readEntry(i + 1, 0, 4, next)) return false;
        // First chunks must start at 1 and rise strictly, so the runs cover the chunks without gap
        // or overlap and runOfChunk can find one for a valid index.
        if ((i == 0 ? first != 1 : first <= previous) || first >= next || next > std::uint64_t{chunkCount_} + 1 ||
            perChunk == 0 || description != 1)
            return false;
        StscRun run;
        run.firstChunk = static_cast<std::int32_t>(first - 1);
        run.endChunk = static_cast<std::int32_t>(next - 1);
        run.samplesPerChunk = static_cast<std::uint32_t>(perChunk);
        run.entryIndex = i;
        run.firstSample = static_cast<std::int64_t>(stscTotal_);
        std::uint64_t samples = 0;
        if (__builtin_mul_overflow(perChunk, next - first, &samples) ||
            __builtin_add_overflow(stscTotal_, samples, &stscTotal_) ||
            stscTotal_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        runs_.push_back(run);
        previous = first;
    }
    return true;
}

// Offsets must rise strictly and lie inside the mdat payload. The loop goes on past the failure so
// that the later offsets are checked as well.
bool Planner::chunkOffsets() {
    std::int64_t previous = -1;
    for (std::uint32_t c = 0; c < chunkCount_; ++c) {
        std::int64_t offset = 0;
        if (!storedOffset(c, offset) || offset < payloadStart() || offset >= mdat_.end() || offset <= previous)
            return false;
        // The last chunk starting at or before the failure wins: with offsets 1000, 5000 and 9000,
        // a failure at 6000 gives chunk 1. A failure before the first chunk leaves -1 and ends the
        // run.
        if (offset <= failure_) failureChunk_ = static_cast<std::int32_t>(c);
        previous = offset;
    }
    return failureChunk_ >= 0 && failure_ < mdat_.end() && runOfChunk(runs_, failureChunk_);
}

bool Planner::sumSizes(std::uint64_t first, std::uint64_t end, std::uint64_t& sum) {
    sum = 0;
    for (std::uint64_t i = first; i < end; ++i) {
        std::uint64_t size = 0;
        if (!stsz_.readEntry(i, 0, 4, size)) return false;
        // This can't overflow: fewer than 2^32 samples of less than 2^32 bytes stay below 2^64.
        sum += size;
    }
    return true;
}

// Where chunk `chunk` should start: the mdat payload for the first chunk, else
// the end of the previous chunk, whose media must agree with its sizes.
bool Planner::expectedStart(std::int32_t chunk, std::int64_t& start) {
    if (chunk == 0) {
        start = payloadStart();
        return true;
    }
    std::int64_t previousOffset = 0;
    return locateSampleChunk(chunks_, chunk - 1, previousOffset, start);
}

// Used when the sample counts agree. The chunk's start is derived from what precedes it and its
// end from the next stored offset, then the access units found between them are compared with the
// stored sizes. Exactly one of the two, offset or sizes, must be wrong.
bool Planner::oneChunk() {
    const std::int32_t k = failureChunk_;
    const StscRun& run = *runOfChunk(runs_, k);
    std::int64_t expected = 0, stored = 0, windowEnd = mdat_.end();
    if (!expectedStart(k, expected) || !storedOffset(k, stored)) return false;
    if (k + 1 < static_cast<std::int64_t>(chunkCount_) && !storedOffset(k + 1, windowEnd)) return false;
    if (expected >= windowEnd || stored < expected - kChunkSlack || stored > expected + kChunkSlack) return false;
    // With a run that starts at chunk 4 and sample 40 with 12 samples per chunk, chunk 6 starts at
    // sample 40 + 12 * 2 = 64.
    const std::uint64_t first =
        static_cast<std::uint64_t>(run.firstSample) + std::uint64_t{run.samplesPerChunk} * static_cast<std::uint64_t>(k - run.firstChunk);
    std::uint64_t before = 0;
    // The sizes of the samples before this chunk must add up to its distance from the payload
    // start. That confirms the computed start by a second route and rules out an error further
    // ahead in the tables.
    if (!sumSizes(0, first, before) || before != static_cast<std::uint64_t>(expected - payloadStart())) return false;
    std::vector<std::uint32_t> sizes;
    std::uint64_t sum = 0;
    std::vector<std::int64_t> units;
    if (!readSampleSizes(sizes_, first, run.samplesPerChunk, sizes, sum) || !readRange(range_, expected, windowEnd, units) ||
        units.size() != run.samplesPerChunk)
        return false;
    bool sizesDiffer = false;
    for (std::size_t i = 0; i < units.size(); ++i) sizesDiffer = sizesDiffer || units[i] != sizes[i];
    // Filled in before the case is settled. If no plan results, fillPlan resets the two offsets,
    // while the chunk and sample fields keep these values.
    r_.firstChunk = k;
    r_.chunkCount = 1;
    r_.firstSample = static_cast<std::int64_t>(first);
    r_.samples = run.samplesPerChunk;
    r_.firstOffset = expected;
    r_.lastOffset = windowEnd;
    // The start is right, so the media decides the sizes, and entries that already match are left
    // alone.
    if (stored == expected && sizesDiffer) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i] == sizes[i]) continue;
            // A size entry has 32 bits, so a longer unit can't be written into it.
            if (units[i] > 0xFFFFFFFFll) return false;
            Bytes value;
            appendBe32(value, static_cast<std::uint32_t>(units[i]));
            if (!patch(stsz_.firstEntry() + 4 * static_cast<std::int64_t>(first + i), std::move(value))) return false;
        }
        r_.kind = "mp4-stsz-window";
        return true;
    }
    // The media bears out the sizes from the computed start, so the stored offset is the odd one
    // out. If the previous chunk ends at 5000 and the entry says 5004, it becomes 5000. When both
    // disagree, or neither does, control falls through to no plan.
    if (stored != expected && !sizesDiffer) {
        Bytes value;
        if (track_.chunkOffsets64) {
            appendBe64(value, static_cast<std::uint64_t>(expected));
        } else {
            if (expected > 0xFFFFFFFFll) return false;
            appendBe32(value, static_cast<std::uint32_t>(expected));
        }
        if (!patch(chunkEntryOffset(k), std::move(value))) return false;
        r_.kind = "mp4-stco-window";
        return true;
    }
    return false;
}

// Used when the sample-to-chunk total differs from the sample count. It assumes the entry covering
// the failure is wrong, derives the samples per chunk from the sizes and chunk offsets, and
// accepts the result only if the media of the run's chunks agrees.
bool Planner::wholeRun() {
    const StscRun& run = *runOfChunk(runs_, failureChunk_);
    const std::int64_t chunksInRun = run.endChunk - run.firstChunk;
    // The first test keeps the unsigned subtraction in the second from wrapping around. A run too
    // long for the read limit is given up here, before its chunks are read.
    if (budget_.limits.maxRangeReads < kRangeReadsBesideRun ||
        chunksInRun > static_cast<std::int64_t>(budget_.limits.maxRangeReads - kRangeReadsBesideRun))
        return budget_.exhaust();
    std::int64_t windowStart = 0, stored = 0, windowEnd = mdat_.end();
    if (!expectedStart(run.firstChunk, windowStart) || !storedOffset(run.firstChunk, stored) || stored != windowStart)
        return false;
    if (run.endChunk < static_cast<std::int64_t>(chunkCount_) && !storedOffset(run.endChunk, windowEnd)) return false;

    // The whole size table must close on the mdat payload, with sample
    // boundaries exactly at both ends of the window.
    const auto startAt = static_cast<std::uint64_t>(windowStart - payloadStart());
    const auto endAt = static_cast<std::uint64_t>(windowEnd - payloadStart());
    std::int64_t startSample = -1, endSample = -1;
    std::uint64_t pos = 0;
    // Runs one step past the last sample so that the boundary at the end of the payload is tested
    // too, which is where the window ends for the last run. Zero sizes are refused, so a position
    // belongs to a single boundary.
    for (std::uint64_t i = 0; i <= sampleCount_; ++i) {
        if (pos == startAt) startSample = static_cast<std::int64_t>(i);
        if (pos == endAt) endSample = static_cast<std::int64_t>(i);
        if (i == sampleCount_) break;
        std::uint64_t size = 0;
        if (!stsz_.readEntry(i, 0, 4, size) || size == 0) return false;
        pos += size;
    }
    if (pos != static_cast<std::uint64_t>(mdat_.payloadSize()) || startSample != run.firstSample || endSample < 0)
        return false;
    const std::int64_t inWindow = endSample - startSample;
    if (inWindow <= 0 || inWindow % chunksInRun != 0) return false;
    // If the run has 4 chunks with 10 samples each on record, but 48 samples lie between its ends,
    // n is 12.
    const std::int64_t n = inWindow / chunksInRun;
    if (n > budget_.limits.maxSamples || n == run.samplesPerChunk) return false;
    // The new value must explain the whole difference in the totals: a stored total of 88 becomes
    // 88 + (12 - 10) * 4 = 96, which must be the sample count. Otherwise some other entry is wrong
    // as well and one patch would not do.
    if (static_cast<std::int64_t>(sampleCount_) !=
        static_cast<std::int64_t>(stscTotal_) + (n - static_cast<std::int64_t>(run.samplesPerChunk)) * chunksInRun)
        return false;

    std::vector<std::uint32_t> sizes;
    std::vector<std::int64_t> units;
    std::uint64_t sum = 0;
    // The first chunk after the run, read with its own entry's sample count from endSample on,
    // must also match its media. This shows that the numbering falls back into step behind the
    // window.
    if (run.endChunk < static_cast<std::int64_t>(chunkCount_)) {
        const StscRun* next = runOfChunk(runs_, run.endChunk);
        if (!next || !readSampleSizes(sizes_, static_cast<std::uint64_t>(endSample), next->samplesPerChunk, sizes, sum) ||
            sum > static_cast<std::uint64_t>(mdat_.end() - windowEnd))
            return false;
        const std::int64_t nextEnd = windowEnd + static_cast<std::int64_t>(sum);
        RangeContext after = range_;
        if (!readRange(after, windowEnd, nextEnd, units) || units.size() != sizes.size() ||
            !std::equal(units.begin(), units.end(), sizes.begin()))
            return false;
    }
    for (std::int64_t c = run.firstChunk; c < run.endChunk; ++c) {
        std::int64_t begin = 0, end = windowEnd;
        if (!storedOffset(c, begin) || (c + 1 < run.endChunk && !storedOffset(c + 1, end))) return false;
        // Samples are dealt out n to a chunk: with n at 12 and the run starting at sample 0, chunk
        // 2 of the run takes samples 24 to 35. Comparing sizes chunk by chunk catches a run whose
        // total is right but whose chunks hold uneven numbers.
        const auto first = static_cast<std::uint64_t>(startSample + (c - run.firstChunk) * n);
        if (!readSampleSizes(sizes_, first, static_cast<std::uint64_t>(n), sizes, sum) ||
            !readRange(range_, begin, end, units) || units.size() != sizes.size() ||
            !std::equal(units.begin(), units.end(), sizes.begin()))
            return false;
    }
    r_.firstChunk = run.firstChunk;
    r_.chunkCount = static_cast<std::int32_t>(chunksInRun);
    r_.firstSample = startSample;
    r_.samples = inWindow;
    r_.firstOffset = windowStart;
    r_.lastOffset = windowEnd;
    Bytes value;
    appendBe32(value, static_cast<std::uint32_t>(n));
    // An entry has 12 bytes, and the samples per chunk follow the 4-byte first chunk. For entry 1
    // that is 12 + 4 = 16 bytes into the table.
    if (!patch(stsc_.firstEntry() + 12 * static_cast<std::int64_t>(run.entryIndex) + 4, std::move(value))) return false;
    r_.kind = "mp4-stsc-window";
    return true;
}

// Turns the collected patches into the result. Planned is set as the last step, so a return before
// it leaves a state that makes fillPlan drop the plan.
bool Planner::finish() {
    if (patches_.empty() || patches_.size() > kWindowMaxPatches) return false;
    // Sorting puts neighbours next to each other for the merge below. Two wrong sizes in a row, 4
    // bytes each, become one 8-byte patch, while their guards stay separate.
    std::sort(patches_.begin(), patches_.end(), [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    PatchList merged;
    std::int64_t bytes = 0;
    for (Patch& p : patches_) {
        bytes += p.length();
        if (!merged.empty() && merged.back().end() == p.offset)
            merged.back().bytes.insert(merged.back().bytes.end(), p.bytes.begin(), p.bytes.end());
        else
            merged.push_back(std::move(p));
    }
    if (bytes > kWindowMaxPatchBytes) return false;
    if (!guardsHold(meta_, guards_)) {
        // A guard read can also fail because the budget ran out or was cancelled; that state is
        // kept and not reported as a changed file.
        if (budget_.state == kWindowNothing) r_.state = kWindowGuardChanged;
        return false;
    }
    // Finding ctts or edts only clears a flag in the result and doesn't stop the plan, but a
    // listing that fails does.
    std::vector<Mp4Box> stblChildren, trakChildren;
    if (!listChildBoxes(meta_, track_.stbl.payloadOffset(), track_.stbl.end(), nullptr, &stblChildren, &abort_) ||
        !listChildBoxes(meta_, trakBox_.payloadOffset(), trakBox_.end(), nullptr, &trakChildren, &abort_))
        return false;
    const bool ctts = std::any_of(stblChildren.begin(), stblChildren.end(), [](const Mp4Box& b) { return b.is("ctts"); });
    const bool edts = std::any_of(trakChildren.begin(), trakChildren.end(), [](const Mp4Box& b) { return b.is("edts"); });
    r_.noCompositionOrEdit = !ctts && !edts;
    r_.patches = std::move(merged);
    r_.guards = std::move(guards_);
    r_.evidence = "局部样本表：完整原始 guard 与单视频 mdat 边界互证；仅修复 " + std::to_string(r_.chunkCount) +
                  " 个 chunk，保留原时轴";
    r_.state = kWindowPlanned;
    return true;
}

bool Planner::run() {
    if (!topLevel() || !movie() || !tables()) return false;
    // The contexts can be set up only now, as they take the sample count, entry and mdat range
    // found above. chunks_ points at sizes_ and range_, and all three share the one budget.
    sizes_ = SizeContext{&budget_, sampleCount_, &stsz_};
    range_ = RangeContext{payloadStart(), mdat_.end(), &budget_, &entry_};
    chunks_ = ChunkContext{&runs_, &offsets_, track_.chunkOffsets64, &sizes_, mdat_.end(), &range_};
    // Equal totals mean the chunk-to-sample map is consistent, leaving a size or an offset as the
    // suspect. Unequal ones, such as 88 against 96, point to the samples per chunk.
    const bool planned = stscTotal_ == sampleCount_ ? oneChunk() : wholeRun();
    return planned && finish();
}

}  // namespace

// The guards and the state are not carried over, so a caller must take them from the WindowResult
// itself.
RecoveryPlan WindowResult::plan() const {
    RecoveryPlan p;
    p.patches = patches;
    p.kind = kind;
    p.evidence = evidence;
    p.ignoreFlvPrevTag = ignoreFlvPrevTag;
    p.firstOffset = firstOffset;
    p.lastOffset = lastOffset;
    return p;
}

// A short read yields fewer bytes and so counts as a mismatch. An empty list holds.
bool guardsHold(const qx::PositionalReader& reader, const std::vector<Guard>& guards) {
    for (const Guard& g : guards)
        if (readBytes(reader, g.offset, g.bytes.size()) != g.bytes) return false;
    return true;
}

void fillPlan(WindowResult& result, const WindowResult& working, const Budget& budget) {
    result = working;
    result.metadataBytesRead = static_cast<std::int64_t>(budget.metadataBytes);
    result.mediaBytesRead = static_cast<std::int64_t>(budget.mediaBytes);
    // A budget that stopped the run overrides the planner's own state, even if a plan had been
    // reached. The byte counts above are kept in either case.
    if (budget.state != kWindowNothing) result.state = budget.state;
    if (budget.state != kWindowNothing || result.state != kWindowPlanned) {
        result.patches.clear();
        result.guards.clear();
        result.kind.clear();
        result.evidence.clear();
        result.ignoreFlvPrevTag = false;
        result.firstOffset = -1;
        result.lastOffset = -1;
    }
}

void planWindow(WindowResult& result, const qx::ReadSourceView& view, std::int64_t fileSize, std::uint32_t trackId,
                std::int64_t failureOffset, const AbortTest* cancel, const Limits& limits) {
    WindowResult working;
    Budget budget(&view.read, cancel, limits);
    // Arguments that fail these tests skip the planner, yet fillPlan still runs, so the caller's
    // result is overwritten and never keeps values from an earlier call.
    if (fileSize >= 1 && trackId != 0 && view.read && budget.proceed())
        Planner(working, budget, fileSize, trackId, failureOffset).run();
    fillPlan(result, working, budget);
}

}  // namespace qxresil::mp4window

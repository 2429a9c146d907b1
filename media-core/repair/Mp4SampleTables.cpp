/*
 * Plans corrections to the chunk offset, sample size and sample-to-chunk tables of video tracks by
 * comparing them with the NAL units in the media. Planner::run calls prepare, which collects the
 * tracks and the sorted offsets where a chunk must end; loadTrack then relies on those to read
 * each chunk's bytes. Three phases each assume that a single table is wrong and the others are
 * right, and a track is patched only when exactly one phase succeeds. The free functions at the
 * end do the byte work on one chunk: finding its bytes, checking declared samples and splitting it
 * into access units.
 */
#include "repair/Mp4SampleTables.hpp"

#include "io/NalChainChecks.hpp"
#include "platform/ByteOrder.hpp"
#include "platform/NalUnitHeader.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace qxresil {

namespace {

// A movie box behind more than 64 top-level boxes is not found, and the plan stays empty.
constexpr int kMaxTopLevelBoxes = 64;
// A sample entry is a VisualSampleEntry: 86 bytes of fields before its
// children, and at least a configuration record's header and a few bytes.
constexpr std::int64_t kVisualEntryFields = 86;
constexpr std::int64_t kMinVisualEntry = 95;
// Compared with the whole box, header included, before its payload is read into memory.
constexpr std::int64_t kMaxConfigRecordBox = 65536;
// Keeps the read of byte 21, which holds the length size, inside the record.
constexpr std::size_t kHevcRecordMinPayload = 23;
constexpr std::uint32_t kStoredOffsetMax = 0xFFFFFFFFu;

using Bytes = std::vector<std::uint8_t>;

// One stsc run: from firstChunk, counted from 1, up to the chunk before the next entry's
// firstChunk, each chunk holds samplesPerChunk samples.
struct StscEntry {
    std::uint32_t firstChunk = 0;
    std::uint32_t samplesPerChunk = 0;
    std::uint32_t descriptionIndex = 0;
};

// What one phase proposes for one track. A phase that fails may leave patches behind in it, so it
// is used only after the phase returned true.
struct TrackResult {
    PatchList patches;
    std::string kind;
    std::string evidence;
};

// The array reference accepts just four-character literals with their terminator; a literal of
// another length does not compile.
bool sameFourcc(const std::array<std::uint8_t, 4>& t, const char (&s)[5]) {
    return t[0] == static_cast<std::uint8_t>(s[0]) && t[1] == static_cast<std::uint8_t>(s[1]) &&
           t[2] == static_cast<std::uint8_t>(s[2]) && t[3] == static_cast<std::uint8_t>(s[3]);
}

// A short read returns false and leaves value as it was.
bool readU32(const qx::PositionalReader& reader, std::int64_t offset, std::uint32_t& value) {
    const Bytes b = readBytes(reader, offset, 4);
    if (b.size() != 4) return false;
    value = readBe32(b.data());
    return true;
}

// The NAL length size and codec of the track's only sample entry, from its
// last valid avcC or hvcC child.
bool configRecordOf(const qx::PositionalReader& reader, const Mp4TrackBoxes& t, const AbortTest* abort,
                    int& nalLengthSize, bool& isHevc) {
    std::uint32_t entries = 0;
    if (!readU32(reader, t.stsd.payloadOffset() + 4, entries) || entries != 1) return false;
    Mp4Box entry;
    // The entry starts behind the 8 bytes of version, flags and count, and must lie wholly inside
    // the stsd.
    if (!readBoxHeader(reader, t.stsd.payloadOffset() + 8, t.stsd.end(), entry) || entry.size < kMinVisualEntry ||
        entry.size > t.stsd.end() - entry.offset)
        return false;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, entry.offset + kVisualEntryFields, entry.end(), nullptr, &children, abort))
        return false;
    bool found = false;
    for (const Mp4Box& c : children) {
        // An oversized, short or invalid record is skipped instead of failing the track, so a
        // valid one beside it can still serve.
        if (c.size > kMaxConfigRecordBox || !(c.is("avcC") || c.is("hvcC"))) continue;
        const Bytes record = readBytes(reader, c.payloadOffset(), static_cast<std::size_t>(c.payloadSize()));
        if (record.size() != static_cast<std::size_t>(c.payloadSize())) continue;
        if (c.is("avcC") && qx::avcConfigRecordValid(record.data(), record.size())) {
            // A low-bits value of 3 gives 4-byte lengths, 1 gives 2-byte lengths.
            nalLengthSize = (record[4] & 3) + 1;
            isHevc = false;
            found = true;
        } else if (c.is("hvcC") && record.size() >= kHevcRecordMinPayload &&
                   qx::hevcConfigRecordValid(record.data(), record.size())) {
            nalLengthSize = (record[21] & 3) + 1;
            isHevc = true;
            found = true;
        }
    }
    return found;
}

// A video track with its tables read and its chunk windows loaded.
struct VideoTrack {
    // Points into the planner's track list, which no longer changes once prepare has returned.
    const Mp4TrackBoxes* boxes = nullptr;
    int nalLengthSize = 4;
    bool isHevc = false;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int64_t> offsets;
    std::vector<StscEntry> stsc;
    // The stsc runs spread out to one sample count per chunk.
    std::vector<std::uint32_t> perChunk;
    std::vector<std::size_t> firstSample;  // per chunk, by the declared grouping
    // File offset of the first byte of the window with the same index; both lists run parallel to
    // offsets.
    std::vector<std::int64_t> windowStart;
    std::vector<Bytes> windows;
};

// Holds the reader by reference and the abort test by pointer, so both must outlive it.
// Preparation appends to the members, so one object serves one run.
class Planner {
public:
    Planner(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort)
        : reader_(reader), fileSize_(fileSize), abort_(abort) {}

    RecoveryPlan run();

private:
    const qx::PositionalReader& reader_;
    std::int64_t fileSize_;
    const AbortTest* abort_;
    // Ends of mdat boxes, chunk offsets of the parsed tracks, audio included, and the file size;
    // sorted and free of duplicates once prepare succeeds.
    std::vector<std::int64_t> boundaries_;
    std::vector<Mp4TrackBoxes> tracks_;

    // The first boundary strictly after x, so that a chunk's own offset is not taken as its end:
    // with boundaries 1000, 5000 and 9000, x = 1000 gives 5000. The binary search needs the sorted
    // list.
    std::int64_t boundaryAfter(std::int64_t x) const {
        const auto it = std::upper_bound(boundaries_.begin(), boundaries_.end(), x);
        return it == boundaries_.end() ? fileSize_ : *it;
    }

    bool prepare();
    bool loadTrack(const Mp4TrackBoxes& t, VideoTrack& v) const;
    Mp4ChunkContext chunkContext(const VideoTrack& v, std::size_t chunk) const;
    bool stcoPhase(const VideoTrack& v, TrackResult& out) const;
    bool stszPhase(const VideoTrack& v, const std::vector<std::vector<std::int64_t>>& units, TrackResult& out) const;
    bool stscPhase(const VideoTrack& v, const std::vector<std::vector<std::int64_t>>& units, TrackResult& out) const;
};

bool Planner::prepare() {
    Mp4Box moov;
    bool haveMoov = false;
    std::int64_t pos = 0;
    for (int n = 0; n < kMaxTopLevelBoxes && fileSize_ - pos >= 8; ++n) {
        if (aborting(abort_)) return false;
        Mp4Box box;
        // A damaged header ends the walk but not the plan; a movie box found before it still
        // counts.
        if (!readBoxHeader(reader_, pos, fileSize_, box) || box.size > fileSize_ - pos) break;
        // A fragmented file keeps sample data in its fragments, which these tables do not
        // describe.
        if (box.is("moof")) return false;
        // Without the mdat's end, the last chunk in it would seem to run on into the box that
        // follows.
        if (box.is("mdat")) boundaries_.push_back(box.end());
        if (box.is("moov") && !haveMoov) {
            moov = box;
            haveMoov = true;
        }
        if (box.runsToEnd()) break;
        pos = box.end();
    }
    if (!haveMoov) return false;
    boundaries_.push_back(fileSize_);
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader_, moov.payloadOffset(), moov.end(), nullptr, &children, abort_)) return false;
    for (const Mp4Box& c : children) {
        if (!c.is("trak")) continue;
        if (aborting(abort_)) return false;
        Mp4TrackBoxes t;
        // A trak that does not parse is left out, together with its chunk offsets.
        if (!parseMp4Track(reader_, c, t, abort_)) continue;
        std::uint32_t count = 0;
        if (!readU32(reader_, t.chunkOffsets.payloadOffset() + 4, count)) count = 0;
        // One table over the limit ends the whole plan, not just this track.
        if (count > kMp4TableMaxEntries) return false;
        std::vector<std::int64_t> offsets;
        readChunkOffsets(reader_, t, count, offsets);
        for (std::int64_t o : offsets)
            if (o > 0 && o < fileSize_) boundaries_.push_back(o);
        tracks_.push_back(t);
    }
    std::sort(boundaries_.begin(), boundaries_.end());
    boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end()), boundaries_.end());
    return !tracks_.empty();
}

// Reads the track's tables in full and then the bytes of its chunks. The first inconsistency
// returns false with v half filled, and the caller discards it.
bool Planner::loadTrack(const Mp4TrackBoxes& t, VideoTrack& v) const {
    v.boxes = &t;
    if (!configRecordOf(reader_, t, abort_, v.nalLengthSize, v.isHevc)) return false;

    const Bytes stszHead = readBytes(reader_, t.stsz.payloadOffset(), 12);
    // A non-zero value here is one size shared by all samples; such a track has no size entries to
    // compare or patch.
    if (stszHead.size() != 12 || readBe32(stszHead.data() + 4) != 0) return false;
    const std::uint32_t n = readBe32(stszHead.data() + 8);
    // The count is held against the room in the box before anything is read. Widening n to 64 bits
    // first keeps 4 * n from wrapping.
    if (n < 1 || n > kMp4TableMaxEntries || t.stsz.payloadSize() < 12 + 4 * std::int64_t{n}) return false;
    const Bytes sizes = readBytes(reader_, t.stsz.payloadOffset() + 12, 4 * std::size_t{n});
    if (sizes.size() != 4 * std::size_t{n}) return false;
    for (std::uint32_t i = 0; i < n; ++i) v.sizes.push_back(readBe32(sizes.data() + 4 * i));

    std::uint32_t m = 0;
    const std::int64_t width = t.chunkOffsets64 ? 8 : 4;
    if (!readU32(reader_, t.chunkOffsets.payloadOffset() + 4, m) || m < 1 || m > kMp4TableMaxEntries ||
        t.chunkOffsets.payloadSize() < 8 + width * m)
        return false;
    readChunkOffsets(reader_, t, m, v.offsets);

    std::uint32_t e = 0;
    if (!readU32(reader_, t.stsc.payloadOffset() + 4, e) || e < 1 || e > kMp4TableMaxEntries ||
        t.stsc.payloadSize() < 8 + 12 * std::int64_t{e})
        return false;
    const Bytes stsc = readBytes(reader_, t.stsc.payloadOffset() + 8, 12 * std::size_t{e});
    if (stsc.size() != 12 * std::size_t{e}) return false;
    for (std::uint32_t i = 0; i < e; ++i)
        v.stsc.push_back({readBe32(stsc.data() + 12 * i), readBe32(stsc.data() + 12 * i + 4),
                          readBe32(stsc.data() + 12 * i + 8)});
    v.perChunk.assign(m, 0);
    for (std::size_t i = 0; i < v.stsc.size(); ++i) {
        const std::uint32_t first = v.stsc[i].firstChunk;
        // A run ends just before the next one starts, the last at chunk m. With 5 chunks and runs
        // starting at 1 and 4, chunks 1 to 3 take the first count, 4 and 5 the second. A next
        // start of 0 wraps this value, but the order test below refuses it.
        const std::uint64_t last = i + 1 < v.stsc.size() ? std::uint64_t{v.stsc[i + 1].firstChunk} - 1 : m;
        if (first == 0 || (i + 1 < v.stsc.size() && first >= v.stsc[i + 1].firstChunk) || last > m) return false;
        for (std::uint64_t c = first; c <= last; ++c) v.perChunk[c - 1] = v.stsc[i].samplesPerChunk;
    }
    std::uint64_t total = 0;
    for (std::uint32_t c = 0; c < m; ++c) {
        // Capped at n so that an index into sizes stays in range when stsc declares more samples
        // than stsz has: 10 sizes and three chunks of 6 give 0, 6 and 10.
        v.firstSample.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(total, n)));
        total += v.perChunk[c];
    }

    // One budget for all chunk windows of the track. It is charged before each read, so a window
    // that would pass it is never loaded.
    std::int64_t budget = kMp4ChunkWindowBytes;
    for (std::uint32_t c = 0; c < m; ++c) {
        if (aborting(abort_)) return false;
        const std::int64_t offset = v.offsets[c];
        // Also catches the -1 of an unreadable entry. One bad offset fails the track, because
        // later phases need the bytes of every chunk.
        if (offset < 1 || offset >= fileSize_) return false;
        // The window opens a little before the declared offset, so that stcoPhase can test earlier
        // anchors without reading again.
        const std::int64_t start = std::max<std::int64_t>(0, offset - kMp4ChunkAnchorSlack);
        const std::int64_t end = std::min(boundaryAfter(offset), fileSize_);
        const std::int64_t length = end - start;
        budget -= length;
        if (budget < 0) return false;
        Bytes window = readBytes(reader_, start, static_cast<std::size_t>(length));
        if (static_cast<std::int64_t>(window.size()) != length) return false;
        v.windowStart.push_back(start);
        v.windows.push_back(std::move(window));
    }
    return true;
}

// The result points into v's windows and sizes, so v must stay alive and unchanged while it is
// used.
Mp4ChunkContext Planner::chunkContext(const VideoTrack& v, std::size_t chunk) const {
    Mp4ChunkContext c;
    c.declaredOffset = v.offsets[chunk];
    c.boundaryAfter = boundaryAfter(c.declaredOffset);
    c.windowStart = v.windowStart[chunk];
    c.window = &v.windows[chunk];
    const std::size_t first = v.firstSample[chunk];
    c.sampleSizes = v.sizes.data() + first;
    // Cut to the sizes that remain: in the case of 10 sizes and chunks of 6, the counts become 6,
    // 4 and 0.
    c.sampleCount = std::min<std::size_t>(v.perChunk[chunk], v.sizes.size() - first);
    c.nalLengthSize = v.nalLengthSize;
    c.isHevc = v.isHevc;
    return c;
}

// Assumes that sizes and grouping are right and only chunk offsets are off. Each chunk whose
// declared samples do not close at its offset is tried at every other offset within the slack, and
// one chunk without a clear answer gives up the whole track.
bool Planner::stcoPhase(const VideoTrack& v, TrackResult& out) const {
    const Mp4TrackBoxes& t = *v.boxes;
    const std::int64_t width = t.chunkOffsets64 ? 8 : 4;
    for (std::size_t c = 0; c < v.offsets.size(); ++c) {
        // Without samples there is nothing to test an offset against, so it stays as it is.
        if (v.perChunk[c] == 0) continue;
        const Mp4ChunkContext chunk = chunkContext(v, c);
        const std::int64_t p = chunk.declaredOffset;
        if (chunkSamplesValidAt(chunk, p)) continue;
        std::int64_t found = -1;
        int valid = 0;
        for (std::int64_t d = -kMp4ChunkAnchorSlack; d <= kMp4ChunkAnchorSlack; ++d) {
            // Candidates in front of the window are refused by the check itself, so a chunk near
            // the start of the file needs no special case.
            if (d == 0 || !chunkSamplesValidAt(chunk, p + d)) continue;
            ++valid;
            found = p + d;
        }
        // No match means that the offset is not the fault; two or more mean that the bytes cannot
        // decide between them.
        if (valid != 1) return false;
        // A 32-bit table cannot point at or past 4 GiB: such an anchor would wrap.
        if (!t.chunkOffsets64 && static_cast<std::uint64_t>(found) > kStoredOffsetMax) return false;
        Patch patch;
        // Entries follow 8 bytes of version, flags and count. With the payload at 1000, the entry
        // of chunk index 2 lies at 1016 in a 32-bit table and at 1024 in a 64-bit one.
        patch.offset = t.chunkOffsets.payloadOffset() + 8 + static_cast<std::int64_t>(c) * width;
        if (t.chunkOffsets64)
            appendBe64(patch.bytes, static_cast<std::uint64_t>(found));
        else
            appendBe32(patch.bytes, static_cast<std::uint32_t>(found));
        out.patches.push_back(std::move(patch));
    }
    // Every chunk already closed at its declared offset, so this table needs no repair.
    if (out.patches.empty()) return false;
    out.kind = "mp4-stco-entries";
    out.evidence = std::to_string(out.patches.size()) + " 个 chunk 偏移在 ±8 字节内唯一重锚定（声明的样本长度链闭合）; ";
    return true;
}

// Assumes that offsets and grouping are right and takes the sizes found in the media. The units of
// all chunks, in order, are the samples in order.
bool Planner::stszPhase(const VideoTrack& v, const std::vector<std::vector<std::int64_t>>& units,
                        TrackResult& out) const {
    // One chunk with a different count would shift every later size to the wrong sample, so this
    // is settled before any patch is made.
    for (std::size_t c = 0; c < units.size(); ++c)
        if (units[c].size() != v.perChunk[c]) return false;
    std::size_t sample = 0;
    for (const auto& chunk : units) {
        for (std::int64_t size : chunk) {
            if (sample >= v.sizes.size()) return false;
            if (static_cast<std::uint64_t>(size) > 0xFFFFFFFFu) return false;
            // Only entries that differ are patched. They start behind 12 bytes: version and flags,
            // the common size and the count.
            if (size != v.sizes[sample])
                out.patches.push_back(be32Patch(v.boxes->stsz.payloadOffset() + 12 + 4 * static_cast<std::int64_t>(sample),
                                                static_cast<std::uint32_t>(size)));
            ++sample;
        }
    }
    if (out.patches.empty()) return false;
    out.kind = "mp4-stsz-entries";
    out.evidence = std::to_string(out.patches.size()) +
                   " 个样本长度按 AU 边界重建（chunk 走查闭合到物理边界，AU 数与声明一致）; ";
    return true;
}

// The mirror case of stszPhase: the sizes found must equal the stsz one by one through the whole
// track, and only their division into chunks may differ.
bool Planner::stscPhase(const VideoTrack& v, const std::vector<std::vector<std::int64_t>>& units,
                        TrackResult& out) const {
    std::size_t sample = 0;
    bool regrouped = false;
    for (std::size_t c = 0; c < units.size(); ++c) {
        for (std::int64_t size : units[c]) {
            if (sample >= v.sizes.size() || size != v.sizes[sample]) return false;
            ++sample;
        }
        if (units[c].size() != v.perChunk[c]) regrouped = true;
    }
    // All sizes must be used up, and at least one chunk must hold another number of samples than
    // declared.
    if (sample != v.sizes.size() || !regrouped) return false;
    std::vector<StscEntry> entries;
    for (std::size_t c = 0; c < units.size(); ++c) {
        const auto count = static_cast<std::uint32_t>(units[c].size());
        // Equal neighbours share one run: counts 3, 3, 2, 2, 2 become (1, 3) and (3, 2). The
        // description index is 1 because loadTrack accepts only an stsd with a single entry.
        if (entries.empty() || entries.back().samplesPerChunk != count)
            entries.push_back({static_cast<std::uint32_t>(c + 1), count, 1});
    }
    const Mp4TrackBoxes& t = *v.boxes;
    // Patches overwrite bytes and cannot lengthen a box, so the new runs must fit in the old
    // table. If there are fewer, the old bytes behind them stay, outside the new count.
    if ((t.stsc.payloadSize() - 8) / 12 < static_cast<std::int64_t>(entries.size())) return false;
    out.patches.push_back(be32Patch(t.stsc.payloadOffset() + 4, static_cast<std::uint32_t>(entries.size())));
    Patch table;
    table.offset = t.stsc.payloadOffset() + 8;
    for (const StscEntry& e : entries) {
        appendBe32(table.bytes, e.firstChunk);
        appendBe32(table.bytes, e.samplesPerChunk);
        appendBe32(table.bytes, e.descriptionIndex);
    }
    out.patches.push_back(std::move(table));
    out.kind = "mp4-stsc-entries";
    out.evidence = "stsc 按各 chunk 实际 AU 数重写为 " + std::to_string(entries.size()) + " 段（AU 长度序列与 stsz 一致）; ";
    return true;
}

RecoveryPlan Planner::run() {
    RecoveryPlan plan;
    if (fileSize_ < 8 || !prepare()) return plan;
    for (const Mp4TrackBoxes& t : tracks_) {
        // Other tracks are not repaired, but their chunk offsets already limit the video chunks.
        if (!sameFourcc(t.handlerType, "vide")) continue;
        if (aborting(abort_)) break;
        VideoTrack v;
        if (!loadTrack(t, v)) continue;
        std::uint64_t declared = 0;
        for (std::uint32_t n : v.perChunk) declared += n;
        // The offset and size phases match sizes to chunks by the declared grouping, so they need
        // this agreement. The grouping phase runs without it, as a disagreement may be the very
        // thing it repairs.
        const bool countsAgree = declared == v.sizes.size();

        std::vector<TrackResult> results;
        TrackResult stco;
        if (countsAgree && stcoPhase(v, stco)) results.push_back(std::move(stco));

        std::vector<std::vector<std::int64_t>> units(v.offsets.size());
        bool split = true;
        // Every chunk must split cleanly from its declared offset to its end. One failure stops
        // the loop and rules out both phases that use the units.
        for (std::size_t c = 0; c < v.offsets.size() && split; ++c) {
            const Mp4ChunkContext chunk = chunkContext(v, c);
            const std::uint8_t* bytes = nullptr;
            std::size_t length = 0;
            split = locateChunkBytes(chunk, chunk.declaredOffset, &bytes, &length) &&
                    splitAccessUnits(bytes, length, v.nalLengthSize, v.isHevc, units[c]);
        }
        if (split) {
            TrackResult stsz, stsc;
            if (countsAgree && stszPhase(v, units, stsz)) results.push_back(std::move(stsz));
            if (stscPhase(v, units, stsc)) results.push_back(std::move(stsc));
        }
        // An offset repair and a size or grouping repair can both fit the same bytes. Nothing then
        // tells which table is wrong, so the track is left alone.
        if (results.size() != 1) continue;
        TrackResult& r = results.front();
        if (plan.firstOffset < 0) {
            plan.firstOffset = r.patches.front().offset;
            plan.lastOffset = r.patches.back().end();
        }
        // Kinds of several tracks are joined, for example "mp4-stco-entries+mp4-stsz-entries".
        if (!plan.kind.empty()) plan.kind += "+";
        plan.kind += r.kind;
        plan.evidence += r.evidence;
        for (Patch& p : r.patches) plan.patches.push_back(std::move(p));
    }
    return plan;
}

}  // namespace

void readChunkOffsets(const qx::PositionalReader& reader, const Mp4TrackBoxes& track, std::uint32_t count,
                      std::vector<std::int64_t>& out) {
    // The result has exactly count elements; those outside the box, not read or too large stay -1.
    out.assign(count, -1);
    const std::size_t width = track.chunkOffsets64 ? 8 : 4;
    // Bytes past the table belong to other boxes: they are never offsets.
    const std::int64_t room = std::max<std::int64_t>(0, (track.chunkOffsets.payloadSize() - 8) / static_cast<std::int64_t>(width));
    // With a count of 10 and a 32-bit table of 40 payload bytes, room is (40 - 8) / 4 = 8, so the
    // last two stay -1.
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(count, room));
    if (wanted == 0) return;
    const Bytes b = readBytes(reader, track.chunkOffsets.payloadOffset() + 8, wanted * width);
    for (std::size_t i = 0; i < b.size() / width; ++i) {
        const std::uint64_t v = width == 8 ? readBe64(b.data() + i * 8) : readBe32(b.data() + i * 4);
        // A 64-bit value above the signed maximum would turn negative in the cast; it stays -1
        // instead.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out[i] = static_cast<std::int64_t>(v);
    }
}

// Gives the loaded bytes from offset to the chunk's end, and leaves the outputs alone on failure.
// For a 200-byte window starting at 992 and a boundary at 1100, offset 1000 yields the bytes from
// index 8 on, 100 long.
bool locateChunkBytes(const Mp4ChunkContext& chunk, std::int64_t offset, const std::uint8_t** bytes,
                      std::size_t* length) {
    if (!chunk.window) return false;
    const std::int64_t windowEnd = chunk.windowStart + static_cast<std::int64_t>(chunk.window->size());
    const std::int64_t end = std::min(windowEnd, chunk.boundaryAfter);
    if (offset < chunk.windowStart || offset >= end) return false;
    *bytes = chunk.window->data() + (offset - chunk.windowStart);
    *length = static_cast<std::size_t>(end - offset);
    return true;
}

// True when the declared samples, laid end to end from candidate, are each a closed NAL chain.
// Bytes left over before the boundary are allowed.
bool chunkSamplesValidAt(const Mp4ChunkContext& chunk, std::int64_t candidate) {
    const std::uint8_t* bytes = nullptr;
    std::size_t available = 0;
    if (!chunk.sampleSizes || !locateChunkBytes(chunk, candidate, &bytes, &available)) return false;
    std::uint64_t declared = 0;
    for (std::size_t i = 0; i < chunk.sampleCount; ++i) declared += chunk.sampleSizes[i];
    // Summed in 64 bits and compared up front, so that bytes + pos and size stay inside the window
    // throughout the loop below.
    if (declared > available) return false;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < chunk.sampleCount; ++i) {
        const std::size_t size = chunk.sampleSizes[i];
        if (!qx::nalChainCoversBuffer(bytes + pos, size, chunk.nalLengthSize, chunk.isHevc, nullptr)) return false;
        pos += size;
    }
    return pos == declared;
}

// Walks the length-prefixed NAL units and cuts where a new picture begins. The sizes include the
// length prefixes and add up to length. On false, unitSizes may hold a partial list.
bool splitAccessUnits(const std::uint8_t* bytes, std::size_t length, int nalLengthSize, bool isHevc,
                      std::vector<std::int64_t>& unitSizes) {
    unitSizes.clear();
    if (length == 0) {
        unitSizes.push_back(0);
        return true;
    }
    if (!bytes || nalLengthSize < 1 || nalLengthSize > 4) return false;
    const auto ls = static_cast<std::size_t>(nalLengthSize);
    std::size_t pos = 0, unitStart = 0;
    bool picture = false;
    while (pos < length) {
        // Room for the length field and two header bytes; it also keeps the subtraction in the
        // next length test from going below zero.
        if (length - pos < ls + 2) return false;
        const std::size_t nalLength = platform::readBe(bytes + pos, nalLengthSize);
        if (nalLength < 2 || nalLength > length - pos - ls) return false;
        const std::uint8_t* unit = bytes + pos + ls;
        // The top bit of a NAL header must be zero in both codecs.
        if (unit[0] & 0x80) return false;
        bool isPicture = false, startsUnit = false;
        if (isHevc) {
            // The type sits above the lowest bit of this byte, so 81 is the highest value for type
            // 40, and larger types are refused. The low three bits of the second byte hold the
            // temporal id plus one and cannot be 0.
            if (unit[0] > 81 || (unit[1] & 0x07) == 0) return false;
            const int type = platform::hevcNalType(unit[0]);
            isPicture = unit[0] < 64;
            // Parameter sets, the delimiter and prefix SEI come before a picture. Suffix SEI (40)
            // stays with the picture it follows.
            startsUnit = (type >= 32 && type <= 35) || type == 39;
        } else {
            const int type = unit[0] & 0x1F;
            if (type < 1 || type > 23) return false;
            isPicture = type <= 5;
            // SEI, SPS, PPS and the access unit delimiter, which come before the slices of a
            // picture.
            startsUnit = type >= 6 && type <= 9;
        }
        // A cut needs a picture in the current unit, so leading parameter sets stay with their
        // picture, as do its further slices. With 4-byte prefixes, SPS 20, PPS 4, IDR 1000, SEI 10
        // and P slice 500 are cut at the SEI: 24 + 8 + 1004 = 1036, then 14 + 504 = 518.
        if (picture && (startsUnit || (isPicture && qx::isFirstSliceOfPicture(unit, nalLength, isHevc)))) {
            if (unitSizes.size() >= kMp4TableMaxEntries) return false;
            unitSizes.push_back(static_cast<std::int64_t>(pos - unitStart));
            unitStart = pos;
            picture = false;
        }
        // Set after the cut test, so that a slice which opens a new unit is counted in that unit.
        if (isPicture) picture = true;
        pos += ls + nalLength;
    }
    if (unitSizes.size() >= kMp4TableMaxEntries) return false;
    // No following picture closes the last unit; the end of the buffer does.
    unitSizes.push_back(static_cast<std::int64_t>(length - unitStart));
    return true;
}

// The planner lives only for this call, so the reference and pointer it keeps stay valid.
RecoveryPlan planMp4SampleTables(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort) {
    return Planner(reader, fileSize, abort).run();
}

}  // namespace qxresil

/*
 * Gathers, once per open file, what the fragment checks compare against: the tracks of the moov,
 * and pairs of moof offset and start time from the sidx boxes and from the tfra boxes at the end
 * of the file. buildFmp4FragmentIndex reads the tracks first, because anchors are kept only for
 * the video track, and only when onlyVideoTrack finds exactly one. The two anchor lists stay apart
 * in the state so that planTfdt can ask whether they agree. Input that does not parse leaves
 * fields unset or lists short and raises no error.
 */
#include "repair/Fmp4FragmentIndex.hpp"

#include "io/Mp4BoxParser.hpp"

#include <limits>
#include <vector>

namespace qxresil {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// A visual sample entry's fields after its header, before its child boxes.
constexpr std::int64_t kVisualEntryChildren = 8 + 78;
constexpr std::int64_t kVisualEntryMin = 95;

// The file's 64-bit fields are unsigned while anchors are signed; a value of 2^63 or more would
// turn negative in the cast.
bool fitsInt64(std::uint64_t v) { return v <= static_cast<std::uint64_t>(kInt64Max); }

// The next top-level box from offset, or false where a walk ends: fewer than
// 8 bytes left, a header that does not parse, a run-to-end size, or a box
// reaching past the file.
bool nextTopLevelBox(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t fileSize, Mp4Box& box) {
    if (offset < 0 || fileSize - offset < 8) return false;
    if (!readBoxHeader(reader, offset, fileSize, box)) return false;
    return !box.runsToEnd() && box.size >= 8 && box.end() <= fileSize;
}

// At most `most` bytes of the payload. The result is shorter when the box or the read is, so
// callers test its size before they index it.
Bytes payloadOf(const qx::PositionalReader& reader, const Mp4Box& box, std::size_t most) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(box.payloadSize(), 0));
    return readBytes(reader, box.payloadOffset(), std::min(size, most));
}

// Reads a field that sits later in version 1, where the two times before it grow from 4 to 8 bytes
// each: 4 + 8 + 8 = 20 against 4 + 4 + 4 = 12. The callers make sure of 24 bytes, enough for
// either place.
std::uint32_t versionedBe32(const Bytes& p, std::size_t v1At, std::size_t v0At) {
    return readBe32(p.data() + (p[0] == 1 ? v1At : v0At));
}

// The NAL length size from the first sample entry's avcC or hvcC.
void readSampleEntry(const qx::PositionalReader& reader, const Mp4Box& stsd, Fmp4TrackConfig& track,
                     const AbortTest* abort) {
    const Bytes head = readBytes(reader, stsd.payloadOffset(), 8);
    // With more than one entry the samples need not all use the first, so the track is left
    // without a NAL length size.
    if (head.size() < 8 || readBe32(head.data() + 4) != 1) return;
    Mp4Box entry;
    const std::int64_t at = stsd.payloadOffset() + 8;
    if (stsd.end() - at < 8 || !readBoxHeader(reader, at, stsd.end(), entry) || entry.end() > stsd.end()) return;
    // The minimum is above the 86 bytes of header and fixed fields, so the child list below starts
    // inside the entry.
    if (entry.size < kVisualEntryMin) return;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, entry.offset + kVisualEntryChildren, entry.end(), nullptr, &children, abort)) return;
    for (const Mp4Box& child : children) {
        if (child.size > kFmp4IndexMaxEntryChild || child.payloadSize() <= 0) continue;
        const Bytes p = payloadOf(reader, child, static_cast<std::size_t>(child.payloadSize()));
        // A record that was read only in part is not handed to the validators.
        if (p.size() != static_cast<std::size_t>(child.payloadSize())) continue;
        if (child.is("avcC") && qx::avcConfigRecordValid(p.data(), p.size())) {
            // The low two bits of this byte hold the length size minus one: 0xFF gives 3 + 1 = 4.
            track.nalLengthSize = (p[4] & 3) + 1;
            track.isHevc = 0;
        } else if (child.is("hvcC") && p.size() > 22 && qx::hevcConfigRecordValid(p.data(), p.size())) {
            // In an hvcC the same two bits are in byte 21, which the size test above covers.
            track.nalLengthSize = (p[21] & 3) + 1;
            track.isHevc = 1;
        }
    }
}

// A trak without a readable tkhd or mdia is dropped. One that lacks only its mdhd, hdlr or stsd is
// still listed, with the matching fields left at their defaults.
void readTracks(const qx::PositionalReader& reader, const Mp4Box& moov, Fmp4FragmentCheckState& state,
                const AbortTest* abort) {
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, moov.payloadOffset(), moov.end(), nullptr, &children, abort)) return;
    for (const Mp4Box& trak : children) {
        if (!trak.is("trak")) continue;
        Mp4Box tkhd, mdia;
        if (!readChildBox(reader, trak, "tkhd", tkhd, abort) || !readChildBox(reader, trak, "mdia", mdia, abort))
            continue;
        const Bytes t = payloadOf(reader, tkhd, 24);
        if (t.size() < 24) continue;
        Fmp4TrackConfig track;
        track.trackId = versionedBe32(t, 20, 12);
        Mp4Box box;
        if (readChildBox(reader, mdia, "mdhd", box, abort)) {
            const Bytes m = payloadOf(reader, box, 24);
            if (m.size() >= 24) track.timescale = versionedBe32(m, 20, 12);
        }
        if (readChildBox(reader, mdia, "hdlr", box, abort)) {
            // The handler type follows version and flags and a 4-byte field. The payload must
            // reach 12 bytes, or these four would belong to whatever comes after the box.
            const Bytes h = readBytes(reader, box.payloadOffset() + 8, 4);
            if (h.size() == 4 && box.payloadSize() >= 12) {
                track.isVideo = h[0] == 'v' && h[1] == 'i' && h[2] == 'd' && h[3] == 'e';
                track.isAudio = h[0] == 's' && h[1] == 'o' && h[2] == 'u' && h[3] == 'n';
            }
        }
        Mp4Box minf, stbl, stsd;
        if (readChildBox(reader, mdia, "minf", minf, abort) && readChildBox(reader, minf, "stbl", stbl, abort) &&
            readChildBox(reader, stbl, "stsd", stsd, abort))
            readSampleEntry(reader, stsd, track, abort);
        state.tracks.push_back(track);
    }
}

// The anchors of one sidx that indexes the video track.
void readSidx(const Bytes& p, std::int64_t sidxEnd, std::vector<Fmp4Anchor>& out) {
    // The caller has checked that p holds 32 bytes for a nonzero version and 24 for version 0, so
    // the reads up to the count stay inside it.
    const bool v1 = p[0] != 0;
    const std::uint64_t earliest = v1 ? readBe64(p.data() + 12) : readBe32(p.data() + 12);
    const std::uint64_t firstOffset = v1 ? readBe64(p.data() + 20) : readBe32(p.data() + 16);
    // Two reserved bytes precede the 16-bit count: version 1 has it at 12 + 8 + 8 + 2 = 30,
    // version 0 at 12 + 4 + 4 + 2 = 22.
    const std::size_t countAt = v1 ? 30 : 22;
    const std::uint32_t count = (static_cast<std::uint32_t>(p[countAt]) << 8) | p[countAt + 1];
    if (count == 0 || !fitsInt64(earliest) || !fitsInt64(firstOffset)) return;
    std::int64_t offset = 0;
    // Offsets in a sidx count from the first byte after the box. If it ends at 1200 with first
    // offset 0 and earliest time 0, and the first reference has size 5000 and duration 90000, the
    // anchors begin (1200, 0), (6200, 90000).
    if (__builtin_add_overflow(sidxEnd, static_cast<std::int64_t>(firstOffset), &offset)) return;
    auto time = static_cast<std::int64_t>(earliest);
    std::uint32_t read = 0;
    // Each reference takes 12 bytes: type bit and size, duration, and access point data that is
    // not used here. Both the bytes at hand and the declared count bound the loop.
    for (std::size_t at = countAt + 2; at + 12 <= p.size() && read < count; at += 12, ++read) {
        const std::uint32_t word = readBe32(p.data() + at);
        if (word & 0x80000000u) return;  // a reference to another sidx ends the list
        out.push_back({offset, time});
        // The anchor is stored before the sums move to the next one, so an overflow ends the list
        // but keeps what was found.
        if (__builtin_add_overflow(time, static_cast<std::int64_t>(readBe32(p.data() + at + 4)), &time) ||
            __builtin_add_overflow(offset, static_cast<std::int64_t>(word & 0x7FFFFFFFu), &offset))
            return;
    }
}

void readSidxAnchors(const qx::PositionalReader& reader, std::int64_t fileSize, std::uint32_t video,
                     Fmp4FragmentCheckState& state, const AbortTest* abort) {
    std::int64_t offset = 0;
    for (int n = 0; n < kFmp4IndexMaxTopLevelBoxes; ++n) {
        if (aborting(abort)) return;
        Mp4Box box;
        // Only the boxes ahead of the first fragment or media data are searched, which keeps the
        // walk short in a long file.
        if (!nextTopLevelBox(reader, offset, fileSize, box) || box.is("moof") || box.is("mdat")) return;
        // Moves on before the filters below, so that a skipped box does not stop the walk.
        offset = box.end();
        if (!box.is("sidx") || box.size < kFmp4IndexMinSidx || box.size > kFmp4IndexMaxSidx) continue;
        const Bytes p = payloadOf(reader, box, static_cast<std::size_t>(box.payloadSize()));
        // The second word of the payload names the track the sidx refers to; one for another track
        // is passed over.
        if (p.size() < 24 || readBe32(p.data() + 4) != video) continue;
        if (p.size() < (p[0] != 0 ? 32u : 24u)) return;  // no room for reserved and reference_count
        state.sidxTimescale = readBe32(p.data() + 8);
        readSidx(p, box.end(), state.sidxAnchors);
    }
}

void readTfraAnchors(const qx::PositionalReader& reader, std::int64_t fileSize, std::uint32_t video,
                     Fmp4FragmentCheckState& state, const AbortTest* abort) {
    if (fileSize < 16) return;
    const Bytes tail = readBytes(reader, fileSize - 16, 16);
    // A file with random access data ends in a 16-byte mfro box, so the mfra is found from the end
    // without walking the fragments.
    if (tail.size() != 16 || readBe32(tail.data()) != 16 || tail[4] != 'm' || tail[5] != 'f' || tail[6] != 'r' ||
        tail[7] != 'o')
        return;
    // The mfro's last field is the size of the whole mfra, counted back from the end of the file:
    // 200 in a file of 100000 bytes puts the mfra at 99800. It includes the mfro itself, so less
    // than 16 is impossible.
    const std::int64_t mfraSize = readBe32(tail.data() + 12);
    if (mfraSize < 16 || mfraSize > fileSize) return;
    Mp4Box mfra;
    if (!readBoxHeader(reader, fileSize - mfraSize, fileSize, mfra) || !mfra.is("mfra") || mfra.end() > fileSize)
        return;
    std::vector<Mp4Box> children;
    listChildBoxes(reader, mfra.payloadOffset(), mfra.end(), nullptr, &children, abort);
    for (const Mp4Box& tfra : children) {
        if (aborting(abort)) return;
        if (!tfra.is("tfra") || tfra.size > kFmp4IndexMaxTfra) continue;
        const Bytes p = payloadOf(reader, tfra, static_cast<std::size_t>(tfra.payloadSize()));
        if (p.size() < 16 || readBe32(p.data() + 4) != video) continue;
        const std::uint32_t count = readBe32(p.data() + 12);
        if (count == 0) continue;
        const bool v1 = p[0] == 1;
        const std::uint8_t sizes = p[11];
        // An entry holds a time and a moof offset, 4 or 8 bytes each, then three numbers whose
        // widths minus one are packed in two bits each. Version 0 with sizes 0 gives 3 + 8 = 11
        // bytes; version 1 with sizes 0x3F gives 3 + 9 + 16 = 28.
        const std::size_t entry = 3u + (sizes & 3u) + ((sizes >> 2) & 3u) + ((sizes >> 4) & 3u) + (v1 ? 16u : 8u);
        std::uint32_t read = 0;
        // A declared count larger than the box can hold ends at the last complete entry.
        for (std::size_t at = 16; at + entry <= p.size() && read < count; at += entry, ++read) {
            const std::uint64_t time = v1 ? readBe64(p.data() + at) : readBe32(p.data() + at);
            const std::uint64_t moof = v1 ? readBe64(p.data() + at + 8) : readBe32(p.data() + at + 4);
            // An entry out of range is left out alone; the ones after it are still read.
            if (fitsInt64(time) && fitsInt64(moof))
                state.tfraAnchors.push_back({static_cast<std::int64_t>(moof), static_cast<std::int64_t>(time)});
        }
    }
}

}  // namespace

// Null both when there is no video track and when there are several, as a fragment could then not
// be tied to one configuration. The pointer goes into state.tracks and lasts only as long as that
// vector is unchanged.
const Fmp4TrackConfig* onlyVideoTrack(const Fmp4FragmentCheckState& state) {
    const Fmp4TrackConfig* video = nullptr;
    for (const Fmp4TrackConfig& track : state.tracks) {
        if (!track.isVideo) continue;
        if (video) return nullptr;
        video = &track;
    }
    return video;
}

void buildFmp4FragmentIndex(const qx::PositionalReader& reader, std::int64_t fileSize, Fmp4FragmentCheckState& state,
                            const AbortTest* abort) {
    // Set before anything is read, so a build that fails or is aborted is not run again. If it
    // ends without tracks, planFmp4FragmentCheck stops checking.
    state.indexBuilt = true;
    if (fileSize < 8) return;
    std::int64_t offset = 0;
    Mp4Box moov;
    bool found = false;
    for (int n = 0; n < kFmp4IndexMaxTopLevelBoxes && !found; ++n) {
        if (aborting(abort)) return;
        Mp4Box box;
        // A broken box ahead of the moov ends the search, since the boxes after it cannot be
        // located.
        if (!nextTopLevelBox(reader, offset, fileSize, box)) return;
        if (box.is("moov")) {
            moov = box;
            found = true;
        }
        offset = box.end();
    }
    if (!found) return;
    readTracks(reader, moov, state, abort);
    // The track id is needed to choose among the sidx and tfra boxes, so without a single video
    // track neither is read.
    if (const Fmp4TrackConfig* video = onlyVideoTrack(state)) {
        const std::uint32_t id = video->trackId;
        readSidxAnchors(reader, fileSize, id, state, abort);
        readTfraAnchors(reader, fileSize, id, state, abort);
    }
}

}  // namespace qxresil

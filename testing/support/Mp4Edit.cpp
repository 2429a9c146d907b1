/*
 * Edits MP4 files held in memory so that tests can build variants of a real one. Each edit first
 * walks from the movie box down to the box it concerns, then inserts bytes at the end of a box and
 * enlarges all boxes around that point. Media offsets are not rewritten, so only files whose media
 * lies before the movie box are accepted. Tracks are counted from 1, and an edit that cannot be
 * made returns false with the file unchanged.
 */
#include "brimlo/testing/Mp4Edit.hpp"

#include "brimlo/testing/BytesReader.hpp"

#include "io/Mp4BoxParser.hpp"
#include "repair/SyntheticMoov.hpp"

#include <algorithm>
#include <cstring>

namespace brimlo::testing::mp4 {

namespace {

using qxresil::Mp4Box;

// A visual sample entry's fields before its child boxes (ISO/IEC 14496-12 12.1.3).
constexpr std::int64_t kVisualEntryFields = 78;
// stsd: version and flags, entry_count.
constexpr std::int64_t kStsdFields = 8;

qx::PositionalReader readerOf(const Bytes& file) { return readerOver(file); }

// The boxes from 'moov' down to the track's first sample entry (or fewer
// when `depth` stops earlier): moov, trak, mdia, minf, stbl, stsd, entry.
std::optional<std::vector<Mp4Box>> pathTo(const Bytes& file, int track, int depth) {
    const auto reader = readerOf(file);
    const auto size = static_cast<std::int64_t>(file.size());
    std::vector<Mp4Box> top;
    if (!qxresil::listChildBoxes(reader, 0, size, nullptr, &top, nullptr)) return std::nullopt;
    std::vector<Mp4Box> path;
    // Stays -1 in a file without 'mdat', which then passes the order check below.
    std::int64_t lastMdat = -1;
    for (const Mp4Box& b : top) {
        if (b.is("mdat")) lastMdat = b.offset;
        if (b.is("moov")) path.push_back(b);
    }
    // Growing the movie box must not move media.
    if (path.size() != 1 || lastMdat > path[0].offset) return std::nullopt;
    std::vector<Mp4Box> traks;
    if (!qxresil::listChildBoxes(reader, path[0].payloadOffset(), path[0].end(), nullptr, &traks, nullptr))
        return std::nullopt;
    // The movie box holds other children too; with them removed, track N is element N - 1.
    traks.erase(std::remove_if(traks.begin(), traks.end(), [](const Mp4Box& b) { return !b.is("trak"); }), traks.end());
    if (track < 1 || track > static_cast<int>(traks.size())) return std::nullopt;
    path.push_back(traks[static_cast<std::size_t>(track - 1)]);
    for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
        if (static_cast<int>(path.size()) >= depth) return path;
        Mp4Box child;
        // The loop variable is a plain pointer, so the type is copied into a terminated
        // five-character array.
        char name[5] = {};
        std::memcpy(name, type, 4);
        if (!qxresil::readChildBox(reader, path.back(), name, child, nullptr)) return std::nullopt;
        path.push_back(child);
    }
    if (static_cast<int>(path.size()) >= depth) return path;
    Mp4Box entry;
    const Mp4Box& stsd = path.back();
    // Only the first entry is read, right behind the fixed stsd fields, and it must end inside
    // stsd.
    if (!qxresil::readBoxHeader(reader, stsd.payloadOffset() + kStsdFields, stsd.end(), entry) ||
        entry.end() > stsd.end())
        return std::nullopt;
    path.push_back(entry);
    return path;
}

// Inserts `bytes` at `at`, inside every box of `path`, growing each.
bool insertInto(Bytes& file, const std::vector<Mp4Box>& path, std::int64_t at, const Bytes& bytes) {
    // All boxes are checked before the first byte changes, so a refusal leaves no half-edited
    // file. Only plain 8-byte headers qualify, since the new size is written back as 32 bits.
    for (const Mp4Box& b : path) {
        if (b.headerSize != 8 || b.runsToEnd() || b.size + static_cast<std::int64_t>(bytes.size()) > UINT32_MAX)
            return false;
    }
    for (const Mp4Box& b : path) {
        // Sizes are patched before the insertion, while the offsets in the path still hold. A box
        // of 100 bytes that takes in 20 gets 00 00 00 78.
        const auto grown = static_cast<std::uint32_t>(b.size + static_cast<std::int64_t>(bytes.size()));
        for (int i = 0; i < 4; ++i)
            file[static_cast<std::size_t>(b.offset + i)] = static_cast<std::uint8_t>(grown >> (24 - 8 * i));
    }
    file.insert(file.begin() + at, bytes.begin(), bytes.end());
    return true;
}

}  // namespace

Bytes box(const char (&type)[5], const Bytes& payload) { return qxresil::makeBox(type, payload); }

bool appendToSampleEntry(Bytes& file, int track, const Bytes& child) {
    const auto path = pathTo(file, track, 7);
    if (!path || path->size() != 7) return false;
    return insertInto(file, *path, path->back().end(), child);
}

// An existing 'tref' gets the new reference as a further child, even if it already has one of that
// type; otherwise a new 'tref' is added at the end of the track.
bool addTrackReference(Bytes& file, int track, const char (&type)[5], const std::vector<std::uint32_t>& trackIds) {
    const auto path = pathTo(file, track, 2);
    if (!path) return false;
    Bytes ids;
    for (const std::uint32_t id : trackIds) qxresil::appendBe32(ids, id);
    const Bytes reference = box(type, ids);
    Mp4Box tref;
    if (qxresil::readChildBox(readerOf(file), path->back(), "tref", tref, nullptr)) {
        std::vector<Mp4Box> withTref = *path;
        withTref.push_back(tref);
        return insertInto(file, withTref, tref.end(), reference);
    }
    return insertInto(file, *path, path->back().end(), box("tref", reference));
}

// The copy keeps its sample tables unchanged, so both tracks point at the same media bytes.
// Whether newId is already taken is not checked.
bool duplicateTrack(Bytes& file, int track, std::uint32_t newId) {
    const auto path = pathTo(file, track, 2);
    if (!path) return false;
    const Mp4Box& trak = path->back();
    Mp4Box tkhd;
    // 24 bytes is what version 1 needs: its track_ID starts at 20 and is 4 long.
    if (!qxresil::readChildBox(readerOf(file), trak, "tkhd", tkhd, nullptr) || tkhd.payloadSize() < 24) return false;
    // tkhd: version and flags, then creation and modification times of 4
    // bytes (version 0) or 8 (version 1), then track_ID.
    const std::int64_t idAt =
        tkhd.payloadOffset() + (file[static_cast<std::size_t>(tkhd.payloadOffset())] == 1 ? 20 : 12);
    Bytes copy(file.begin() + trak.offset, file.begin() + trak.end());
    // idAt is an offset in the file, so the track's own offset is taken off to index the copy.
    for (int i = 0; i < 4; ++i)
        copy[static_cast<std::size_t>(idAt - trak.offset + i)] = static_cast<std::uint8_t>(newId >> (24 - 8 * i));
    // The copy becomes a sibling of the original, so only the movie box grows.
    const std::vector<Mp4Box> moov{path->front()};
    return insertInto(file, moov, moov.front().end(), copy);
}

std::optional<Bytes> sampleEntryChild(const Bytes& file, int track, const char (&type)[5]) {
    const auto path = pathTo(file, track, 7);
    if (!path || path->size() != 7) return std::nullopt;
    const Mp4Box& entry = path->back();
    Mp4Box fields = entry;
    // Counting the fixed fields as part of the header makes the child search start behind them:
    // with an 8-byte header, at byte 86 of the entry. This holds for visual entries only.
    fields.headerSize = static_cast<std::int32_t>(entry.headerSize + kVisualEntryFields);
    Mp4Box child;
    if (!qxresil::readChildBox(readerOf(file), fields, type, child, nullptr)) return std::nullopt;
    // The result is the child's payload without its box header.
    return qxresil::readBytes(readerOf(file), child.payloadOffset(), static_cast<std::size_t>(child.payloadSize()));
}

}  // namespace brimlo::testing::mp4

/*
 * Walks the EBML elements in bytes already in memory to find the absolute file offset of a
 * Matroska file's Cues. locateMkvCues checks the EBML header, enters the Segment and steps over
 * its children, handing SeekHead payloads to scanMkvSeekHead. If that yields only a further
 * SeekHead, the caller gets its offset with status 2 and passes the bytes read there, with the
 * same segmentStart, to parseMkvSeekHeadElement. No state is kept between calls. Sizes are checked
 * against the bytes left before the position moves, so cut or malformed input just ends the walk.
 */
#include "demux/MkvCuesLocation.hpp"

namespace qx {

namespace {

// Big-endian unsigned value of a SeekHead child; longer than 8 bytes is not a value.
bool readUnsigned(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t& out) {
    // Refusing before out is written keeps an earlier good value when a malformed duplicate
    // follows.
    if (length == 0 || length > 8) return false;
    out = 0;
    for (std::uint64_t i = 0; i < length; ++i) out = (out << 8) | bytes[i];
    return true;
}

}  // namespace

bool readMkvElementHeader(const std::uint8_t* bytes, std::size_t length, MkvElementHeader& out) {
    if (length < 2 || bytes[0] < 0x10) return false;
    // The leading zero bits give the length: 0x4D is 0100 1101, so the ID has two bytes, and 4D BB
    // becomes 0x4DBB with its marker bit kept.
    int idLength = 1;
    while (idLength <= 4 && !(bytes[0] & (0x80 >> (idLength - 1)))) ++idLength;
    if (idLength > 4 || length < static_cast<std::size_t>(idLength) + 1) return false;
    std::uint32_t id = 0;
    for (int i = 0; i < idLength; ++i) id = (id << 8) | bytes[i];

    const std::uint8_t first = bytes[idLength];
    int sizeLength = 1;
    while (sizeLength <= 8 && !(first & (0x80 >> (sizeLength - 1)))) ++sizeLength;
    if (sizeLength > 8 || length < static_cast<std::size_t>(idLength + sizeLength)) return false;
    // Unlike the ID, the size loses its marker bit: 40 02 has length 2, the mask 0x3F leaves 0,
    // and the next byte makes the size 2.
    std::uint64_t size = first & (0xFF >> sizeLength);
    // Tracks the largest value this length can hold. FF gives 0x7F against 0x7F and is open, while
    // 40 7F gives 127 against 0x3FFF and is a plain size.
    std::uint64_t allOnes = 0xFF >> sizeLength;
    for (int i = 1; i < sizeLength; ++i) {
        size = (size << 8) | bytes[idLength + i];
        allOnes = (allOnes << 8) | 0xFF;
    }
    out.id = id;
    out.size = size;
    out.openSize = size == allOnes;
    out.headerLength = static_cast<std::size_t>(idLength + sizeLength);
    return true;
}

MkvCuesLocation scanMkvSeekHead(const std::uint8_t* payload, std::size_t length, std::int64_t segmentStart,
                                std::int64_t fileSize) {
    MkvCuesLocation result;
    result.segmentStart = segmentStart;
    result.status = 3;
    std::size_t at = 0;
    while (at < length) {
        MkvElementHeader seek;
        // An element of open size has no known end to step to, so the scan stops with what it has
        // found so far.
        if (!readMkvElementHeader(payload + at, length - at, seek) || seek.openSize) break;
        const std::size_t bodyStart = at + seek.headerLength;
        // Comparing with the remainder avoids adding a huge size to bodyStart, which could wrap
        // around.
        if (seek.size > length - bodyStart) break;
        const std::size_t bodyEnd = bodyStart + static_cast<std::size_t>(seek.size);
        if (seek.id == kMkvSeekId) {
            std::uint64_t seekId = 0, position = 0;
            bool haveId = false, havePosition = false;
            std::size_t c = bodyStart;
            while (c < bodyEnd) {
                MkvElementHeader child;
                if (!readMkvElementHeader(payload + c, bodyEnd - c, child) || child.openSize) break;
                const std::size_t valueStart = c + child.headerLength;
                if (child.size > bodyEnd - valueStart) break;
                // The trailing "|| haveId" keeps the flag set when a later duplicate is
                // unreadable; among readable duplicates the last one wins.
                if (child.id == kMkvSeekIdId) haveId = readUnsigned(payload + valueStart, child.size, seekId) || haveId;
                if (child.id == kMkvSeekPositionId)
                    havePosition = readUnsigned(payload + valueStart, child.size, position) || havePosition;
                c = valueStart + static_cast<std::size_t>(child.size);
            }
            // Testing against the room left above segmentStart keeps the sum below from
            // overflowing. This relies on segmentStart not being negative.
            if (haveId && havePosition && position <= static_cast<std::uint64_t>(INT64_MAX - segmentStart)) {
                // SeekHead positions count from the Segment's payload: segmentStart 52 and
                // position 4096 give file offset 4148.
                const std::int64_t absolute = segmentStart + static_cast<std::int64_t>(position);
                if (absolute >= 0 && absolute < fileSize) {
                    if (seekId == kMkvCuesId) {
                        result.status = 1;
                        result.cuesOffset = absolute;
                        return result;
                    }
                    // The first further SeekHead is kept, and the scan goes on because a later
                    // entry may still name the Cues and override status 2.
                    if (seekId == kMkvSeekHeadId && result.nextSeekHead < 0) {
                        result.nextSeekHead = absolute;
                        result.status = 2;
                    }
                }
            }
        }
        at = bodyEnd;
    }
    return result;
}

MkvCuesLocation locateMkvCues(const std::uint8_t* head, std::size_t length, std::int64_t fileSize) {
    MkvCuesLocation result;
    if (length <= 15 || fileSize <= 0) return result;
    MkvElementHeader ebml;
    if (!readMkvElementHeader(head, length, ebml) || ebml.id != kMkvEbmlId || ebml.openSize) return result;
    if (ebml.size > length - ebml.headerLength) return result;
    const std::size_t segmentAt = ebml.headerLength + static_cast<std::size_t>(ebml.size);
    MkvElementHeader segment;
    if (segmentAt >= length || !readMkvElementHeader(head + segmentAt, length - segmentAt, segment) ||
        segment.id != kMkvSegmentId)
        return result;
    const std::size_t payload = segmentAt + segment.headerLength;
    result.segmentStart = static_cast<std::int64_t>(payload);
    // A Segment of open size gives status 3 at once, without a look at its children.
    if (segment.openSize) {
        result.status = 3;
        return result;
    }
    std::int64_t nextSeekHead = -1;
    auto ending = [&] {
        result.status = nextSeekHead >= 0 ? 2 : 3;
        result.nextSeekHead = nextSeekHead;
        return result;
    };
    std::size_t at = payload;
    while (at < length) {
        MkvElementHeader e;
        if (!readMkvElementHeader(head + at, length - at, e)) return ending();
        // The Cluster and Cues tests come before the size checks, so Cues are found even when
        // their size is open or their body runs past the head; only their offset is needed.
        if (e.id == kMkvClusterId) return ending();
        if (e.id == kMkvCuesId) {
            result.status = 1;
            result.cuesOffset = static_cast<std::int64_t>(at);
            return result;
        }
        if (e.openSize) return ending();
        const std::size_t bodyStart = at + e.headerLength;
        if (e.size > length - bodyStart) return ending();  // runs past the head
        if (e.id == kMkvSeekHeadId) {
            const MkvCuesLocation inner =
                scanMkvSeekHead(head + bodyStart, static_cast<std::size_t>(e.size), result.segmentStart, fileSize);
            if (inner.status == 1) return inner;
            // Remembered rather than returned, since the Cues element itself may still follow
            // within the head.
            if (inner.status == 2 && nextSeekHead < 0) nextSeekHead = inner.nextSeekHead;
        }
        at = bodyStart + static_cast<std::size_t>(e.size);
    }
    return ending();
}

MkvCuesLocation parseMkvSeekHeadElement(const std::uint8_t* bytes, std::size_t length, std::int64_t segmentStart,
                                        std::int64_t fileSize) {
    MkvCuesLocation result;
    result.segmentStart = segmentStart;
    result.status = 3;
    MkvElementHeader e;
    if (!readMkvElementHeader(bytes, length, e) || e.id != kMkvSeekHeadId || e.openSize) return result;
    const std::size_t available = length - e.headerLength;
    // A SeekHead cut short is still scanned: with 200 bytes declared and 120 present, the entries
    // complete within those 120 count.
    const std::size_t payload = e.size < available ? static_cast<std::size_t>(e.size) : available;
    return scanMkvSeekHead(bytes + e.headerLength, payload, segmentStart, fileSize);
}

}  // namespace qx

// EBML: the element header reader walked over the whole input (descending into
// the master elements a Matroska head is made of), the track entries of every
// Tracks element, and the Cues location of the index prefetch.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "demux/MkvCuesLocation.hpp"
#include "io/EbmlReader.hpp"

#include <vector>

namespace brimlo::fuzz {

namespace {

constexpr std::uint32_t kTracksId = 0x1654AE6B;
constexpr int kMaxElements = 4096;

bool isMaster(std::uint32_t id) {
    switch (id) {
    case qx::kMkvEbmlId:
    case qx::kMkvSegmentId:
    case qx::kMkvClusterId:
    case qx::kMkvSeekHeadId:
    case qx::kMkvSeekId:
    case kTracksId:
    case 0xAE:  // TrackEntry
    case 0xE0:  // Video
    case 0xE1:  // Audio
        return true;
    default: return false;
    }
}

}  // namespace

void ebmlReader(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    std::int64_t offset = 0;
    for (int n = 0; n < kMaxElements && offset < end; ++n) {
        qxresil::EbmlHeader header;
        if (!qxresil::readEbmlHeaderAt(reader, offset, 2, header)) break;
        // An ID of 1 to 4 bytes and a size field of 1 to 8.
        BRIMLO_FUZZ_CHECK(header.payloadOffset >= offset + 2 && header.payloadOffset <= offset + 12);
        BRIMLO_FUZZ_CHECK(header.unknownSize || header.payloadSize >= 0);
        const bool known =
            !header.unknownSize && header.payloadSize >= 0 && header.payloadSize <= end - header.payloadOffset;
        if (header.id == kTracksId && known) {
            std::vector<qxresil::MkvTrackRecord> tracks;
            qxresil::parseEbmlChildren(tracks, data + header.payloadOffset,
                                       static_cast<std::size_t>(header.payloadSize));
        }
        if (isMaster(header.id) || !known)
            offset = header.payloadOffset;
        else
            offset = header.payloadOffset + header.payloadSize;
    }

    qx::MkvElementHeader element;
    qx::readMkvElementHeader(data, size, element);
    const std::int64_t fileSize = end + (end > 0 ? data[0] : 0) * 4096;
    const qx::MkvCuesLocation head = qx::locateMkvCues(data, size, fileSize);
    const std::int64_t segmentStart = head.segmentStart >= 0 ? head.segmentStart : 0;
    qx::scanMkvSeekHead(data, size, segmentStart, fileSize);
    qx::parseMkvSeekHeadElement(data, size, segmentStart, fileSize);
}

}  // namespace brimlo::fuzz

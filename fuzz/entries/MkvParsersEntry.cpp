// Matroska parsers of the content scan: the block parser and the cluster walk
// over the input as a cluster payload, the cluster head and size fields at
// every cluster ID, the backward cluster search, the track numbers and track
// entries of the head, the Segment extent check and the forward pattern search,
// and the lacing splitter over the input as what follows a flags byte, under
// each lacing. The first byte chooses the track numbers the blocks may name.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/MkvParsers.hpp"
#include "io/TruncationEvidence.hpp"

#include <cstring>
#include <vector>

namespace brimlo::fuzz {

namespace {

constexpr int kMaxClusterHeads = 64;

}  // namespace

void mkvParsers(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes || size == 0) return;
    const qx::MkvTrackNumbers tracks = {1u, 2u, static_cast<std::uint32_t>(data[0] & 0x7F) + 1u};
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;

    qx::MkvBlockInfo info;
    if (qx::parseMkvBlock(rest, restSize, tracks, static_cast<std::int64_t>(restSize), info) && info.track) {
        BRIMLO_FUZZ_CHECK(info.totalLength > 0 && static_cast<std::size_t>(info.totalLength) <= restSize);
    }
    std::vector<std::size_t> sizes;
    for (std::uint8_t lacing = 0; lacing < 4; ++lacing) {
        std::size_t table = 0;
        if (!qx::splitMkvLacing(lacing, rest, restSize, sizes, &table)) continue;
        // The frames and the table cover the bytes exactly.
        std::size_t total = table;
        for (std::size_t s : sizes) total += s;
        BRIMLO_FUZZ_CHECK(total == restSize && !sizes.empty() && sizes.size() <= 256);
    }
    std::size_t stop = 0, last = 0;
    const bool whole = qx::scanMkvClusterBlocks(rest, restSize, 0, tracks, stop, last);
    BRIMLO_FUZZ_CHECK(stop <= restSize && last <= restSize && (!whole || stop == restSize));
    std::int16_t timecode = 0;
    qx::findMkvKeyframe(rest, stop, 0, tracks, 1, timecode);

    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    std::int64_t at = 0;
    for (int n = 0; n < kMaxClusterHeads; ++n) {
        std::int64_t found = -1;
        if (!qxresil::findPatternForward(reader, at, end, qx::kMkvClusterIdBytes, found, nullptr, nullptr)) break;
        BRIMLO_FUZZ_CHECK(found >= at && found + 4 <= end && std::memcmp(data + found, qx::kMkvClusterIdBytes, 4) == 0);
        qx::MkvClusterInfo cluster;
        qx::readMkvClusterInfo(reader, found, cluster);
        qx::readMkvClusterHead(reader, found);
        at = found + 1;
    }
    std::int64_t timestamp = -1;
    const std::int64_t back = qx::findMkvClusterBackward(reader, end, timestamp, nullptr);
    BRIMLO_FUZZ_CHECK(back < end && (back < 0 || timestamp >= 0));
    qx::readMkvTrackNumbers(reader, end, nullptr);
    std::int64_t firstCluster = -1;
    qx::readMkvTracks(reader, end, nullptr, &firstCluster);
    BRIMLO_FUZZ_CHECK(firstCluster < end);
    qx::mkvSegmentExceedsFile(reader, end);
}

}  // namespace brimlo::fuzz

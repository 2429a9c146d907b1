// The content island scanners over the input as a whole file, with steps and
// probes scaled down to its size, and the end-of-file truncation checks. The
// first byte chooses the scanner (Matroska, MPEG-TS, MP4) and whether to stop
// at the first island. Checks that islands stay sorted, disjoint and inside
// the file, and that scanned ranges stay merged.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/ContentIslandScanners.hpp"
#include "io/TruncationEvidence.hpp"

namespace brimlo::fuzz {

namespace {

void checkMap(const qxresil::MkvContentMap& map, std::int64_t size) {
    for (std::size_t i = 0; i < map.islands.size(); ++i) {
        const auto& island = map.islands[i];
        BRIMLO_FUZZ_CHECK(island.startPos >= 0 && island.startPos <= island.endPos && island.endPos <= size);
        if (i) BRIMLO_FUZZ_CHECK(map.islands[i - 1].endPos <= island.startPos);
    }
    for (std::size_t i = 0; i < map.scanned.size(); ++i) {
        BRIMLO_FUZZ_CHECK(map.scanned[i].first < map.scanned[i].second);
        if (i) BRIMLO_FUZZ_CHECK(map.scanned[i - 1].second < map.scanned[i].first);
    }
}

}  // namespace

void contentScanners(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes || size < 2) return;
    const std::uint8_t flags = data[0];
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    const bool stopAtFirst = flags & 4;
    qxresil::MkvContentMap map;
    switch (flags & 3) {
    case 0: {
        qx::MkvScanParams p;
        p.step = 2048;
        p.probeLen = 1024;
        p.clusterLimit = 1 << 20;
        p.islandLimit = (flags & 8) ? 0 : 16384;
        p.videoTrack = 1;
        p.headRead = (flags & 16) ? 64 : 0;
        qx::scanMkvIslands(reader, end, 1, end, {1, 2}, p, {}, stopAtFirst, map);
        break;
    }
    case 1: {
        qx::TsScanParams p;
        p.step = 2048;
        p.probeLen = 1024;
        p.syncRun = 1 + (flags >> 4);
        p.ptsWindow = 8192;
        qx::scanTsIslands(reader, end, 1, end, p, {}, stopAtFirst, map);
        break;
    }
    default: {
        // Keyframe samples every 257 bytes, sized by the bytes there.
        std::vector<qxresil::Mp4KeyEntry> keys;
        for (std::int64_t pos = 1; pos + 1 < end; pos += 257)
            keys.push_back({pos, 1 + data[static_cast<std::size_t>(pos)] * 4, pos * 40});
        qx::Mp4ScanParams p;
        p.lengthSize = 1 + ((flags >> 4) & 3);
        qx::scanMp4Islands(reader, end, 0, end, keys, p, {}, stopAtFirst, map);
        break;
    }
    }
    checkMap(map, end);
    qx::mp3HeaderDeclaresTruncation(reader, end);
    qx::zeroFilledTail(reader, end, end / 2, {});
}

}  // namespace brimlo::fuzz

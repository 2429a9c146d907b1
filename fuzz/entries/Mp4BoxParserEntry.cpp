// The bounded MP4 box walker and the movie-box consistency check: the input
// is a file; every walk, track parse and plan over it must stay inside its
// bounds, and every planned patch must lie inside the file.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/Mp4BoxParser.hpp"
#include "repair/Mp4MetadataConsistency.hpp"

#include <string>
#include <vector>

namespace brimlo::fuzz {

namespace {

// Walks the children of a box and of the container boxes below it, to a small depth.
void walk(const qx::PositionalReader& reader, std::int64_t begin, std::int64_t end, std::int64_t size, int depth) {
    std::vector<std::string> names;
    std::vector<qxresil::Mp4Box> boxes;
    qxresil::listChildBoxes(reader, begin, end, &names, &boxes, nullptr);
    BRIMLO_FUZZ_CHECK(names.size() <= 64 && boxes.size() <= 64 && names.size() == boxes.size());
    for (const qxresil::Mp4Box& box : boxes) {
        BRIMLO_FUZZ_CHECK(box.offset >= begin && box.size >= box.headerSize && box.size <= end - box.offset);
        if (box.is("trak")) {
            qxresil::Mp4TrackBoxes track;
            if (qxresil::parseMp4Track(reader, box, track, nullptr)) {
                BRIMLO_FUZZ_CHECK(track.stsd.end() <= size && track.chunkOffsets.end() <= size);
                qxresil::firstChunkOffset(reader, track);
                qxresil::firstSampleSize(reader, track);
            }
        }
        if (depth < 4 && (box.is("moov") || box.is("trak") || box.is("mdia") || box.is("minf") || box.is("stbl")))
            walk(reader, box.payloadOffset(), box.end(), size, depth + 1);
    }
}

}  // namespace

void mp4BoxParser(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    walk(reader, 0, end, end, 0);
    const qxresil::RecoveryPlan plan = qxresil::planMp4MetadataConsistency(reader, end, nullptr);
    for (const qxresil::Patch& patch : plan.patches) BRIMLO_FUZZ_CHECK(patch.offset >= 0 && patch.end() <= end);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    qx::avcConfigRecordValid(data, size);
    qx::hevcConfigRecordValid(data, size);
}

}  // namespace brimlo::fuzz

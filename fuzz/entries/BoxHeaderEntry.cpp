// ISO base media boxes: the header reader walked over the input (descending
// into the container boxes of a movie's head), and the fragmented-file probe.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/Mp4BoxParser.hpp"

namespace brimlo::fuzz {

namespace {

constexpr int kMaxBoxes = 4096;

bool isContainer(const qxresil::Mp4Box& box) {
    return box.is("moov") || box.is("trak") || box.is("mdia") || box.is("minf") || box.is("stbl") || box.is("moof") ||
           box.is("traf") || box.is("edts") || box.is("dinf") || box.is("mvex");
}

}  // namespace

void boxHeader(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    std::int64_t offset = 0;
    // A header takes at least 8 bytes, so a shorter tail ends the walk.
    for (int n = 0; n < kMaxBoxes && offset + 8 <= end; ++n) {
        qxresil::Mp4Box box;
        if (!qxresil::readBoxHeader(reader, offset, end, box)) break;
        BRIMLO_FUZZ_CHECK(box.offset == offset && (box.headerSize == 8 || box.headerSize == 16));
        // This keeps the walk moving forward: a skipped box advances the offset by at least its
        // header.
        BRIMLO_FUZZ_CHECK(box.size >= box.headerSize);
        // A container advances by its header alone, so its first child is read next: a moov at 0
        // with an 8-byte header continues at 8. Other boxes are skipped whole, and comparing with
        // end - offset avoids overflow from a huge 64-bit size.
        if (isContainer(box))
            offset += box.headerSize;
        else if (box.sizeRunsToEnd || box.size > end - offset)
            break;
        else
            offset += box.size;
    }
    qxresil::probeFragmentedMp4(reader, end);
    // The 64-bit read needs eight bytes.
    if (size >= 8) {
        qxresil::readBe32(data);
        qxresil::readBe64(data);
        qxresil::boxTypeByteOk(data[0]);
    }
}

}  // namespace brimlo::fuzz

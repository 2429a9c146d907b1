// The ISO base media (MP4, MOV) box walker the demuxer and the MP4 repairs
// share. Every box is read through a positional reader, and no size is trusted
// before it is compared with its range: a walk reads at most 256 children of
// one parent (keeping the first 64), fails when the children do not fill the
// parent exactly, and asks the caller's abort test before each box. Payloads
// are read only when a caller asks (readBytes).
//
// Pure functions over the caller's reader and buffers; any thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Patch.hpp"
#include "io/PositionalReader.hpp"
#include "platform/ByteOrder.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxresil {

// One box header.
struct Mp4Box {
    std::int64_t offset = 0;      // start of the box
    std::int64_t size = 0;        // whole box including its header
    std::int32_t headerSize = 8;  // 8, or 16 with a 64-bit largesize
    std::array<std::uint8_t, 4> type{};
    bool sizeRunsToEnd = false;       // the 32-bit size was 0
    bool largeSizeRunsToEnd = false;  // the 64-bit largesize was 0
    // Either length field was 0: the box claims the rest of its range.
    bool runsToEnd() const { return sizeRunsToEnd || largeSizeRunsToEnd; }

    bool is(const char (&fourcc)[5]) const {
        return type[0] == static_cast<std::uint8_t>(fourcc[0]) && type[1] == static_cast<std::uint8_t>(fourcc[1]) &&
               type[2] == static_cast<std::uint8_t>(fourcc[2]) && type[3] == static_cast<std::uint8_t>(fourcc[3]);
    }
    std::int64_t end() const { return offset + size; }
    std::int64_t payloadOffset() const { return offset + headerSize; }
    std::int64_t payloadSize() const { return size - headerSize; }
    std::string typeName() const { return std::string(type.begin(), type.end()); }
};

// The sample-table boxes of one track (parseMp4Track).
struct Mp4TrackBoxes {
    Mp4Box trak, mdia, mdhd, hdlr, minf, stbl, stsd, stts, stsc, stsz, chunkOffsets, tkhd, elst;
    bool hasMdhd = false;
    bool hasStsd = false;
    bool hasStts = false;
    bool hasStsc = false;
    bool hasStsz = false;
    bool hasChunkOffsets = false;
    bool hasTkhd = false;
    bool hasElst = false;
    bool chunkOffsets64 = false;               // co64, else stco
    std::array<std::uint8_t, 4> handlerType{};  // hdlr handler_type ("vide"), zero when unread
};


// The bounds of every walk: children read per parent, and kept.
inline constexpr int kMp4MaxChildBoxes = 256;
inline constexpr int kMp4KeptChildBoxes = 64;

// The byte order every box reader here uses.
using platform::appendBe16;
using platform::appendBe32;
using platform::appendBe64;
using platform::readBe32;
using platform::readBe64;

// A patch writing `value` as 4 bytes big-endian at `offset`.
Patch be32Patch(std::int64_t offset, std::uint32_t value);

// A box type byte: ASCII digit or letter, space, '-', '_' or 0xA9.
bool boxTypeByteOk(std::uint8_t b);

// Reads the box header at offset (which must leave 8 bytes before end); false
// when it cannot be read or is malformed. A box may claim to reach past end:
// callers compare.
bool readBoxHeader(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t end, Mp4Box& header);

// Up to length bytes at offset in one read, shrunk to what arrived; empty for
// a negative offset, a zero length or a reader error.
std::vector<std::uint8_t> readBytes(const qx::PositionalReader& reader, std::int64_t offset, std::size_t length);

// Walks the boxes of [begin, end); true when they fill it exactly. Each list
// (either may be null) keeps the first 64 entries.
bool listChildBoxes(const qx::PositionalReader& reader, std::int64_t begin, std::int64_t end,
                    std::vector<std::string>* typeNames, std::vector<Mp4Box>* boxes, const AbortTest* abort);

// The first child of `parent` of type `wanted` among its first 64 children.
bool readChildBox(const qx::PositionalReader& reader, const Mp4Box& parent, const char (&wanted)[5], Mp4Box& out,
                  const AbortTest* abort);

// Gathers a track's sample-table boxes; true when stsd, stts, stsc, stsz and a
// chunk-offset table were all found (out may be partly filled otherwise).
bool parseMp4Track(const qx::PositionalReader& reader, const Mp4Box& trak, Mp4TrackBoxes& out,
                   const AbortTest* abort);

// Whether one of the first eight top-level boxes, before any 'mdat', is a 'moof'.
bool probeFragmentedMp4(const qx::PositionalReader& reader, std::int64_t size);

// Whether a video trak ("vide" handler) of the first movie box among the
// first 64 top-level boxes has a time-to-sample table that counts samples and
// a chunk-offset table with entries: its sample tables hold data, whatever
// the demultiplexer made of them.
bool mp4VideoTrackHoldsSamples(const qx::PositionalReader& reader, std::int64_t size, const AbortTest* abort);

}  // namespace qxresil

namespace qx {

// Decoder configuration records held in memory (the payload of an avcC or
// hvcC box, or a codec private block). An hvcC with no NAL arrays is valid
// (parameter sets in band); one with arrays must carry an SPS and a PPS.
bool avcConfigRecordValid(const std::uint8_t* data, std::size_t length);
bool hevcConfigRecordValid(const std::uint8_t* data, std::size_t length);

}  // namespace qx

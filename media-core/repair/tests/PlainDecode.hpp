// Decodes what a positional reader shows with plain FFmpeg, without the
// demuxer and its repairs: a format context over an AVIO context reading
// through the reader, every packet of every stream sent to its decoder. A
// test lays repair patches over a damaged file's reader (qxresil::patchedReader)
// and compares what FFmpeg makes of the file with and without them.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>
#include <vector>

namespace qxtest {

struct PlainDecodeResult {
    bool opened = false;
    std::int64_t packets = 0;       // packets the format context delivered
    std::int64_t packetBytes = 0;   // their bytes
    std::int64_t frames = 0;        // frames the decoders returned
    std::int64_t decodeErrors = 0;  // packets or frames a decoder refused
    std::vector<std::int64_t> streamPackets;  // packets delivered per stream, in stream order
};

PlainDecodeResult decodePlain(const qx::PositionalReader& reader, std::int64_t size);

}  // namespace qxtest

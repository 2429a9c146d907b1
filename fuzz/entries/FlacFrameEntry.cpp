// FLAC: STREAMINFO, the frame header parser and frame CRC at every offset of
// the input, and the tail scan over the input as a file's last bytes. When the
// input starts with 34 bytes of STREAMINFO it configures the tail scan.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"

#include "io/FlacStreamInfo.hpp"
#include "repair/FlacFrameHeader.hpp"
#include "repair/FlacTailScan.hpp"

namespace brimlo::fuzz {

namespace {

constexpr int kMaxHeadersChecked = 256;

}  // namespace

void flacFrame(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const std::optional<qx::FlacStreamInfo> info = qx::parseFlacStreamInfo(data, size);
    if (info) {
        info->hasMd5();
        qx::flacFrameSizeBound(*info);
        qx::flacTailReadLength(*info, static_cast<std::int64_t>(size));
        qx::flacTailReadLength(*info, static_cast<std::int64_t>(size) << 20);
    }

    int headers = 0;
    std::size_t previous = size;
    for (std::size_t i = 0; i + 1 < size && headers < kMaxHeadersChecked; ++i) {
        if (data[i] != 0xFF || (data[i + 1] & 0xFE) != 0xF8) continue;
        qx::FlacFrameHeader header;
        if (!qx::parseFlacFrameHeader(data + i, size - i, &header)) continue;
        BRIMLO_FUZZ_CHECK(header.headerLength >= qx::kFlacMinHeaderBytes && header.headerLength <= size - i);
        BRIMLO_FUZZ_CHECK(header.blockSize >= 1 && header.blockSize <= 65536);
        ++headers;
        if (previous < i) qx::flacFrameCrcValid(data + previous, i - previous);
        previous = i;
    }
    if (previous < size) qx::flacFrameCrcValid(data + previous, size - previous);
    qx::flacCrc8(data, size);

    const qx::FlacStreamInfo tailInfo = info.value_or(qx::FlacStreamInfo{});
    const std::size_t tailStart = info ? qx::kFlacStreamInfoBytes : 0;
    std::uint64_t endSample = 0;
    qx::flacLastFrameEndSampleInTail(data + tailStart, size - tailStart, tailInfo, {}, &endSample);
}

}  // namespace brimlo::fuzz

/*
 * Looks for signs that a media file was cut short or never fully written: an MP3 header or
 * Matroska segment that declares more bytes than the file has, or a tail filled with zeros. Each
 * check reads a few small pieces through the positional reader and answers false whenever a read
 * falls short or the data does not fit the expected form.
 */
#include "io/TruncationEvidence.hpp"

#include "io/EbmlReader.hpp"
#include "platform/ByteOrder.hpp"

#include <cstring>

namespace qx {

namespace {

constexpr int kMaxId3Tags = 4;
constexpr std::int64_t kFrameRead = 64;
constexpr std::uint64_t kMaxEbmlHeaderBytes = 4096;
constexpr std::int64_t kZeroBlock = 4096;
constexpr std::int64_t kMinZeroTail = 16384;
constexpr int kZeroSamples = 7, kZeroSamplesNeeded = 4;

bool blockAllZero(const std::uint8_t* p, std::size_t n) {
    static constexpr std::uint8_t kZero[16] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (std::memcmp(p + i, kZero, 16) != 0) return false;
    for (; i < n; ++i)
        if (p[i]) return false;
    return true;
}

bool readZeroBlock(const PositionalReader& reader, std::int64_t at) {
    std::uint8_t block[kZeroBlock];
    // A short read counts as not zero, so missing data never adds to the evidence.
    return reader(at, block, kZeroBlock) == kZeroBlock && blockAllZero(block, kZeroBlock);
}

}  // namespace

bool mp3HeaderDeclaresTruncation(const PositionalReader& reader, std::int64_t fileSize) {
    if (!reader || fileSize <= 0) return false;
    std::int64_t b = 0;
    for (int tag = 0; tag < kMaxId3Tags; ++tag) {
        std::uint8_t h[10];
        if (reader(b, h, 10) < 10) break;
        if (h[0] != 'I' || h[1] != 'D' || h[2] != '3') break;
        // Tag sizes hold seven bits per byte, so a set high bit means the size is malformed.
        if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return false;
        const std::int64_t size = (std::int64_t{h[6]} << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
        // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the next tag or frame starts 267 bytes
        // on, or 277 with a footer.
        std::int64_t next = b + 10 + size + ((h[5] & 0x10) ? 10 : 0);
        if (next >= fileSize) return false;
        b = next;
    }
    std::uint8_t f[kFrameRead];
    if (reader(b, f, kFrameRead) < kFrameRead) return false;
    if (((f[0] << 8) | f[1]) < 0xFFE0) return false;
    const int version = (f[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    const int layer = (f[1] >> 1) & 3;    // 1 layer III
    const int bitrate = f[2] >> 4, rate = (f[2] >> 2) & 3;
    if (rate == 3 || layer != 1 || version == 1 || bitrate == 0 || bitrate == 15) return false;
    const bool mono = ((f[3] >> 6) & 3) == 3;
    // The Xing or Info header follows the side information, whose length depends on MPEG version
    // and channel count.
    const int side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    std::int64_t declared = -1;
    const std::uint8_t* x = f + 4 + side;
    if (std::memcmp(x, "Xing", 4) == 0 || std::memcmp(x, "Info", 4) == 0) {
        const std::uint8_t flags = x[7];
        if (!(flags & 2)) return false;
        // The byte count comes after the frame count, which takes four bytes only when flag bit 0
        // is set.
        const std::uint8_t* at = x + 8 + ((flags & 1) ? 4 : 0);
        declared = platform::readBe32(at);
    } else if (std::memcmp(f + 36, "VBRI", 4) == 0 && ((f[40] << 8) | f[41]) == 1) {
        declared = platform::readBe32(f + 46);
    } else {
        return false;
    }
    const std::int64_t present = fileSize - b - 4;
    if (present < 1 || declared <= 0) return false;
    // The shortfall must exceed a sixteenth of what is present: with 1600 bytes present, 1700
    // declared is tolerated and 1701 is not.
    return declared > present && declared - present > present / 16;
}

bool mkvSegmentExceedsFile(const PositionalReader& reader, std::int64_t fileSize) {
    if (!reader || fileSize <= 0) return false;
    std::uint8_t head[64];
    const std::int64_t got = reader(0, head, sizeof head);
    // This minimum also keeps the subtraction of the four ID bytes below from wrapping.
    if (got < 16) return false;
    if (head[0] != 0x1A || head[1] != 0x45 || head[2] != 0xDF || head[3] != 0xA3) return false;
    std::uint64_t size = 0;
    bool unknown = false;
    const int n = qxresil::readEbmlVint(head + 4, static_cast<std::size_t>(got) - 4, size, unknown);
    if (n == 0 || unknown || size > kMaxEbmlHeaderBytes) return false;
    // A one-byte size field holding 35 puts the segment at 4 + 1 + 35 = 40.
    const std::int64_t segmentAt = 4 + n + static_cast<std::int64_t>(size);
    std::uint8_t s[16];
    const std::int64_t sg = reader(segmentAt, s, sizeof s);
    if (sg < 5 || s[0] != 0x18 || s[1] != 0x53 || s[2] != 0x80 || s[3] != 0x67) return false;
    std::uint64_t segmentSize = 0;
    const int m = qxresil::readEbmlVint(s + 4, static_cast<std::size_t>(sg) - 4, segmentSize, unknown);
    // A segment of unknown size declares no end to compare with the file.
    if (m == 0 || unknown) return false;
    const std::int64_t after = fileSize - (segmentAt + 4 + m);
    return after >= 0 && segmentSize > static_cast<std::uint64_t>(after);
}

bool zeroFilledTail(const PositionalReader& reader, std::int64_t fileSize, std::int64_t contentEnd,
                    const std::function<bool()>& abort) {
    if (!reader || contentEnd < 0 || fileSize - contentEnd < kMinZeroTail) return false;
    if (abort && abort()) return false;
    // The final block must be zero whatever the samples show, and testing it first spares the
    // other reads for an ordinary file.
    if (!readZeroBlock(reader, fileSize - kZeroBlock)) return false;
    int zero = 0;
    const std::int64_t span = fileSize - kZeroBlock - contentEnd;
    for (int j = 0; j < kZeroSamples; ++j) {
        if (abort && abort()) return false;
        // Samples are spread evenly from contentEnd: a 16384-byte tail has a span of 12288, giving
        // offsets 0, 1755, 3510 and so on up to 10532. None runs past the end of the file.
        const bool z = readZeroBlock(reader, contentEnd + j * span / kZeroSamples);
        // Asked again after the read, so an abort during it cannot end in a positive answer.
        if (abort && abort()) return false;
        if (z) ++zero;
    }
    return zero >= kZeroSamplesNeeded;
}

}  // namespace qx

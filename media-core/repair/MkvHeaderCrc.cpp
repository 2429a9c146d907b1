/*
 * Plans a one-byte patch for a Matroska file whose Tracks or Info payload disagrees with the
 * CRC-32 stored at its start. The planner walks the top-level elements to load both payloads, the
 * Cues locations and the first Cluster, then solves the CRC difference for a single flipped bit
 * and finds the field that holds it. The patch is kept only if a witness outside the CRC, such as
 * block counts, zlib streams, codec data or end timestamps, supports the new value and speaks
 * against the old one. Otherwise the plan has no patch, and its evidence text carries whatever
 * notes were gathered. Nothing here writes to the source.
 */
#include "repair/MkvHeaderCrc.hpp"

#include "io/AvcConfigRecord.hpp"
#include "io/EbmlReader.hpp"
#include "io/HevcConfigRecord.hpp"
#include "io/NalChainChecks.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/ByteOrder.hpp"
#include "repair/XiphAudioPrivate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace qxresil {

namespace {

// IDs are written with their length marker bits kept, the same form parseEbmlElement builds, so
// they compare directly: kCrc32 is one byte, kSeek two, kCluster four.
constexpr std::uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675, kInfo = 0x1549A966,
                        kTracks = 0x1654AE6B, kCues = 0x1C53BB6B, kSeekHead = 0x114D9B74, kSeek = 0x4DBB,
                        kSeekId = 0x53AB, kSeekPosition = 0x53AC, kCrc32 = 0xBF, kTrackEntry = 0xAE,
                        kTrackNumber = 0xD7, kTrackType = 0x83, kCodecId = 0x86, kCodecPrivate = 0x63A2,
                        kVideo = 0xE0, kAudio = 0xE1, kContentEncodings = 0x6D80, kContentEncoding = 0x6240,
                        kContentCompression = 0x5034, kContentCompAlgo = 0x4254, kContentCompSettings = 0x4255,
                        kContentEncodingType = 0x5033, kContentEncodingScope = 0x5032, kTimestampScale = 0x2AD7B1,
                        kDuration = 0x4489, kTimestamp = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0,
                        kBlock = 0xA1, kCuePoint = 0xBB, kCueTime = 0xB3;

// Distance from the first Segment child within which locate() still starts on a new top-level
// element. This and the limits below bound the work that wrong sizes in a file can cause.
constexpr std::int64_t kWalkWindow = 16 << 20;
constexpr int kTopLevelElements = 64;
constexpr std::uint64_t kMaxHeaderElement = 1 << 20;
// A longer SeekHead is read only up to here; an entry cut by the limit fails to parse and ends the
// list.
constexpr std::size_t kMaxSeekHead = 4096;
constexpr int kCensusClusters = 16;
constexpr std::int32_t kCensusBlocks = 512;
// Only this much of a Cluster payload is read for the census, so a larger Cluster is counted in
// part.
constexpr std::size_t kClusterRead = 4 << 20;
// Caps the stored block times of a track, not its block count, which goes on rising.
constexpr std::size_t kTimesPerTrack = 128;
// Counting stops at this many proven blocks; the evidence rule needs only two.
constexpr int kZlibBlocks = 8;
constexpr int kClusterChildren = 100000;
// Larger blocks are skipped and count neither for nor against the zlib evidence.
constexpr std::uint64_t kMaxZlibBlock = 16 << 20;
constexpr std::uint64_t kMaxCues = 4 << 20;
// The last Cluster timestamp is searched for in no more than this many bytes at the end of the
// file.
constexpr std::int64_t kTailScan = 8 << 20;
constexpr int kTailClusters = 4096;

// The length is the position of the highest set bit: 0x81 gives 1, 0x40 gives 2, 0x1A gives 4. It
// returns 0 when no bit is set within maxLength positions, as for 0x08 with a limit of 4.
int vintLength(std::uint8_t first, int maxLength) {
    for (int n = 1; n <= maxLength; ++n)
        if (first & (0x80 >> (n - 1))) return n;
    return 0;
}

// A size field at p (up to `avail` bytes): its length, value and whether it is unknown.
bool readVint(const std::uint8_t* p, std::size_t avail, int& length, std::uint64_t& value, bool& unknown) {
    if (avail == 0) return false;
    length = vintLength(p[0], 8);
    if (length == 0 || static_cast<std::size_t>(length) > avail) return false;
    // The marker bit is masked off and the other bytes are appended: 0x40 0x02 has length 2 and
    // value 2. In step with it, ones builds the largest value of that length.
    value = p[0] & (0xFFu >> length);
    std::uint64_t ones = 0xFFu >> length;
    for (int i = 1; i < length; ++i) {
        value = (value << 8) | p[i];
        ones = (ones << 8) | 0xFF;
    }
    // A size with all value bits set means unknown, so 0xFF is not 127 and 0x7F 0xFF is not 16383.
    unknown = value == ones;
    return true;
}

// Reads big-endian. An empty field gives 0, and from a field longer than 8 bytes only the first 8
// count.
std::uint64_t readUnsigned(const std::uint8_t* p, std::uint64_t size) {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < size && i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Only 4 and 8 byte floats are decoded; any other size, an empty field included, gives 0.
double readEbmlFloat(const std::uint8_t* p, std::size_t size) {
    if (size == 8) return std::bit_cast<double>(readUnsigned(p, 8));
    if (size == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(readUnsigned(p, 4)));
    return 0;
}

// snprintf cuts the text to the buffer, so a huge value from a damaged Duration yields a shortened
// number and no overrun.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// Searching backwards from position 0 can match only at position 0, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Byte table for the reflected polynomial that zlib's crc32 also uses, built once on first use.
// Entry i is the change that byte difference i makes to the CRC, without the usual inversions:
// entry 0x80 is shifted seven times down to 1 and then becomes 0xEDB88320.
const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// The Cluster head at offset: its payload start and end (the file size for an unknown size).
bool readClusterHead(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t fileSize,
                     std::int64_t& payload, std::int64_t& end, bool& unknown) {
    EbmlHeader h;
    if (!readEbmlHeaderAt(reader, offset, 8, h) || h.id != kCluster) return false;
    payload = h.payloadOffset;
    unknown = h.unknownSize;
    // A size reaching past the file is cut to the file end. Comparing with the remaining length,
    // and not with a sum, keeps a huge size from overflowing.
    end = unknown || h.payloadSize > fileSize - payload ? fileSize : payload + h.payloadSize;
    return true;
}

// A block's track number field at p: its value and length.
bool blockTrack(const std::uint8_t* p, std::size_t avail, std::uint64_t& track, int& length) {
    // A track field with all value bits set is refused, since that pattern is no usable number.
    bool unknown = false;
    return readVint(p, avail, length, track, unknown) && !unknown;
}

}  // namespace

// Succeeds only when the whole element lies inside the buffer and its size is known. Offsets in
// the result count from data, not from pos. Bytes A3 82 xx xx at pos 0 give ID 0xA3, dataOffset 2
// and size 2. Callers continue at dataOffset + size, which is at least two bytes further, so their
// loops always advance.
bool parseEbmlElement(const std::uint8_t* data, std::size_t length, std::size_t pos, EbmlElement& out) {
    if (!data || pos >= length) return false;
    const int idLength = vintLength(data[pos], 4);
    // At least one byte must remain after the ID, or there would be no size field to read.
    if (idLength == 0 || length - pos <= static_cast<std::size_t>(idLength)) return false;
    std::uint32_t id = 0;
    for (int i = 0; i < idLength; ++i) id = (id << 8) | data[pos + static_cast<std::size_t>(i)];
    const std::size_t sizeAt = pos + static_cast<std::size_t>(idLength);
    int sizeLength = 0;
    std::uint64_t size = 0;
    bool unknown = false;
    if (!readVint(data + sizeAt, length - sizeAt, sizeLength, size, unknown) || unknown) return false;
    const std::size_t dataAt = sizeAt + static_cast<std::size_t>(sizeLength);
    // Written as a subtraction because dataAt + size could wrap; dataAt cannot exceed length,
    // since readVint has already checked the size field against the space left.
    if (size > length - dataAt) return false;
    out = EbmlElement{id, pos, dataAt, size};
    return true;
}

// Gives the XOR between the CRCs before and after flipping mask in a byte that has trailingBytes
// bytes after it. Combining with a zero CRC only moves the table entry across that many zero
// bytes. The covered content does not matter, because CRC differences are linear.
std::uint32_t crc32FlipSyndrome(std::uint8_t mask, std::uint64_t trailingBytes) {
    return static_cast<std::uint32_t>(crc32_combine(crcTable()[mask], 0, static_cast<z_off_t>(trailingBytes)));
}

// Finds each byte offset k and bit mask whose flip explains the syndrome, working from the last of
// the n bytes to the first. Offsets count from the start of the covered bytes, not of the element.
void crc32SingleBitCandidates(std::uint64_t n, std::uint32_t syndrome, std::vector<CrcBitCandidate>& out) {
    const auto& t = crcTable();
    std::array<std::uint32_t, 8> diff{};
    // These are the differences for a flip in the last byte, where nothing follows it.
    for (int j = 0; j < 8; ++j) diff[static_cast<std::size_t>(j)] = t[1u << j];
    for (std::uint64_t k = n; k-- > 0;) {
        for (int j = 0; j < 8; ++j) {
            if (diff[static_cast<std::size_t>(j)] != syndrome) continue;
            out.push_back(CrcBitCandidate{k, static_cast<std::uint8_t>(1u << j)});
            // The caller needs to know only whether there is exactly one candidate, so a few are
            // enough to show that there is not.
            if (out.size() >= 4) return;
        }
        // Each step back means one more byte after the flip, so all eight differences are moved on
        // by one zero byte. This takes constant work per byte, where crc32FlipSyndrome would start
        // afresh for each position.
        for (auto& d : diff) d = t[d & 0xFF] ^ (d >> 8);
    }
}

// Adds to the census without clearing it first. Times are kept in the file's own timestamp units,
// without applying TimestampScale, so they can serve as evidence about that field.
void scanMkvFirstClusterBlocks(std::int64_t firstCluster, const qx::PositionalReader& reader, std::int64_t fileSize,
                               const AbortTest* abort, MkvBlockCensus& census) {
    std::int64_t offset = firstCluster;
    // The block limit is tested only between Clusters, so the Cluster that reaches it is still
    // counted through.
    for (int n = 0; n < kCensusClusters && offset >= 0 && offset < fileSize - 8 && census.totalBlocks < kCensusBlocks;
         ++n) {
        if (aborting(abort)) return;
        std::int64_t payload = 0, end = 0;
        bool unknown = false;
        if (!readClusterHead(reader, offset, fileSize, payload, end, unknown)) return;
        const std::vector<std::uint8_t> buf =
            readBytes(reader, payload, static_cast<std::size_t>(std::min<std::int64_t>(end - payload, kClusterRead)));
        std::int64_t clusterTime = 0;
        std::size_t pos = 0;
        const auto countBlock = [&](const std::uint8_t* p, std::uint64_t size) {
            if (size < 4) return;
            std::uint64_t track = 0;
            int length = 0;
            // After the track number come two time bytes and one flag byte, hence the 3. With
            // track byte 0x81 the time stands in p[1] and p[2].
            if (!blockTrack(p, static_cast<std::size_t>(size), track, length) || size < static_cast<std::uint64_t>(length) + 3)
                return;
            // The time is relative to the Cluster and signed: FF FE is -2, so a Cluster at 1000
            // gives 998. Without the cast it would become 66534.
            const auto rel = static_cast<std::int16_t>((p[length] << 8) | p[length + 1]);
            ++census.blocksPerTrack[track];
            ++census.totalBlocks;
            auto& times = census.blockTimes[track];
            if (times.size() < kTimesPerTrack) times.push_back(clusterTime + rel);
        };
        while (pos < buf.size()) {
            EbmlElement e;
            // An element cut off by the read limit fails here as well, which ends this Cluster's
            // count.
            if (!parseEbmlElement(buf.data(), buf.size(), pos, e)) break;
            const std::uint8_t* p = buf.data() + e.dataOffset;
            bool stop = false;
            switch (e.id) {
            case kTimestamp: clusterTime = static_cast<std::int64_t>(readUnsigned(p, e.size)); break;
            case kSimpleBlock: countBlock(p, e.size); break;
            case kBlockGroup: {
                std::size_t at = 0;
                EbmlElement child;
                while (at < e.size && parseEbmlElement(p, static_cast<std::size_t>(e.size), at, child)) {
                    // Only the first Block of a group is counted; the other children are stepped
                    // over.
                    if (child.id == kBlock) {
                        countBlock(p + child.dataOffset, child.size);
                        break;
                    }
                    at = static_cast<std::size_t>(child.dataOffset + child.size);
                }
                break;
            }
            // These children are stepped over. An ID not listed ends the Cluster, which is also
            // how the scan notices the next Cluster after one of unknown size.
            case 0xA7: case 0xAB: case 0xAF: case kCrc32: case 0xEC: case 0x5854: break;
            default: stop = true;
            }
            if (stop) break;
            pos = static_cast<std::size_t>(e.dataOffset + e.size);
        }
        // With a known size the next Cluster is expected at the end. With an unknown size the scan
        // resumes where parsing stopped, and readClusterHead ends the census if no Cluster starts
        // there.
        offset = unknown ? payload + static_cast<std::int64_t>(pos) : end;
    }
}

// Allows 64 times the input, kept between the two limits. Dividing in the test avoids an overflow
// in the product.
std::size_t inflateLimitFor(std::size_t inputLength) {
    const std::size_t scaled = inputLength > kInflateMaxLimit / 64 ? kInflateMaxLimit : inputLength * 64;
    return std::clamp(scaled, kInflateMinLimit, kInflateMaxLimit);
}

// Succeeds only if the input is one complete zlib stream that ends on its last byte; zlib has then
// also checked the Adler-32 of the output. Bytes left over, a cut stream or output that reaches
// the limit first all fail, and out is left empty.
bool inflateExact(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out,
                  std::size_t outputLimit) {
    out.clear();
    if (!data || length < 2 || length > std::numeric_limits<uInt>::max()) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(length);
    constexpr std::size_t kStep = 64 << 10;
    int r = Z_OK;
    bool ok = false;
    while (true) {
        const std::size_t before = out.size();
        // Bounds the memory a small input can claim by expanding; reaching the limit before the
        // stream ends counts as failure.
        if (before >= outputLimit) break;
        const std::size_t step = std::min(kStep, outputLimit - before);
        out.resize(before + step);
        z.next_out = out.data() + before;
        z.avail_out = static_cast<uInt>(step);
        r = inflate(&z, Z_NO_FLUSH);
        // Drops the part of this step that inflate did not fill, so that the next round appends
        // directly after real output.
        out.resize(before + (step - z.avail_out));
        if (r == Z_STREAM_END) {
            // Leftover input means the stream ended inside the block, so the block is not one zlib
            // stream.
            ok = z.avail_in == 0;
            break;
        }
        if (r != Z_OK) break;                         // data or memory errors, and no progress (Z_BUF_ERROR)
        if (z.avail_in == 0 && z.avail_out != 0) break;  // input used up before the stream ended
    }
    inflateEnd(&z);
    if (!ok) out.clear();
    return ok;
}

// Counts blocks of one track whose body is a full zlib stream, stopping at kZlibBlocks. A single
// block that fails returns -1 and cancels those already proven, because a compressed track should
// have no exceptions; an abort also returns -1. With nalLengthSize 0 only the stream is tested,
// otherwise the inflated data must also be a gapless chain of NAL units.
std::int32_t countZlibClosingBlocks(const qx::PositionalReader& reader, std::int64_t fileSize,
                                    std::int64_t firstCluster, std::int32_t trackNumber, int nalLengthSize,
                                    bool isHevc, const AbortTest* abort) {
    std::int32_t verified = 0;
    std::int64_t offset = firstCluster;
    std::vector<std::uint8_t> inflated;
    for (int n = 0; n < kCensusClusters && offset >= 0 && offset < fileSize - 8 && verified < kZlibBlocks; ++n) {
        if (aborting(abort)) return -1;
        std::int64_t payload = 0, end = 0;
        bool unknown = false;
        // A Cluster head that cannot be read ends the search but keeps the blocks proven so far.
        if (!readClusterHead(reader, offset, fileSize, payload, end, unknown) || end - payload <= 2) return verified;
        std::int64_t pos = payload, next = -1;
        int children = 0;
        // One block's payload at [at, at + size): 1 passed, 0 skipped, -1 failed.
        const auto checkBlock = [&](std::int64_t at, std::uint64_t size) -> int {
            if (size < 6 || size > kMaxZlibBlock) return 0;
            const std::vector<std::uint8_t> head = readBytes(reader, at, static_cast<std::size_t>(std::min<std::uint64_t>(size, 8)));
            if (head.size() < 4) return 0;
            std::uint64_t track = 0;
            int length = 0;
            if (!blockTrack(head.data(), head.size(), track, length)) return 0;
            const auto headerBytes = static_cast<std::size_t>(length) + 3;
            // Only 8 head bytes were read, so a track field longer than 5 bytes leaves no room for
            // the time and flag bytes and the block is skipped.
            if (static_cast<std::uint32_t>(track) != static_cast<std::uint32_t>(trackNumber) || headerBytes > head.size())
                return 0;
            if (head[headerBytes - 1] & 0x06) return 0;  // laced
            const auto dataLength = static_cast<std::size_t>(size - headerBytes);
            const std::vector<std::uint8_t> body = readBytes(reader, at + static_cast<std::int64_t>(headerBytes), dataLength);
            // A short read fails the block, since its stream could not be shown to close.
            if (body.size() != dataLength) return -1;
            if (!inflateExact(body.data(), body.size(), inflated, inflateLimitFor(body.size()))) return -1;
            if (nalLengthSize > 0 &&
                !qx::nalChainCoversBuffer(inflated.data(), inflated.size(), nalLengthSize, isHevc, nullptr))
                return -1;
            return 1;
        };
        while (children < kClusterChildren && verified < kZlibBlocks) {
            EbmlHeader h;
            const bool first = children++ == 0;
            if (!readEbmlHeaderAt(reader, pos, 2, h) || h.id == kCluster || h.unknownSize ||
                h.payloadSize > end - h.payloadOffset) {
                // next matters only when this Cluster has no known size. It is set only if a
                // Cluster of known size follows; otherwise it stays -1 and ends the outer loop.
                if (h.id == kCluster && !h.unknownSize) next = pos;
                // If even the first child is unusable, the whole count ends here and does not move
                // on to another Cluster.
                if (first) return verified;
                break;
            }
            int result = 0;
            if (h.id == kSimpleBlock) {
                result = checkBlock(h.payloadOffset, static_cast<std::uint64_t>(h.payloadSize));
            } else if (h.id == kBlockGroup) {
                if (h.payloadSize > 2) {
                    std::int64_t at = h.payloadOffset;
                    const std::int64_t groupEnd = h.payloadOffset + h.payloadSize;
                    // The Block is looked for among the first 16 children of the group, and the
                    // first one found decides the result.
                    for (int k = 0; k < 16 && at < groupEnd; ++k) {
                        EbmlHeader c;
                        if (!readEbmlHeaderAt(reader, at, 2, c) || c.unknownSize || c.payloadSize > groupEnd - c.payloadOffset)
                            break;
                        if (c.id == kBlock) {
                            result = checkBlock(c.payloadOffset, static_cast<std::uint64_t>(c.payloadSize));
                            break;
                        }
                        at = c.payloadOffset + c.payloadSize;
                    }
                }
            } else if (h.id != kTimestamp && h.id != 0xEC && h.id != 0x5854 && h.id != 0xA7 && h.id != 0xAB &&
                       h.id != 0xAF && h.id != kCrc32) {
                if (first) return verified;
                break;
            }
            if (result < 0) return -1;
            verified += result;
            pos = h.payloadOffset + h.payloadSize;
            if (end - pos < 3) break;
        }
        offset = unknown ? next : end;
    }
    return verified;
}

// Takes a copy because it sorts: blocks may be stored in decoding order, so 0, 120, 40, 80 must
// become 0, 40, 80, 120 to show a gap of 40. Repeated times add no gap. Fewer than three times or
// two gaps return -1. With an even number of gaps the upper middle one is taken, so 33 and 34 give
// 34.
std::int64_t medianPositiveGap(std::vector<std::int64_t> times) {
    if (times.size() < 3) return -1;
    std::sort(times.begin(), times.end());
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > 0) gaps.push_back(times[i] - times[i - 1]);
    if (gaps.size() < 2) return -1;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

// The CodecID evidence needs the current ID to be unknown and the candidate known. A_MPEG/L3 and
// A_MPEG/L2 differ by one bit and are both listed, so a flip between them stays undecided. Adding
// an entry therefore also removes a possible repair.
bool isKnownMkvCodecId(const std::string& id) {
    static const char* const kKnown[] = {
        "V_MPEG4/ISO/AVC", "V_MPEGH/ISO/HEVC", "V_AV1", "V_VP9", "V_VP8", "V_MPEG4/ISO/ASP", "V_MPEG4/ISO/SP",
        "V_MPEG4/ISO/AP", "V_MPEG2", "V_MPEG1", "V_THEORA", "V_PRORES", "V_FFV1", "V_MJPEG", "V_MS/VFW/FOURCC",
        "V_REAL/RV10", "V_REAL/RV20", "V_REAL/RV30", "V_REAL/RV40", "V_MPEGI/ISO/VVC", "V_QUICKTIME",
        "V_UNCOMPRESSED", "A_AAC", "A_AC3", "A_EAC3", "A_DTS", "A_OPUS", "A_VORBIS", "A_FLAC", "A_MPEG/L3",
        "A_MPEG/L2", "A_MPEG/L1", "A_PCM/INT/LIT", "A_PCM/INT/BIG", "A_PCM/FLOAT/IEEE", "A_TRUEHD", "A_MLP",
        "A_ALAC", "A_MS/ACM", "A_REAL/COOK", "A_REAL/SIPR", "A_REAL/ATRC", "A_REAL/14_4", "A_REAL/28_8",
        "A_QUICKTIME", "A_WAVPACK4", "A_TTA1", "S_TEXT/UTF8", "S_TEXT/ASS", "S_TEXT/SSA", "S_ASS", "S_SSA",
        "S_TEXT/USF", "S_TEXT/WEBVTT", "S_HDMV/PGS", "S_HDMV/TEXTST", "S_VOBSUB", "S_DVBSUB", "S_KATE",
        "S_IMAGE/BMP"};
    for (const char* k : kKnown)
        if (id == k) return true;
    // Something must follow the prefix, so "A_AAC/" alone is not a known ID.
    for (const char* prefix : {"A_AAC/", "A_DTS/", "V_MS/VFW/", "S_TEXT/"})
        if (id.size() > std::strlen(prefix) && startsWith(id, prefix)) return true;
    return false;
}

bool avcPrivateValid(const std::uint8_t* data, std::size_t length) {
    // A valid record whose units also have a clear forbidden bit.
    return qx::avcConfigRecordValid(data, length) &&
           qx::walkAvcConfigSets({data, length}, [](int, std::span<const std::uint8_t> unit) {
               return (unit[0] & 0x80) == 0;
           });
}

bool hevcPrivateValid(const std::uint8_t* data, std::size_t length) {
    if (!data || length < 23 || data[0] != 1) return false;
    // Without any arrays there are no units to test, so the 23-byte head with version 1 is enough.
    if (data[22] == 0) return true;
    // A valid record whose units also have sound NAL headers: forbidden bit
    // clear, nuh_temporal_id_plus1 not 0.
    return qx::hevcConfigRecordValid(data, length) &&
           qx::walkHevcConfigArrays({data, length}, [](int, std::span<const std::uint8_t> unit) {
               return (unit[0] & 0x80) == 0 && (unit[1] & 0x07) != 0;
           });
}

namespace {

struct AacConfig {
    int objectType = 0, rateIndex = 0, channelConfig = 0, flags = 0;
};

// Splits the first two bytes into 5, 4, 4 and 3 bits; the rate index spans both. 0x12 0x10 gives
// object type 2, rate index 4, channel configuration 2 and flags 0. The caller must have checked
// that two bytes exist.
AacConfig aacConfig(const std::uint8_t* d) {
    return AacConfig{d[0] >> 3, ((d[0] & 0x07) << 1) | (d[1] >> 7), (d[1] >> 3) & 0x0F, d[1] & 0x07};
}

}  // namespace

// True only for object type 2 with a reserved rate index or channel configuration. False does not
// mean valid: other object types, short data and null cannot be judged and also return false.
bool aacPrivateLooksBroken(const std::uint8_t* data, std::size_t length) {
    if (!data || length < 2) return false;
    const AacConfig c = aacConfig(data);
    // Rate index 15 announces an explicit rate in the following bits, so these two bytes alone
    // cannot condemn it.
    if (c.objectType != 2 || c.rateIndex == 15) return false;
    return c.rateIndex == 13 || c.rateIndex == 14 || c.channelConfig == 8 || c.channelConfig == 9 ||
           c.channelConfig == 10 || c.channelConfig == 15;
}

// Stricter than the broken test: the candidate must be a plain configuration that agrees with the
// channels and rate of the track. 0x12 0x10 fits 2 channels at 44100 Hz. A track value of 0 counts
// as not given and is not compared.
bool aacPrivateMatchesTrack(const std::uint8_t* data, std::size_t length, std::uint64_t channels, double rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // Indexed by channel configuration, where 7 stands for 8 channels.
    static const int kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8};
    if (!data || length < 2) return false;
    const AacConfig c = aacConfig(data);
    if (c.objectType != 2 || c.rateIndex > 12 || c.flags != 0 || c.channelConfig < 1 || c.channelConfig > 7)
        return false;
    if (channels > 0 && channels != static_cast<std::uint64_t>(kChannels[c.channelConfig])) return false;
    if (rate > 0 && std::fabs(rate - kRates[c.rateIndex]) > 1.0) return false;
    return true;
}

namespace {

// One Cues location: a Cues head to verify (position >= 0) or a payload met directly.
struct CuesLocation {
    std::int64_t position = -1;
    std::int64_t payloadOffset = -1;
    std::uint64_t payloadSize = 0;
};

// bytes is a copy of the payload as read, and payloadOffset is its place in the file, so their sum
// with an index gives a patch position. Empty bytes mean the element is absent or could not be
// loaded.
struct HeaderElement {
    const char* name = "";
    std::int64_t payloadOffset = -1;
    std::vector<std::uint8_t> bytes;
};

// The initial values are the Matroska defaults for elements left out of the file. With several
// encodings the facts are those of the last one, so they are usable only when count is 1.
struct ContentEncodingFacts {
    int count = 0;
    std::uint64_t type = 0, scope = 1, algorithm = 0;
    bool settings = false;
};

// Takes the payload of a TrackEntry and follows the nesting down to the compression settings. Each
// level stops at its first child that does not parse and keeps what it has found by then.
ContentEncodingFacts readContentEncoding(const std::uint8_t* entry, std::size_t length) {
    ContentEncodingFacts f;
    const auto children = [](const std::uint8_t* p, std::size_t n, auto&& fn) {
        std::size_t at = 0;
        EbmlElement e;
        while (at < n && parseEbmlElement(p, n, at, e)) {
            fn(e, p + e.dataOffset);
            at = static_cast<std::size_t>(e.dataOffset + e.size);
        }
    };
    children(entry, length, [&](const EbmlElement& e, const std::uint8_t* p) {
        if (e.id != kContentEncodings) return;
        children(p, static_cast<std::size_t>(e.size), [&](const EbmlElement& enc, const std::uint8_t* q) {
            if (enc.id != kContentEncoding) return;
            ++f.count;
            // Back to the defaults for each encoding, so that values from an earlier one do not
            // fill gaps in this one.
            f.type = 0;
            f.scope = 1;
            f.algorithm = 0;
            f.settings = false;
            children(q, static_cast<std::size_t>(enc.size), [&](const EbmlElement& c, const std::uint8_t* r) {
                if (c.id == kContentEncodingType) f.type = readUnsigned(r, c.size);
                if (c.id == kContentEncodingScope) f.scope = readUnsigned(r, c.size);
                if (c.id == kContentCompression)
                    children(r, static_cast<std::size_t>(c.size), [&](const EbmlElement& z, const std::uint8_t* s) {
                        if (z.id == kContentCompAlgo) f.algorithm = readUnsigned(s, z.size);
                        // Only the presence of settings is noted; the caller then declines to
                        // judge the encoding.
                        if (z.id == kContentCompSettings) f.settings = true;
                    });
            });
        });
    });
    return f;
}

// The largest CueTime of a Cues payload, -1 without one.
std::int64_t largestCueTime(const std::vector<std::uint8_t>& cues) {
    std::int64_t largest = -1;
    std::size_t at = 0;
    EbmlElement point;
    while (at < cues.size() && parseEbmlElement(cues.data(), cues.size(), at, point)) {
        if (point.id == kCuePoint) {
            std::size_t c = static_cast<std::size_t>(point.dataOffset);
            const auto pointEnd = static_cast<std::size_t>(point.dataOffset + point.size);
            EbmlElement e;
            while (c < pointEnd && parseEbmlElement(cues.data(), pointEnd, c, e)) {
                // Takes the maximum, so the order of the cue points does not matter. Clearing the
                // top bit keeps the signed value from going negative, which leaves -1 free to mean
                // that no time was found.
                if (e.id == kCueTime)
                    largest = std::max(largest, static_cast<std::int64_t>(readUnsigned(cues.data() + e.dataOffset, e.size) &
                                                                          0x7FFFFFFFFFFFFFFFULL));
                c = static_cast<std::size_t>(e.dataOffset + e.size);
            }
        }
        at = static_cast<std::size_t>(point.dataOffset + point.size);
    }
    return largest;
}

// The timestamp of the cluster whose ID starts buf[at], -1 when unreadable.
std::int64_t clusterTimestampIn(const std::vector<std::uint8_t>& buf, std::size_t at) {
    if (buf.size() - at < 5) return -1;
    int length = 0;
    std::uint64_t size = 0;
    bool unknown = false;
    // An unknown size is fine here because the size is not used, only the length of its field.
    if (!readVint(buf.data() + at + 4, buf.size() - at - 4, length, size, unknown)) return -1;
    std::size_t pos = at + 4 + static_cast<std::size_t>(length);
    // The timestamp has to begin within 64 bytes of the payload start.
    const std::size_t limit = std::min(buf.size(), pos + 64);
    EbmlElement e;
    while (pos < limit && parseEbmlElement(buf.data(), buf.size(), pos, e)) {
        if (e.id == kTimestamp) return static_cast<std::int64_t>(readUnsigned(buf.data() + e.dataOffset, e.size) & 0x7FFFFFFFFFFFFFFFULL);
        // Little may precede the timestamp. Being strict here helps to reject the four ID bytes
        // when they turn up by chance inside frame data.
        if (e.id != kCrc32 && e.id != 0xEC) return -1;
        pos = static_cast<std::size_t>(e.dataOffset + e.size);
    }
    return -1;
}

// Made for a single run(): notes and plan pile up in the members. locate() must succeed first,
// since evidence() relies on the tracks, Cues locations and first Cluster it stores. The reader
// and the abort test are only referred to, so both must outlive the planner.
class HeaderCrcPlanner {
public:
    HeaderCrcPlanner(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort)
        : reader_(reader), fileSize_(fileSize), abort_(abort) {}

    RecoveryPlan run();

private:
    bool locate();
    const MkvBlockCensus& census() {
        // The scan is put off until a field needs block counts or times. The flag is set before
        // the scan, so one that finds nothing is not repeated.
        if (!censusDone_) {
            censusDone_ = true;
            if (firstCluster_ >= 0) scanMkvFirstClusterBlocks(firstCluster_, reader_, fileSize_, abort_, census_);
        }
        return census_;
    }
    double endEvidenceSeconds(double unitNs);
    bool evidence(std::uint32_t field, std::uint32_t parent, const MkvTrackRecord* track, const EbmlElement& entry,
                  const std::vector<std::uint8_t>& cur, const std::vector<std::uint8_t>& cand, std::size_t flippedAt,
                  const HeaderElement& element, std::string& fieldName);

    const qx::PositionalReader& reader_;
    std::int64_t fileSize_;
    const AbortTest* abort_;
    RecoveryPlan plan_;
    // Collects the reasons of each step and becomes the evidence text whether or not a patch
    // results.
    std::string notes_;
    HeaderElement info_{"Info", -1, {}}, tracks_{"Tracks", -1, {}};
    std::vector<CuesLocation> cues_;
    // Stays -1 when the walk ended before a Cluster; the census and the zlib count are then not
    // run.
    std::int64_t firstCluster_ = -1;
    // Parsed from the damaged Tracks payload, so the record that holds the flipped bit shows the
    // wrong value.
    std::vector<MkvTrackRecord> records_;
    bool censusDone_ = false;
    MkvBlockCensus census_;
};

// Fails when the file head is not Matroska, on an abort, or when Tracks cannot be loaded with at
// least one record. Info is optional: without it bytes stays empty, and run() passes over that
// element.
bool HeaderCrcPlanner::locate() {
    const std::vector<std::uint8_t> head = readBytes(reader_, 0, 64);
    if (head.size() < 16 || readBe32(head.data()) != kEbml) return false;
    int length = 0;
    std::uint64_t size = 0;
    bool unknown = false;
    if (!readVint(head.data() + 4, head.size() - 4, length, size, unknown) || unknown || size > 4096) return false;
    // The Segment follows the ID, the size field and the payload of the EBML header. With size
    // byte 0x9F the payload is 31 bytes, so the Segment starts at 4 + 1 + 31 = 36.
    const std::int64_t segmentAt = 4 + length + static_cast<std::int64_t>(size);
    const std::vector<std::uint8_t> seg = readBytes(reader_, segmentAt, 16);
    if (seg.size() < 8 || readBe32(seg.data()) != kSegment) return false;
    // Only the length of the Segment's size field is needed, so an unknown size is accepted here.
    if (!readVint(seg.data() + 4, seg.size() - 4, length, size, unknown)) return false;
    const std::int64_t firstChild = segmentAt + 4 + length;
    if (fileSize_ <= firstChild + 4) return false;
    const std::int64_t windowEnd = std::min(firstChild + kWalkWindow, fileSize_);
    std::int64_t pos = firstChild;
    bool cuesMet = false, infoMet = false, tracksMet = false;
    std::uint64_t infoSize = 0, tracksSize = 0;
    for (int n = 0; n < kTopLevelElements && pos + 4 < windowEnd; ++n) {
        if (aborting(abort_)) return false;
        EbmlHeader h;
        if (!readEbmlHeaderAt(reader_, pos, 8, h)) break;
        // The walk ends at the first Cluster. Cues stored behind the Clusters are therefore
        // reached only through a SeekHead.
        if (h.id == kCluster) {
            firstCluster_ = pos;
            break;
        }
        // Without a size the start of the next element cannot be worked out.
        if (h.unknownSize) break;
        if (h.id == kInfo && !infoMet) {
            infoMet = true;
            info_.payloadOffset = h.payloadOffset;
            infoSize = static_cast<std::uint64_t>(h.payloadSize);
        } else if (h.id == kTracks && !tracksMet) {
            tracksMet = true;
            tracks_.payloadOffset = h.payloadOffset;
            tracksSize = static_cast<std::uint64_t>(h.payloadSize);
        } else if (h.id == kCues && !cuesMet) {
            cuesMet = true;
            cues_.push_back(CuesLocation{-1, h.payloadOffset, static_cast<std::uint64_t>(h.payloadSize)});
        } else if (h.id == kSeekHead && !cuesMet) {
            const std::vector<std::uint8_t> sh = readBytes(
                reader_, h.payloadOffset, static_cast<std::size_t>(std::min<std::int64_t>(h.payloadSize, kMaxSeekHead)));
            std::size_t at = 0;
            EbmlElement seek;
            while (at < sh.size() && parseEbmlElement(sh.data(), sh.size(), at, seek)) {
                if (seek.id == kSeek) {
                    bool isCues = false;
                    std::int64_t position = -1;
                    std::size_t c = static_cast<std::size_t>(seek.dataOffset);
                    const auto seekEnd = static_cast<std::size_t>(seek.dataOffset + seek.size);
                    EbmlElement e;
                    while (c < seekEnd && parseEbmlElement(sh.data(), seekEnd, c, e)) {
                        const std::uint8_t* p = sh.data() + e.dataOffset;
                        if (e.id == kSeekId && e.size == 4 && readBe32(p) == kCues) isCues = true;
                        if (e.id == kSeekPosition && e.size <= 8) {
                            const std::uint64_t v = readUnsigned(p, e.size);
                            // Positions count from the first Segment child: with firstChild 48,
                            // position 1000 means offset 1048. A value whose sum would overflow is
                            // dropped.
                            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - firstChild))
                                position = static_cast<std::int64_t>(v);
                        }
                        c = static_cast<std::size_t>(e.dataOffset + e.size);
                    }
                    if (isCues && position >= 0) cues_.push_back(CuesLocation{firstChild + position, -1, 0});
                }
                at = static_cast<std::size_t>(seek.dataOffset + seek.size);
            }
        }
        // Guards the sum on the next line against a size close to the integer limit.
        if (h.payloadSize > std::numeric_limits<std::int64_t>::max() - h.payloadOffset) break;
        pos = h.payloadOffset + h.payloadSize;
    }
    // Tracks is required even when the damage is in Info, because its records take part in the
    // checks.
    if (!tracksMet || tracksSize < 8 || tracksSize > kMaxHeaderElement) return false;
    tracks_.bytes = readBytes(reader_, tracks_.payloadOffset, static_cast<std::size_t>(tracksSize));
    if (tracks_.bytes.size() != tracksSize) return false;
    if (infoMet && infoSize >= 8 && infoSize <= kMaxHeaderElement) {
        info_.bytes = readBytes(reader_, info_.payloadOffset, static_cast<std::size_t>(infoSize));
        // A short read of Info drops that element but still lets Tracks be examined.
        if (info_.bytes.size() != infoSize) info_.bytes.clear();
    }
    parseEbmlChildren(records_, tracks_.bytes.data(), tracks_.bytes.size());
    return !records_.empty();
}

// Estimates the end of the recording in seconds: the largest cue time if a Cues element can be
// used, otherwise the last Cluster timestamp near the end of the file. unitNs is nanoseconds per
// timestamp unit, so 5000 units of 1000000 make 5 s. Returns -1 without either source.
double HeaderCrcPlanner::endEvidenceSeconds(double unitNs) {
    for (const CuesLocation& loc : cues_) {
        std::int64_t payload = loc.payloadOffset;
        std::uint64_t size = loc.payloadSize;
        if (loc.position >= 0) {
            EbmlHeader h;
            // A SeekHead position that does not lead to a Cues element is passed over in favour of
            // the next location.
            if (!readEbmlHeaderAt(reader_, loc.position, 8, h) || h.id != kCues) continue;
            payload = h.payloadOffset;
            // Size 0 fails the range test below, which sends a Cues element of unknown size to the
            // tail scan.
            size = h.unknownSize ? 0 : static_cast<std::uint64_t>(h.payloadSize);
        }
        if (payload >= 0 && size >= 1 && size <= kMaxCues) {
            const std::int64_t largest = largestCueTime(readBytes(reader_, payload, static_cast<std::size_t>(size)));
            if (largest >= 0) return static_cast<double>(largest) * unitNs / 1e9;
        }
        // The first location that qualifies is final; if it gives no time, the tail scan takes
        // over.
        break;
    }
    // Never starts before the first Cluster, so header bytes are not searched. The 0 covers a
    // first Cluster of -1 in a short file.
    const std::int64_t start = std::max<std::int64_t>({firstCluster_, fileSize_ - kTailScan, 0});
    if (start >= fileSize_) return -1;
    const std::vector<std::uint8_t> tail = readBytes(reader_, start, static_cast<std::size_t>(fileSize_ - start));
    const std::uint8_t id[4] = {0x1F, 0x43, 0xB6, 0x75};
    std::int64_t last = -1;
    auto it = tail.begin();
    for (int n = 0; n < kTailClusters; ++n) {
        it = std::search(it, tail.end(), id, id + 4);
        if (it == tail.end()) break;
        const std::int64_t ts = clusterTimestampIn(tail, static_cast<std::size_t>(it - tail.begin()));
        // Matches without a readable timestamp are ignored, and the last good one wins.
        if (ts >= 0) last = ts;
        // One byte further, or the search would find the same match again.
        ++it;
    }
    return last < 0 ? -1 : static_cast<double>(last) * unitNs / 1e9;
}

// Decides whether the flipped field has a witness. cur and cand are the field's payload before and
// after the flip, and flippedAt is the index of the changed byte in them. Each branch sets
// fieldName, which becomes part of the plan kind, and adds its reason to the notes. Most branches
// want both sides: the candidate fits and the current value does not.
bool HeaderCrcPlanner::evidence(std::uint32_t field, std::uint32_t parent, const MkvTrackRecord* track,
                                const EbmlElement& entry, const std::vector<std::uint8_t>& cur,
                                const std::vector<std::uint8_t>& cand, std::size_t flippedAt,
                                const HeaderElement& element, std::string& fieldName) {
    const std::uint64_t curU = readUnsigned(cur.data(), cur.size());
    const std::uint64_t candU = readUnsigned(cand.data(), cand.size());
    // Compares addresses, so the caller has to pass the member itself and not a copy.
    const bool inTrack = &element == &tracks_;
    const auto unsupported = [&] {
        notes_ += "唯一候选落在无独立证据的字段（ID 0x" + hex(field) + "），不改；";
        return false;
    };
    const auto verdict = [&](bool ok) {
        if (!ok) notes_ += "独立证据不支持，不改";
        return ok;
    };
    // The flip lies in a TrackEntry that has no parsed record, so there is nothing to compare
    // with.
    if (inTrack && !track) return unsupported();
    if (inTrack && field == kTrackNumber && parent == kTrackEntry) {
        fieldName = "TrackNumber";
        const MkvBlockCensus& c = census();
        const auto count = [&](std::uint64_t n) {
            const auto found = c.blocksPerTrack.find(n);
            return found == c.blocksPerTrack.end() ? 0 : found->second;
        };
        notes_ += "TrackNumber " + std::to_string(curU) + "→" + std::to_string(candU) + "：首簇 Block 引用 现值 " +
                  std::to_string(count(curU)) + " / 候选 " + std::to_string(count(candU)) + "；";
        // A candidate number that another track already uses would merge two tracks, so it is
        // refused.
        bool taken = false;
        for (const MkvTrackRecord& r : records_)
            if (&r != track && r.number == candU) taken = true;
        // If an entry says 3, the candidate is 1 and the first Clusters hold 40 blocks for track 1
        // and none for 3, the change is accepted. One block for the current number is enough to
        // reject it.
        return verdict(c.totalBlocks >= 1 && count(candU) >= 1 && count(curU) == 0 && !taken);
    }
    if (inTrack && field == kTrackType && parent == kTrackEntry) {
        fieldName = "TrackType";
        notes_ += "TrackType " + std::to_string(curU) + "→" + std::to_string(candU) + "（CodecID " + track->codecId + "）；";
        const std::uint64_t x = startsWith(track->codecId, "V_")   ? 1
                                : startsWith(track->codecId, "A_") ? 2
                                : startsWith(track->codecId, "S_") ? 17
                                                                   : 0;
        // The CodecID prefix fixes the expected type. For A_AAC it is 2, so 3 changed to 2 passes.
        // With any other prefix x is 0 and the change is refused.
        return verdict(x != 0 && curU != x && candU == x);
    }
    if (inTrack && field == kCodecId && parent == kTrackEntry) {
        fieldName = "CodecID";
        const std::string curS(cur.begin(), cur.end()), candS(cand.begin(), cand.end());
        notes_ += "CodecID " + curS + "→" + candS + "；";
        // The reverse of the TrackType case: here the type vouches for the CodecID prefix. The two
        // can witness for each other because only one bit is taken to be wrong.
        const char* prefix = track->type == 1 ? "V_" : track->type == 2 ? "A_" : track->type == 17 ? "S_" : nullptr;
        return verdict(prefix && startsWith(candS, prefix) && isKnownMkvCodecId(candS) && !isKnownMkvCodecId(curS));
    }
    if (inTrack && field == kCodecPrivate && parent == kTrackEntry) {
        fieldName = "CodecPrivate";
        notes_ += "CodecPrivate（" + track->codecId + "）@" + std::to_string(flippedAt) + " 一位；";
        const std::string& id = track->codecId;
        bool ok = false;
        if (id == "V_MPEG4/ISO/AVC") {
            ok = avcPrivateValid(cand.data(), cand.size()) && !avcPrivateValid(cur.data(), cur.size());
        } else if (id == "V_MPEGH/ISO/HEVC") {
            ok = hevcPrivateValid(cand.data(), cand.size()) && !hevcPrivateValid(cur.data(), cur.size());
        } else if (id == "A_AAC" || (startsWith(id, "A_AAC/") && id.size() > 6)) {
            // Only the first two bytes are interpreted by the AAC tests, so a flip after them has
            // no witness.
            ok = flippedAt <= 1 && aacPrivateLooksBroken(cur.data(), cur.size()) &&
                 aacPrivateMatchesTrack(cand.data(), cand.size(), track->channels, track->samplingFrequency);
        } else if (id == "A_OPUS") {
            // Only the channel count and the mapping family decide how the
            // decoder lays out its streams; a flip elsewhere has no witness.
            ok = (flippedAt == 9 || flippedAt == 18) && !opusHeadValid(cur.data(), cur.size(), track->channels) &&
                 opusHeadValid(cand.data(), cand.size(), track->channels);
        } else if (id == "A_VORBIS") {
            // The packets' own checks cannot prove one bit inside a packet,
            // only that the lacing sizes cut the three packets where they lie.
            std::size_t firstPacket = 0;
            ok = !vorbisPrivateValid(cur.data(), cur.size(), track->channels, track->samplingFrequency) &&
                 vorbisPrivateValid(cand.data(), cand.size(), track->channels, track->samplingFrequency,
                                    &firstPacket) &&
                 flippedAt < firstPacket;
        }
        return verdict(ok);
    }
    if (inTrack && ((field == kContentCompAlgo && parent == kContentCompression) ||
                    (field == kContentEncodingScope && parent == kContentEncoding))) {
        const bool algo = field == kContentCompAlgo;
        fieldName = algo ? "ContentCompAlgo" : "ContentEncodingScope";
        // The facts come from the payload as stored, so the field under test still has its current
        // value in them.
        const ContentEncodingFacts f = readContentEncoding(tracks_.bytes.data() + entry.dataOffset,
                                                           static_cast<std::size_t>(entry.size));
        // The block test can speak only for a single encoding of type compression without
        // settings.
        const bool single = f.count == 1 && f.type == 0 && !f.settings;
        int nalLength = 0;
        bool hevc = false;
        std::size_t at = static_cast<std::size_t>(entry.dataOffset);
        const auto entryEnd = static_cast<std::size_t>(entry.dataOffset + entry.size);
        EbmlElement e;
        while (at < entryEnd && parseEbmlElement(tracks_.bytes.data(), entryEnd, at, e)) {
            if (e.id == kCodecPrivate) {
                const std::uint8_t* p = tracks_.bytes.data() + e.dataOffset;
                const auto n = static_cast<std::size_t>(e.size);
                // The low two bits hold the NAL length size minus one: 0xFF gives 4. It lets the
                // block check follow the NAL chain in the inflated data; without a valid record it
                // stays 0 and only the zlib stream is tested.
                if (track->codecId == "V_MPEG4/ISO/AVC" && qx::avcConfigRecordValid(p, n)) nalLength = (p[4] & 3) + 1;
                if (track->codecId == "V_MPEGH/ISO/HEVC" && n > 22 && qx::hevcConfigRecordValid(p, n)) {
                    nalLength = (p[21] & 3) + 1;
                    hevc = true;
                }
                break;
            }
            at = static_cast<std::size_t>(e.dataOffset + e.size);
        }
        std::int32_t z = 0;
        if (single && firstCluster_ >= 0)
            z = countZlibClosingBlocks(reader_, fileSize_, firstCluster_, static_cast<std::int32_t>(track->number),
                                       nalLength, hevc, abort_);
        notes_ += fieldName + " " + std::to_string(curU) + "→" + std::to_string(candU) + "：轨 " +
                  std::to_string(track->number) + " 首簇块体 zlib 闭合 " + std::to_string(z) + " 块；";
        // Algorithm 0 is zlib and scope bit 0 covers frame contents. Two or more blocks that
        // inflate exactly show that zlib is in use, so 1 changed to 0 passes. A z of -1 from one
        // failing block also fails here.
        if (algo) return verdict(single && candU == 0 && curU != 0 && (f.scope & 1) && z >= 2);
        // The blocks are compressed although the scope leaves them out. Only a flip that turns bit
        // 0 on passes, as 0 to 1 or 2 to 3.
        return verdict(single && f.algorithm == 0 && !(curU & 1) && (candU & 1) && candU < 4 && z >= 2);
    }
    if (!inTrack && field == kTimestampScale) {
        fieldName = "TimestampScale";
        double r = 0;
        std::uint64_t refTrack = 0;
        for (const MkvTrackRecord& t : records_)
            if (t.type == 1 && t.defaultDuration != 0) {
                r = static_cast<double>(t.defaultDuration);
                refTrack = t.number;
                break;
            }
        if (r <= 0)
            for (const MkvTrackRecord& t : records_) {
                if (t.type != 2 || t.samplingFrequency <= 0) continue;
                // Otherwise the frame length follows from the codec's samples per frame: 1024
                // samples at 48000 Hz last about 21333333 ns. Codecs without a length given here
                // are passed over.
                const int samples = startsWith(t.codecId, "A_AAC")                         ? 1024
                                    : t.codecId == "A_AC3" || t.codecId == "A_EAC3"         ? 1536
                                    : t.codecId == "A_MPEG/L3" || t.codecId == "A_MPEG/L2" ? 1152
                                                                                            : 0;
                if (samples == 0) continue;
                r = samples * 1e9 / t.samplingFrequency;
                refTrack = t.number;
                break;
            }
        std::int64_t m = -1;
        if (r > 0 && refTrack != 0) {
            const auto& times = census().blockTimes;
            const auto found = times.find(refTrack);
            // The gap is in raw timestamp units, so multiplying it by either scale gives
            // nanoseconds to compare with the reference.
            if (found != times.end()) m = medianPositiveGap(found->second);
        }
        if (!(r > 0) || m < 1 || curU == 0 || candU == 0) {
            notes_ += "TimestampScale 候选但无独立时钟证据；";
            return verdict(false);
        }
        notes_ += "TimestampScale " + std::to_string(curU) + "→" + std::to_string(candU) + "：块间距 " +
                  std::to_string(m) + " 单位 vs 参考 " + std::to_string(static_cast<std::int64_t>(r)) + " ns；";
        const double md = static_cast<double>(m);
        // With a reference of 40000000 ns and a gap of 40, scale 475712 gives about 19 ms and
        // fails, while 1000000 gives exactly 40 ms and passes. A flip that moves the result by 5%
        // or less stays undecided, because the current value still fits.
        return verdict(std::fabs(static_cast<double>(curU) * md - r) > 0.05 * r &&
                       std::fabs(static_cast<double>(candU) * md - r) <= 0.05 * r);
    }
    if (!inTrack && field == kDuration) {
        fieldName = "Duration";
        // The Matroska default of 1000000 ns applies when TimestampScale is absent or 0.
        double unit = 1e6;
        std::size_t at = 0;
        EbmlElement e;
        while (at < info_.bytes.size() && parseEbmlElement(info_.bytes.data(), info_.bytes.size(), at, e)) {
            if (e.id == kTimestampScale) {
                const std::uint64_t v = readUnsigned(info_.bytes.data() + e.dataOffset, e.size);
                if (v != 0) unit = static_cast<double>(v);
            }
            at = static_cast<std::size_t>(e.dataOffset + e.size);
        }
        const double curS = readEbmlFloat(cur.data(), cur.size()) * unit / 1e9;
        const double candS = readEbmlFloat(cand.data(), cand.size()) * unit / 1e9;
        const double t = endEvidenceSeconds(unit);
        if (t < 0) {
            notes_ += "Duration 候选但无末端证据；";
            return verdict(false);
        }
        notes_ += "Duration " + fixed6(curS) + "s→" + fixed6(candS) + "s（末端证据 " + fixed6(t) + "s）；";
        // The last cue or Cluster starts before the end, so the duration may lie up to 600 s after
        // it but only 1 s before. With evidence at 1400 s, a current 355 s is outside and a
        // candidate 1420 s inside. Infinity and NaN are never inside.
        const auto inside = [&](double s) { return std::isfinite(s) && s >= t - 1 && s <= t + 600; };
        return verdict(inside(candS) && !inside(curS));
    }
    return unsupported();
}

// Works in four steps: find the element with a CRC mismatch, solve for one bit, locate the field
// holding it, and ask evidence(). Any step that is not unique or not supported returns the notes
// without a patch.
RecoveryPlan HeaderCrcPlanner::run() {
    if (!locate()) return RecoveryPlan{};
    struct Found {
        HeaderElement* element;
        std::size_t offset;
        std::uint8_t mask;
    };
    std::vector<Found> found;
    bool selfConsistent = false;
    for (HeaderElement* element : {&tracks_, &info_}) {
        const std::vector<std::uint8_t>& b = element->bytes;
        // The CRC element takes 6 bytes and the smallest child 2 more, so anything shorter has no
        // content to check.
        if (b.size() <= 7) continue;
        EbmlElement crc;
        // The CRC-32 has to be the first child; it then covers all bytes of the payload that
        // follow it.
        if (!parseEbmlElement(b.data(), b.size(), 0, crc) || crc.id != kCrc32 || crc.size != 4) continue;
        const auto covered = static_cast<std::size_t>(crc.dataOffset + 4);
        // The CRC is stored little-endian, unlike the other numbers read here.
        const std::uint32_t stored = platform::readLe32(b.data() + covered - 4);
        const auto computed = static_cast<std::uint32_t>(
            crc32(0L, b.data() + covered, static_cast<uInt>(b.size() - covered)));
        if (stored == computed) continue;
        // For one flipped bit this difference depends only on the bit's position, so it can be
        // searched without knowing the original content.
        const std::uint32_t syndrome = stored ^ computed;
        std::vector<CrcBitCandidate> candidates;
        crc32SingleBitCandidates(b.size() - covered, syndrome, candidates);
        // A difference of exactly one bit can also mean that the stored CRC itself was hit. That
        // counts as one more explanation, so a content candidate beside it makes the case
        // ambiguous.
        const int explanations = static_cast<int>(candidates.size()) + (std::popcount(syndrome) == 1 ? 1 : 0);
        if (explanations == 1 && candidates.empty()) {
            selfConsistent = true;
        } else if (explanations == 1) {
            // Candidate offsets start at the covered bytes; adding covered turns them into an
            // index into the whole payload.
            found.push_back(Found{element, covered + static_cast<std::size_t>(candidates[0].offset), candidates[0].mask});
        } else {
            notes_ += std::string(element->name) + " CRC 不符但单比特候选 " + std::to_string(explanations) + " 个；";
        }
    }
    const auto finish = [&] {
        plan_.evidence = notes_;
        return plan_;
    };
    // Candidates in both Tracks and Info also end here, since only a single flip is repaired.
    if (found.size() != 1) {
        if (found.empty() && selfConsistent) notes_ += "只有 CRC 字段自身一位坏（内容自洽），不改；";
        return finish();
    }
    const Found f = found[0];
    const std::vector<std::uint8_t>& b = f.element->bytes;
    const bool isTracks = f.element == &tracks_;
    const auto structureNote = [&] {
        notes_ += "唯一候选落在 EBML 结构字段上，不改；";
        return finish();
    };
    // The child of [begin, end) whose payload holds the candidate byte.
    const auto childHolding = [&](std::size_t begin, std::size_t end, EbmlElement& out) {
        std::size_t at = begin;
        while (at < end) {
            if (!parseEbmlElement(b.data(), end, at, out)) return false;
            if (f.offset < out.dataOffset) return false;  // inside an ID or size field
            if (f.offset < out.dataOffset + out.size) return true;
            at = static_cast<std::size_t>(out.dataOffset + out.size);
        }
        return false;
    };
    EbmlElement child;
    // A flip in an ID or size field changes how the bytes after it are cut, so no field can be
    // named. Headers that lie before the flip are unaffected and parse correctly.
    if (!childHolding(0, b.size(), child)) return structureNote();
    std::uint32_t parent = isTracks ? kTracks : kInfo;
    const MkvTrackRecord* track = nullptr;
    EbmlElement entry = child;
    if (isTracks) {
        if (child.id != kTrackEntry) return structureNote();
        // Matched by position and not by number, because the track number may be the very field
        // that is damaged.
        for (const MkvTrackRecord& r : records_)
            if (r.entryOffset == child.elementOffset) track = &r;
        parent = kTrackEntry;
        // Goes down only through the containers named below, and each round narrows the range. A
        // flip in ContentCompAlgo ends with child at that field and parent at ContentCompression,
        // while entry still marks the TrackEntry.
        while (true) {
            EbmlElement inner;
            if (!childHolding(static_cast<std::size_t>(child.dataOffset),
                              static_cast<std::size_t>(child.dataOffset + child.size), inner))
                return structureNote();
            if (inner.id == kVideo || inner.id == kAudio || inner.id == kContentEncodings ||
                inner.id == kContentEncoding || inner.id == kContentCompression) {
                parent = inner.id;
                child = inner;
                continue;
            }
            child = inner;
            break;
        }
    }
    const std::vector<std::uint8_t> cur(b.begin() + static_cast<std::ptrdiff_t>(child.dataOffset),
                                        b.begin() + static_cast<std::ptrdiff_t>(child.dataOffset + child.size));
    std::vector<std::uint8_t> cand = cur;
    const std::size_t flippedAt = f.offset - static_cast<std::size_t>(child.dataOffset);
    cand[flippedAt] ^= f.mask;
    std::string fieldName;
    // A refusal still returns the notes, so the caller can see why nothing was changed.
    if (!evidence(child.id, parent, track, entry, cur, cand, flippedAt, *f.element, fieldName)) return finish();
    const std::int64_t at = f.element->payloadOffset + static_cast<std::int64_t>(f.offset);
    // Holds the single corrected byte at its absolute file offset. With it applied, the payload
    // matches the stored CRC again, so the CRC field needs no patch.
    plan_.patches.push_back(Patch{at, {static_cast<std::uint8_t>(b[f.offset] ^ f.mask)}});
    plan_.kind = "mkv-header-crc-" + fieldName;
    plan_.evidence = std::string(f.element->name) + " 原存 CRC-32 唯一单比特候选 + 独立证据：" + notes_;
    plan_.firstOffset = at;
    // One past the patched byte, which makes the range half-open.
    plan_.lastOffset = at + 1;
    return plan_;
}

}  // namespace

// Uses a new planner for each call, as its members cannot be reused. A result without patches
// means that no repair is proposed.
RecoveryPlan planMkvHeaderCrc(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort) {
    return HeaderCrcPlanner(reader, fileSize, abort).run();
}

}  // namespace qxresil

/*
 * Reads the layout of an ASF file and checks its data packets. readAsfGeometry takes packet size,
 * packet count and stream numbers from the header objects, and the two cachedAsfGeometry overloads
 * keep that result in a cache owned by the caller until the file's identity changes.
 * asfPacketWindow uses the geometry to map a byte range onto the packet grid, and
 * parseAsfPacketHeader walks the payloads of one packet, given the set of known streams. Header
 * failures come back as false, -1 or null, and a refused packet as a result whose ok is false.
 */
#include "io/AsfPackets.hpp"

#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxresil {

namespace {

constexpr std::int64_t kHeaderObjectSize = 30;   // GUID, size, object count, two reserved bytes
// Bounds the buffer that readAsfGeometry allocates from a size field in the file.
constexpr std::int64_t kMaxHeaderSize = 16 << 20;
constexpr std::size_t kObjectHeader = 24;         // GUID and size
// Covers the fixed fields read from the object, the last of which ends at byte 100.
constexpr std::uint64_t kFilePropertiesMinSize = 104;
constexpr std::uint64_t kStreamPropertiesMinSize = 74;
// The largest value the six-bit payload count can hold.
constexpr int kMaxPayloadsPerPacket = 63;

// Whether [p, p + n) holds only zero bytes (a packet's padding: often
// thousands of bytes, so it is read eight at a time).
bool allZero(const std::uint8_t* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // memcpy because p may have any alignment; byte order does not matter when testing for
        // zero.
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    for (; i < n; ++i) any |= p[i];
    return any == 0;
}

template <std::size_t N>
bool isGuid(const std::uint8_t* p, const std::array<std::uint8_t, N>& guid) {
    return std::memcmp(p, guid.data(), N) == 0;
}

// Repeats after short reads until length bytes have arrived. A result of 0 or less before that is
// a failure and may leave the buffer partly filled; length 0 succeeds without calling the reader.
bool readWhole(const qx::PositionalReader& reader, std::int64_t offset, std::uint8_t* buffer, std::int64_t length) {
    if (!reader || length < 0) return false;
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t n = reader(offset + done, buffer + done, static_cast<std::uint64_t>(length - done));
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// The width in bytes of an ASF length-type code (0 absent, 1 byte, 2 word, 3 dword).
int fieldWidth(int type) { return type == 3 ? 4 : type; }

}  // namespace

bool readAsfGeometry(const qx::PositionalReader& reader, std::int64_t fileSize, AsfGeometry& out) {
    // Clears results of an earlier call. After a failure out may hold some of the fields, so only
    // the return value tells whether it is usable.
    out = AsfGeometry{};
    std::uint8_t head[kHeaderObjectSize];
    if (!readWhole(reader, 0, head, kHeaderObjectSize) || !isGuid(head, kAsfHeaderGuid)) return false;
    // The stored size includes the 30 bytes already read, which is why the body below is that much
    // shorter.
    const std::uint64_t headerSize = platform::readLe(head + 16, 8);
    if (headerSize < static_cast<std::uint64_t>(kHeaderObjectSize) || headerSize > static_cast<std::uint64_t>(kMaxHeaderSize))
        return false;
    const auto header = static_cast<std::int64_t>(headerSize);
    if (fileSize < header + kAsfDataHeaderSize) return false;

    std::vector<std::uint8_t> body(static_cast<std::size_t>(header - kHeaderObjectSize));
    if (body.size() < kObjectHeader || !readWhole(reader, kHeaderObjectSize, body.data(), static_cast<std::int64_t>(body.size())))
        return false;
    int fileProperties = 0;
    std::size_t at = 0;
    while (body.size() - at >= kObjectHeader) {
        const std::uint8_t* object = body.data() + at;
        const std::uint64_t size = platform::readLe(object + 16, 8);
        // A size of at least 24 makes the walk advance, and the upper bound keeps at within the
        // body, so the subtraction in the loop condition cannot wrap.
        if (size < kObjectHeader || size > body.size() - at) return false;
        if (isGuid(object, kAsfFilePropertiesGuid)) {
            // A short file properties object fails the whole read, whereas a short stream
            // properties object is merely passed over.
            if (size < kFilePropertiesMinSize) return false;
            out.filePropertiesOffset = kHeaderObjectSize + static_cast<std::int64_t>(at);
            out.packetCount = platform::readLe(object + 56, 8);
            out.prerollMs = platform::readLe(object + 80, 8);
            out.broadcast = (object[88] & 1) != 0;
            out.minPacketSize = static_cast<std::uint32_t>(platform::readLe(object + 92, 4));
            out.maxPacketSize = static_cast<std::uint32_t>(platform::readLe(object + 96, 4));
            ++fileProperties;
        } else if (isGuid(object, kAsfStreamPropertiesGuid) && size >= kStreamPropertiesMinSize) {
            // The low seven bits are the stream number: 0x81 gives 1. The set and the mask are
            // filled together and must agree, since packets are checked against a mask.
            out.streamNumbers.insert(object[72] & 0x7F);
            out.streamMask.add(object[72] & 0x7F);
        }
        at += static_cast<std::size_t>(size);
    }
    // The objects must fill the body exactly, so 1 to 23 stray bytes at the end fail, as do a
    // missing or second file properties object and a header without streams.
    if (at != body.size() || fileProperties != 1 || out.streamNumbers.empty()) return false;

    out.dataOffset = header;
    std::uint8_t data[kAsfDataHeaderSize];
    if (!readWhole(reader, header, data, kAsfDataHeaderSize) || !isGuid(data, kAsfDataGuid)) return false;
    out.dataSize = platform::readLe(data + 16, 8);
    out.dataPacketCount = platform::readLe(data + 40, 8);
    return true;
}

// Checks only the two GUIDs and the header size, not the objects between them, so it can give an
// offset where readAsfGeometry fails. The offset may equal fileSize when no packet follows.
std::int64_t asfFirstPacketOffset(const qx::PositionalReader& reader, std::int64_t fileSize) {
    std::uint8_t head[kHeaderObjectSize];
    if (!readWhole(reader, 0, head, kHeaderObjectSize) || !isGuid(head, kAsfHeaderGuid)) return -1;
    const std::uint64_t headerSize = platform::readLe(head + 16, 8);
    if (headerSize < static_cast<std::uint64_t>(kHeaderObjectSize) || headerSize > static_cast<std::uint64_t>(kMaxHeaderSize))
        return -1;
    const auto header = static_cast<std::int64_t>(headerSize);
    if (fileSize < header + kAsfDataHeaderSize) return -1;
    std::uint8_t data[kAsfDataGuid.size()];
    if (!readWhole(reader, header, data, static_cast<std::int64_t>(sizeof data)) || !isGuid(data, kAsfDataGuid))
        return -1;
    return header + kAsfDataHeaderSize;
}

const AsfGeometry* cachedAsfGeometry(AsfHeaderCache& cache, const qx::PositionalReader& reader, std::int64_t fileSize,
                                     const SharedPatchList& patches) {
    if (!cache.read || cache.patches != patches || cache.fileSize != fileSize) {
        // A failed read is remembered too: later calls with the same key return null without
        // reading again. The pointer returned refers into the cache, and the next read overwrites
        // what it points to.
        cache.usable = readAsfGeometry(reader, fileSize, cache.geometry);
        cache.patches = patches;
        cache.fileSize = fileSize;
        cache.read = true;
    }
    return cache.usable ? &cache.geometry : nullptr;
}

const AsfGeometry* cachedAsfGeometry(AsfHeaderStampCache& cache, const qx::PositionalReader& reader,
                                     std::int64_t fileSize, const void* source, std::int64_t generation) {
    // A null source cannot identify a file, so it forces a fresh read on each call. Otherwise
    // source, generation and file size must all match.
    if (!cache.read || !source || cache.source != source || cache.generation != generation ||
        cache.fileSize != fileSize) {
        cache.usable = readAsfGeometry(reader, fileSize, cache.geometry);
        cache.source = source;
        cache.generation = generation;
        cache.fileSize = fileSize;
        cache.read = true;
    }
    return cache.usable ? &cache.geometry : nullptr;
}

bool asfPacketWindow(const AsfGeometry& g, std::int64_t fileSize, std::int64_t start, std::int64_t span,
                     AsfPacketWindow& out) {
    const std::uint64_t p = g.minPacketSize;
    // The grid arithmetic below works only with one fixed packet size, so differing minimum and
    // maximum sizes are refused.
    if (p < 64 || p > kAsfMaxPacketSize || g.maxPacketSize != g.minPacketSize || g.packetCount == 0 || g.dataOffset < 0)
        return false;
    // Dividing first shows that the product and sum on the next line fit in 64 bits.
    if (g.packetCount > (std::numeric_limits<std::uint64_t>::max() - kAsfDataHeaderSize) / p) return false;
    if (g.packetCount * p + kAsfDataHeaderSize != g.dataSize) return false;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t dataStart = g.dataOffset + kAsfDataHeaderSize;
    const std::int64_t dataEnd =
        g.dataSize > static_cast<std::uint64_t>(kMax - g.dataOffset)
            ? fileSize
            : std::min<std::int64_t>(fileSize, g.dataOffset + static_cast<std::int64_t>(g.dataSize));
    const std::int64_t from = std::max(start, dataStart);
    const auto packet = static_cast<std::int64_t>(p);
    out.packetSize = static_cast<std::uint32_t>(p);
    out.dataEnd = dataEnd;
    // Rounds down to a packet boundary: with dataStart 5050, packets of 1000 and start 7300, first
    // is 5050 + 2000 = 7050.
    out.first = dataStart + (from - dataStart) / packet * packet;
    // end is not rounded: start 7300 and span 500 give 7800. A true result does not promise a
    // packet, because a start beyond dataEnd puts end at dataEnd.
    out.end = std::min(dataEnd, span <= 0 ? from : (span > kMax - from ? kMax : from + span));
    return true;
}

namespace {

// Reads the field of length-type `type` at p[at] when it ends by `limit`,
// moving at past it (called for every field of every packet, so kept inline).
[[gnu::always_inline]] inline bool takeField(const std::uint8_t* p, std::size_t& at, std::size_t limit, int type,
                                             std::uint32_t& value) {
    // type is a two-bit code, so the default case is 3, a dword. On failure at stays where it was,
    // and type 0 takes no bytes and yields 0.
    switch (type) {
    case 0: value = 0; return true;
    case 1:
        if (at + 1 > limit) return false;
        value = p[at];
        at += 1;
        return true;
    case 2:
        if (at + 2 > limit) return false;
        value = platform::readLe16(p + at);
        at += 2;
        return true;
    default:
        if (at + 4 > limit) return false;
        value = platform::readLe32(p + at);
        at += 4;
        return true;
    }
}

}  // namespace

AsfPacketParse parseAsfPacketHeader(const std::uint8_t* p, std::size_t length, const AsfStreamMask& streams,
                                    std::vector<AsfPayloadInfo>* payloads) {
    // ok stays false on each early return, but the counts, flags and listed payloads reached by
    // then remain set.
    AsfPacketParse r;
    if (!p || length < 12 || length > kAsfMaxPacketSize) return r;
    if (payloads) payloads->clear();
    std::size_t at = 0;
    if (p[0] & 0x80) {
        // Error correction present: only the two-byte form with zero data is accepted.
        if ((p[0] & 0x8F) != 0x82 || p[1] != 0 || p[2] != 0) return r;
        at = 3;
    }
    if (at + 2 > length) return r;
    const std::uint8_t lengthFlags = p[at], propertyFlags = p[at + 1];
    at += 2;
    std::uint32_t packetLength = 0, sequence = 0, padding = 0;
    // Three two-bit codes share this byte above the multiple-payloads bit: 0x11 means multiple
    // payloads, no packet length, no sequence and a word of padding length. The fields must be
    // taken in the order below, as each one's position depends on those before it.
    const int packetLengthType = (lengthFlags >> 5) & 3;
    if (!takeField(p, at, length, packetLengthType, packetLength) ||
        !takeField(p, at, length, (lengthFlags >> 1) & 3, sequence) ||
        !takeField(p, at, length, (lengthFlags >> 3) & 3, padding))
        return r;
    // An absent length means the packet fills the given size; a stated one must equal it.
    if (packetLengthType == 0) packetLength = static_cast<std::uint32_t>(length);
    if (packetLength != length || padding >= length) return r;
    if (at + 6 > length) return r;  // send time and duration
    at += 6;
    // Payloads must end here: length 3200 with padding 200 gives 3000.
    const std::size_t payloadEnd = length - padding;
    if (at > payloadEnd) return r;

    const bool multiple = (lengthFlags & 1) != 0;
    int payloadLengthType = 0;
    if (multiple) {
        // The top two bits are the payload length type and the low six the count: 0x82 means word
        // lengths and two payloads. Below 0x40 the type is 0, which leaves nothing to divide the
        // payloads by.
        if (at + 1 > payloadEnd || p[at] < 0x40) return r;
        r.payloadFlagsPos = static_cast<std::int32_t>(at);
        r.declaredCount = p[at] & 0x3F;
        payloadLengthType = p[at] >> 6;
        ++at;
    } else {
        r.declaredCount = 1;
    }
    // For example, 0x5D gives a byte for the replicated length, a dword for the offset and a byte
    // for the object number.
    const int replicatedType = propertyFlags & 3, offsetType = (propertyFlags >> 2) & 3,
              objectType = (propertyFlags >> 4) & 3;
    const auto offsetWidth = static_cast<std::uint32_t>(fieldWidth(offsetType));
    // The bytes up to payloadEnd drive the walk, not declaredCount. Both counts are returned and
    // may differ even when ok is true.
    while (at < payloadEnd && r.parsedCount < kMaxPayloadsPerPacket) {
        AsfPayloadInfo info;
        info.streamNumber = p[at] & 0x7F;
        if (!streams.has(info.streamNumber)) return r;
        ++at;
        std::uint32_t replicated = 0;
        if (!takeField(p, at, payloadEnd, objectType, info.mediaObjectNumber)) return r;
        info.offsetFieldPos = static_cast<std::uint32_t>(at);
        info.offsetFieldWidth = offsetWidth;
        if (!takeField(p, at, payloadEnd, offsetType, info.offsetIntoObject) ||
            !takeField(p, at, payloadEnd, replicatedType, replicated))
            return r;
        // A replicated length of 1 marks ASF's compressed payload form, which is reported through
        // the flag but not parsed, so ok stays false.
        if (replicated == 1) {
            r.compressedPayload = true;
            return r;
        }
        // The first eight replicated bytes hold the object size and presentation time; further
        // ones are skipped unread.
        if (replicated < 8 || replicated > payloadEnd - at) return r;
        info.objectSizePos = static_cast<std::uint32_t>(at);
        info.objectSize = static_cast<std::uint32_t>(platform::readLe(p + at, 4));
        info.presentationTimeMs = static_cast<std::uint32_t>(platform::readLe(p + at + 4, 4));
        at += replicated;
        if (multiple) {
            if (!takeField(p, at, payloadEnd, payloadLengthType, info.payloadLength)) return r;
        } else {
            info.payloadLength = static_cast<std::uint32_t>(payloadEnd - at);
        }
        if (info.payloadLength == 0 || info.payloadLength > payloadEnd - at) return r;
        // Applied only when no list is wanted. With object size 1000, offset 900 and length 200
        // the payload ends at 1100 and is refused, but a caller that passes a list receives it and
        // must compare the fields itself.
        if (!payloads && static_cast<std::uint64_t>(info.objectSize) <
                             static_cast<std::uint64_t>(info.payloadLength) + info.offsetIntoObject)
            return r;
        info.payloadDataPos = static_cast<std::uint32_t>(at);
        at += info.payloadLength;
        ++r.parsedCount;
        if (payloads) payloads->push_back(info);
        if (!multiple) break;
    }
    // Bytes left over after 63 payloads fail here, as does a single-payload packet without data. A
    // multiple-payload packet with no payload bytes passes with parsedCount 0.
    if (at != payloadEnd || (!multiple && r.parsedCount != 1)) return r;
    if (!allZero(p + payloadEnd, length - payloadEnd)) return r;
    r.ok = true;
    return r;
}

}  // namespace qxresil

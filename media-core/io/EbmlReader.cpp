/*
 * Decodes EBML element headers and, on top of them, Matroska track entries. parseHeader is the
 * shared core: it reads an id, then a size through readEbmlVint, and reports where the payload
 * starts. readEbmlHeaderAt applies it to bytes read at a file offset, while parseEbmlChildren and
 * forEachChild step through a buffer from one element to the next. Both loops test an element's
 * size against the bytes left before using it, which is what allows readUnsigned and readFloat to
 * go without a bound of their own.
 */
#include "io/EbmlReader.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

namespace {

// An element header is at most a 4-byte ID and an 8-byte size field.
constexpr std::int64_t kHeaderRead = 16;
// Track entries: IDs of the elements read, and the largest string kept.
constexpr std::uint32_t kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackType = 0x83, kCodecId = 0x86,
                        kVideo = 0xE0, kAudio = 0xE1, kPixelWidth = 0xB0, kPixelHeight = 0xBA,
                        kSamplingFrequency = 0xB5, kChannels = 0x9F, kDefaultDuration = 0x23E383;
constexpr std::size_t kMaxCodecIdBytes = 256;

// Length of a variable-size integer from its first byte (1 .. maxLength), 0 when invalid.
int vintLength(std::uint8_t first, int maxLength) {
    // The position of the first set bit gives the length: 0x1A is 00011010 in binary, so its
    // length is 4. A first byte of 0x08 is invalid for an id, whose limit is 4, but means 5 for a
    // size.
    for (int n = 1; n <= maxLength; ++n)
        if (first & (0x80 >> (n - 1))) return n;
    return 0;
}

// One parsed header. The payload offset counts from the start of the buffer given to parseHeader,
// not from the header, and size has no meaning when unknown is set.
struct Element {
    std::uint32_t id = 0;
    std::size_t payload = 0;  // offset of the payload in the buffer
    std::uint64_t size = 0;
    bool unknown = false;
};

// Parses one header at data[at]; false when it does not fit or is invalid.
bool parseHeader(const std::uint8_t* data, std::size_t length, std::size_t at, Element& e) {
    if (at >= length) return false;
    const int idLength = vintLength(data[at], 4);
    // Equality fails too, because at least one size byte must follow the id.
    if (idLength == 0 || at + static_cast<std::size_t>(idLength) >= length) return false;
    e.id = 0;
    // The marker bit stays in the id, so the bytes 23 E3 83 give 0x23E383 and compare directly
    // with the constants above.
    for (int i = 0; i < idLength; ++i) e.id = (e.id << 8) | data[at + static_cast<std::size_t>(i)];
    const std::size_t sizeAt = at + static_cast<std::size_t>(idLength);
    std::uint64_t value = 0;
    bool unknown = false;
    const int sizeLength = readEbmlVint(data + sizeAt, length - sizeAt, value, unknown);
    if (sizeLength == 0) return false;
    e.unknown = unknown;
    e.size = value;
    // Only the header is known to fit here; the payload may run past length, so a caller that
    // reads it must check the size first.
    e.payload = sizeAt + static_cast<std::size_t>(sizeLength);
    return true;
}

// Big-endian: the bytes 07 80 give 1920. An empty field gives 0, and of a field longer than eight
// bytes only the first eight count.
std::uint64_t readUnsigned(const std::uint8_t* p, std::uint64_t size) {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < size && i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Building the bits as an integer first makes the result independent of the host's byte order: 47
// 3B 80 00 gives 48000. Sizes other than 4 and 8 give 0.
double readFloat(const std::uint8_t* p, std::uint64_t size) {
    if (size == 4) {
        const std::uint32_t bits = static_cast<std::uint32_t>(readUnsigned(p, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (size == 8) {
        const std::uint64_t bits = readUnsigned(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    return 0;
}

// Walks the children of [begin, end) and calls fn(element); false when one cannot be parsed.
template <typename Fn>
bool forEachChild(const std::uint8_t* data, std::size_t begin, std::size_t end, Fn fn) {
    std::size_t at = begin;
    while (at < end) {
        Element e;
        // A parsed header ends at or before end, so the subtraction cannot wrap, and comparing
        // with the remainder avoids overflow in payload plus size. An unknown size is refused
        // because there is no telling where the next child starts.
        if (!parseHeader(data, end, at, e) || e.unknown || e.size > end - e.payload) return false;
        fn(e);
        at = e.payload + static_cast<std::size_t>(e.size);
    }
    return true;
}

}  // namespace

int readEbmlVint(const std::uint8_t* data, std::size_t available, std::uint64_t& value, bool& unknownSize) {
    if (!data || available == 0) return 0;
    const int n = vintLength(data[0], 8);
    if (n == 0 || static_cast<std::size_t>(n) > available) return 0;
    // The mask drops the length marker: 41 00 has length 2 and gives 256. allOnes grows alongside
    // to the largest value of that length, 0x3FFF for two bytes, which is reserved for an unknown
    // size.
    std::uint64_t v = data[0] & (0xFFu >> n);
    std::uint64_t allOnes = 0xFFu >> n;
    for (int i = 1; i < n; ++i) {
        v = (v << 8) | data[i];
        allOnes = (allOnes << 8) | 0xFF;
    }
    value = v;
    unknownSize = v == allOnes;
    return n;
}

bool readEbmlHeaderAt(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t minimumBytes,
                      EbmlHeader& header) {
    if (!reader || offset < 0) return false;
    std::uint8_t buffer[kHeaderRead] = {};
    const std::int64_t got = reader(offset, buffer, kHeaderRead);
    // A short read near the end of the file is accepted as long as the caller's minimum arrived;
    // parseHeader then fails if the header itself is cut off.
    if (got < 1 || got < minimumBytes) return false;
    Element e;
    if (!parseHeader(buffer, static_cast<std::size_t>(got), 0, e)) return false;
    header.id = e.id;
    header.payloadOffset = offset + static_cast<std::int64_t>(e.payload);
    header.payloadSize = e.unknown ? -1 : static_cast<std::int64_t>(e.size & 0x7FFFFFFFFFFFFFFFULL);
    header.unknownSize = e.unknown;
    return true;
}

void parseEbmlChildren(std::vector<MkvTrackRecord>& tracks, const std::uint8_t* payload, std::size_t length) {
    if (!payload) return;
    std::size_t at = 0;
    while (at < length) {
        Element entry;
        if (!parseHeader(payload, length, at, entry) || entry.unknown || entry.size > length - entry.payload) return;
        const std::size_t end = entry.payload + static_cast<std::size_t>(entry.size);
        if (entry.id == kTrackEntry) {
            MkvTrackRecord record;
            record.entryOffset = at;
            record.entryEnd = end;
            forEachChild(payload, entry.payload, end, [&](const Element& e) {
                const std::uint8_t* p = payload + e.payload;
                switch (e.id) {
                case kTrackNumber: record.number = readUnsigned(p, e.size); break;
                case kTrackType: record.type = readUnsigned(p, e.size); break;
                case kDefaultDuration: record.defaultDuration = readUnsigned(p, e.size); break;
                case kCodecId: {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.size, kMaxCodecIdBytes));
                    // Matroska strings may be padded with zero bytes, so the text stops at the
                    // first one, or after n bytes when there is none.
                    record.codecId.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
                    break;
                }
                case kVideo:
                    forEachChild(payload, e.payload, e.payload + static_cast<std::size_t>(e.size), [&](const Element& v) {
                        if (v.id == kPixelWidth) record.pixelWidth = readUnsigned(payload + v.payload, v.size);
                        if (v.id == kPixelHeight) record.pixelHeight = readUnsigned(payload + v.payload, v.size);
                    });
                    break;
                case kAudio:
                    forEachChild(payload, e.payload, e.payload + static_cast<std::size_t>(e.size), [&](const Element& a) {
                        if (a.id == kSamplingFrequency) record.samplingFrequency = readFloat(payload + a.payload, a.size);
                        if (a.id == kChannels) record.channels = readUnsigned(payload + a.payload, a.size);
                    });
                    break;
                default: break;
                }
            });
            // A malformed child ends its entry, which keeps the fields read before it.
            tracks.push_back(std::move(record));
        }
        // The step relies on the entry's own size, so an entry with a malformed child does not
        // keep later entries from being read.
        at = end;
    }
}

}  // namespace qxresil

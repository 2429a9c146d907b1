// ASF data packets as the container repairs and the demuxer's per-packet
// checks read them: the file's packet geometry (the File Properties Object,
// the stream numbers and the Data Object), the parser of one data packet and
// its payload chain, and the records the object-fragment repair keeps of a
// media object's fragments across calls (owned by the demuxer, which keeps
// them for the open file: qxresil::AsfRepairState).
//
// All multi-byte ASF fields are little-endian. Packet i of the Data Object lies
// at data offset + 50 + i × packet length.
//
// Pure functions over a positional reader or a byte range; any thread. The
// state records belong to the demux owner's thread.
#pragma once

#include "io/Patch.hpp"
#include "io/PositionalReader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace qxresil {

// 75B22630-668E-11CF-A6D9-00AA0062CE6C as stored.
inline constexpr std::array<std::uint8_t, 16> kAsfHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// 75B22636-668E-11CF-A6D9-00AA0062CE6C as stored.
inline constexpr std::array<std::uint8_t, 16> kAsfDataGuid = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// 8CABDCA1-A947-11CF-8EE4-00C00C205365 as stored.
inline constexpr std::array<std::uint8_t, 16> kAsfFilePropertiesGuid = {
    0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// B7DC0791-A9B7-11CF-8EE6-00C00C205365 as stored.
inline constexpr std::array<std::uint8_t, 16> kAsfStreamPropertiesGuid = {
    0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// The Data Object's own header before its first packet.
inline constexpr std::int64_t kAsfDataHeaderSize = 50;
// The packet lengths the repairs believe in.
inline constexpr std::uint32_t kAsfMaxPacketSize = 65536;

// A set of stream numbers (0 to 127, the seven bits a payload carries) as
// two words: the per-packet parse asks it once for every payload.
struct AsfStreamMask {
    std::uint64_t bits[2] = {0, 0};

    void add(int number) {
        if (number >= 0 && number < 128) bits[number >> 6] |= std::uint64_t{1} << (number & 63);
    }
    bool has(int number) const {
        return number >= 0 && number < 128 && ((bits[number >> 6] >> (number & 63)) & 1) != 0;
    }
    bool empty() const { return (bits[0] | bits[1]) == 0; }
    bool operator==(const AsfStreamMask&) const = default;
    static AsfStreamMask of(const std::set<int>& numbers) {
        AsfStreamMask mask;
        for (const int n : numbers) mask.add(n);
        return mask;
    }
};

// What the header says of the data packets.
struct AsfGeometry {
    std::int64_t filePropertiesOffset = -1;  // absolute; -1 until found
    std::uint64_t packetCount = 0;           // Data Packets Count of File Properties
    std::uint32_t minPacketSize = 0;
    std::uint32_t maxPacketSize = 0;
    std::int64_t dataOffset = -1;  // the Data Object (= Header Object size); -1 until found
    std::uint64_t dataSize = 0;    // Object Size of the Data Object
    std::uint64_t dataPacketCount = 0;  // Total Data Packets of the Data Object
    std::set<int> streamNumbers;        // of every Stream Properties Object
    AsfStreamMask streamMask;           // the same numbers, for the per-packet parse
    bool broadcast = false;             // bit 0 of the File Properties Flags
    std::uint64_t prerollMs = 0;
};

// Reads the Header Object (at most 16 MiB) and the Data Object's header;
// false when the header is not a well-formed ASF header with exactly one File
// Properties Object and at least one stream.
bool readAsfGeometry(const qx::PositionalReader& reader, std::int64_t fileSize, AsfGeometry& out);

// Where the first data packet lies (the Header Object's size plus the Data
// Object's own 50 bytes): -1 unless the file starts with a Header Object of a
// plausible size (30 bytes to 16 MiB) followed by a Data Object's GUID. Two
// small reads; the rest of the header is not judged.
std::int64_t asfFirstPacketOffset(const qx::PositionalReader& reader, std::int64_t fileSize);

// The header as the per-packet checks last read it: the Header Object is read
// again only when the patches laid over the reads or the file size changed,
// not for every packet. The patch list is held, so a later list never takes
// its address.
struct AsfHeaderCache {
    bool read = false;
    bool usable = false;  // readAsfGeometry's answer
    AsfGeometry geometry;
    SharedPatchList patches;
    std::int64_t fileSize = -1;
};

// The geometry of the bytes `reader` shows (the file with `patches` laid
// over), from the cache when it was read under the same patches and size;
// null when the header does not qualify.
const AsfGeometry* cachedAsfGeometry(AsfHeaderCache& cache, const qx::PositionalReader& reader, std::int64_t fileSize,
                                     const SharedPatchList& patches);

// The same for a caller that knows the bytes it reads only by the source
// showing them and that source's overlay generation (every install counts
// one): the header is read again when either, or the file size, changed.
struct AsfHeaderStampCache {
    bool read = false;
    bool usable = false;
    AsfGeometry geometry;
    const void* source = nullptr;
    std::int64_t generation = -1;
    std::int64_t fileSize = -1;
};
const AsfGeometry* cachedAsfGeometry(AsfHeaderStampCache& cache, const qx::PositionalReader& reader,
                                     std::int64_t fileSize, const void* source, std::int64_t generation);

// The packets a scan from `start` over `span` bytes examines: the geometry
// must give one packet length P (minimum = maximum, 64 to 65,536), a non-zero
// packet count and a Data Object of exactly count × P + 50 bytes. The window
// starts at the packet boundary at or before max(start, first packet) and ends
// at min(data end, file size, unrounded start + span); packets are examined
// while they lie whole inside it. False when the geometry does not qualify.
struct AsfPacketWindow {
    std::int64_t first = 0;  // position of the first packet examined
    std::int64_t end = 0;    // the window's end
    std::int64_t dataEnd = 0;  // min(file size, data offset + data size)
    std::uint32_t packetSize = 0;
};
bool asfPacketWindow(const AsfGeometry& geometry, std::int64_t fileSize, std::int64_t start, std::int64_t span,
                     AsfPacketWindow& out);

// One payload of a data packet (positions are within the packet).
struct AsfPayloadInfo {
    int streamNumber = 0;
    std::uint32_t mediaObjectNumber = 0;
    std::uint32_t offsetIntoObject = 0;
    std::uint32_t offsetFieldWidth = 0;  // 0, 1, 2 or 4 bytes
    std::uint32_t offsetFieldPos = 0;
    std::uint32_t objectSize = 0;  // first 4 bytes of the replicated data
    std::uint32_t objectSizePos = 0;
    std::uint32_t presentationTimeMs = 0;  // next 4 bytes of the replicated data
    std::uint32_t payloadLength = 0;
    std::uint32_t payloadDataPos = 0;
};

struct AsfPacketParse {
    bool ok = false;
    std::int32_t payloadFlagsPos = -1;  // -1 for a single-payload packet
    int declaredCount = 0;              // low 6 bits of the payload flags; 1 for a single payload
    int parsedCount = 0;
    bool compressedPayload = false;  // the parse stopped at a compressed payload
};

// Parses the data packet held in packet[0, length) (its full length) against
// the known stream numbers, listing its payloads into `payloads` when given.
// Succeeds only when every stream number is known, the explicit payload
// lengths chain exactly to the packet's end less its padding (at most 63
// payloads, whatever the declared count) and every padding byte is zero.
AsfPacketParse parseAsfPacketHeader(const std::uint8_t* packet, std::size_t length, const AsfStreamMask& streams,
                                    std::vector<AsfPayloadInfo>* payloads = nullptr);
inline AsfPacketParse parseAsfPacketHeader(const std::uint8_t* packet, std::size_t length,
                                           const std::set<int>& streams,
                                           std::vector<AsfPayloadInfo>* payloads = nullptr) {
    return parseAsfPacketHeader(packet, length, AsfStreamMask::of(streams), payloads);
}

// What the object-fragment repair keeps of one payload.
struct AsfFragment {
    std::int64_t packetPos = 0;  // absolute
    std::uint32_t objectSizePos = 0;
    std::uint32_t offsetFieldPos = 0;
    std::uint32_t offsetFieldWidth = 0;
    std::uint32_t offsetIntoObject = 0;
    std::uint32_t payloadLength = 0;
    std::uint32_t objectSizeCopy = 0;
    std::uint32_t presentationTimeMs = 0;
};

// The media objects being collected, one pending object per stream; the counts
// only grow until the tracker is reset.
struct AsfObjectTracker {
    static constexpr std::size_t kMaxFragments = 256;
    struct Pending {
        std::uint32_t objectNumber = 0;
        std::vector<AsfFragment> fragments;  // at most kMaxFragments
    };
    std::map<int, Pending> streams;
    std::int64_t verified = 0;
    std::int64_t undecided = 0;
};

// The object-fragment verdicts as they accumulate packet by packet (the
// planner and the delivery watch build them the same way): the patches found,
// their counts by kind and the earliest presentation time of a repaired
// object (milliseconds, preroll included; -1 none).
struct AsfObjectVerdicts {
    PatchList patches;
    int sizeRepairs = 0;
    int offsetRepairs = 0;
    std::int64_t earliestMs = -1;
};

// The read-time checks over the bytes the read path hands to the
// demultiplexer, as they arrive (repair/AsfPacketWatch.hpp): each whole data
// packet of a delivery is parsed once, a packet split across two deliveries
// gathered in `partial`, and the parse feeds both the payload-count verdict
// and the media-object tracker, so a clean file is never read a second time
// for them. Only packets of one run of contiguous deliveries are judged; a
// delivery ahead of the run (a seek, a new overlay) starts a new run.
struct AsfPacketWatch {
    // The packet grid (packetSize 0: not armed): the first packet, the end of
    // the Data Object within the file, the stream numbers and the preroll.
    std::int64_t first = 0;
    std::int64_t dataEnd = 0;
    std::uint32_t packetSize = 0;
    AsfStreamMask streams;
    std::uint64_t prerollMs = 0;
    // Armed by the open's first delivery (the header arrives with it) and not
    // yet taken over by the open-time checks: a new source or overlay meanwhile
    // (another attempt of the open) starts the media objects afresh.
    bool opening = false;
    // The bytes the run follows: the local source and its overlay generation.
    const void* source = nullptr;
    std::int64_t generation = -1;
    // The run: packets [runStart, next) were taken whole; the packet at next
    // is gathered as far as delivered (partialLength bytes).
    std::int64_t runStart = -1;
    std::int64_t next = -1;
    std::vector<std::uint8_t> partial;
    std::uint32_t partialLength = 0;
    std::vector<AsfPayloadInfo> payloads;  // the parse's list, kept for its capacity
    // Payload counts: the packets of [runStart, soundTo) agree with their
    // chains; the packet at mismatch (-1 none), where soundTo stopped, does not.
    std::int64_t soundTo = -1;
    std::int64_t mismatch = -1;
    // Media objects: what the tracker found since the read-time check last
    // took the verdicts, and the first packet fed since then (-1 none).
    AsfObjectVerdicts objects;
    std::int64_t objectsFrom = -1;

    // Forgets the run (the grid stays).
    void restart() {
        runStart = next = soundTo = mismatch = -1;
        partialLength = 0;
    }
};

// The ASF repairs' state for one open file, kept by the demuxer.
struct AsfRepairState {
    // How far the payload counts and the object fragments were judged; both only grow.
    std::int64_t payloadCheckedTo = -1;
    std::int64_t objectCheckedTo = -1;
    int payloadCountCalls = 0;
    int objectRepairs = 0;
    AsfObjectTracker tracker;
    AsfHeaderCache header;
    // The object check's own: it reads through the demuxer's planner readers.
    AsfHeaderStampCache objectHeader;
    AsfPacketWatch watch;
};

}  // namespace qxresil

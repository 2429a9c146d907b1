/*
 * Locates the parts of a RIFF AVI file and measures how well its indexes agree with the chunk
 * headers they point at. walkAviRiff has to run first: the AviLayout it fills tells the idx1
 * sampler and the stream-list walk where to read, while the standard-index sampler takes its
 * chunk's position and length from the caller. Both samplers read one block of entries, pick some
 * spread evenly over it and probe the 8-byte header behind each. They only count, and leave the
 * verdict to the caller. No state is kept between calls.
 */
#include "repair/AviRiff.hpp"

#include "io/ReadUpTo.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qxresil {

namespace {

bool hexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool same(const std::uint8_t* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

enum class HeaderTest { Hit, IdOnly, LengthOnly, Miss };

// The 8-byte chunk header at pos against the id and length an index gives.
HeaderTest testChunkHeader(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t pos,
                           const std::uint8_t* id, std::uint32_t length) {
    // Comparing with fileSize - 8 avoids adding to an untrusted pos; a file shorter than 8 bytes
    // makes the limit negative, so every position misses.
    if (pos < 0 || pos > fileSize - 8) return HeaderTest::Miss;
    std::uint8_t h[8];
    if (readUpTo(reader, pos, h, sizeof h) != sizeof h) return HeaderTest::Miss;
    const bool idSame = std::memcmp(h, id, 4) == 0;
    const bool lengthSame = readLe32(h + 4) == length;
    if (idSame && lengthSame) return HeaderTest::Hit;
    if (idSame) return HeaderTest::IdOnly;
    if (lengthSame) return HeaderTest::LengthOnly;
    return HeaderTest::Miss;
}

// Sample k of n spread evenly over e entries.
std::int64_t sampleIndex(int k, int n, std::int64_t e) {
    // With 32 samples over 4,096 entries, k = 0, 1 and 31 give 0, 132 and 4,095, so both ends are
    // tested. A single sample takes entry 0, since the divisor is kept at 1 or more. With fewer
    // entries than samples some entries repeat.
    return static_cast<std::int64_t>(k) * (e - 1) / std::max(1, n - 1);
}

}  // namespace

bool isAviMediaChunkId(const std::uint8_t* id) {
    if (!hexDigit(id[0]) || !hexDigit(id[1])) return false;
    // The suffix must be lower case, while the digits may be in either case.
    for (const char* suffix : {"dc", "db", "wb", "tx", "pc"})
        if (id[2] == suffix[0] && id[3] == suffix[1]) return true;
    return false;
}

bool isAviFillerChunk(const std::uint8_t* id) {
    return same(id, "JUNK") || same(id, "LIST") || (id[0] == 'i' && id[1] == 'x' && hexDigit(id[2]) && hexDigit(id[3]));
}

bool aviWholeChainScanAffordable(std::int64_t fileSize, bool remoteVolume) {
    return fileSize >= 0 && fileSize <= (remoteVolume ? kAviWholeChainRemoteLimit : kAviWholeChainLocalLimit);
}

bool walkAviRiff(const qx::PositionalReader& reader, std::int64_t fileSize, AviLayout& layout, const AbortTest& abort) {
    layout = {};
    std::uint8_t b[12];
    if (!reader || readUpTo(reader, 0, b, sizeof b) != sizeof b) return false;
    if (!same(b, "RIFF") || !same(b + 8, "AVI ")) return false;
    std::int64_t pos = 12;
    for (int chunks = 0; chunks < kAviMaxTopLevelChunks && pos <= fileSize - 8; ++chunks) {
        if (abort && abort()) return false;
        const std::size_t got = readUpTo(reader, pos, b, sizeof b);
        // Eight to eleven bytes at the end of the file still hold a chunk header, but no list
        // type, hence the separate check for 12 below.
        if (got < 8) break;
        const std::uint32_t length = readLe32(b + 4);
        if (same(b, "LIST") && got >= 12) {
            if (same(b + 8, "movi")) {
                // A later "movi" replaces an earlier one, so the last list met before idx1 is the
                // one kept.
                layout.moviPos = pos;
            } else if (same(b + 8, "hdrl")) {
                layout.hdrlPos = pos;
                layout.hdrlLength = length;
            }
        } else if (same(b, "idx1")) {
            layout.idx1Pos = pos;
            layout.idx1Length = length;
            break;
        }
        const std::int64_t unpadded = pos + 8 + std::int64_t{length};
        // Some writers leave out the pad byte after an odd "movi": the index
        // then starts one byte early.
        std::uint8_t id[4];
        // A "movi" at 1000 with length 501 ends at 1509. If "idx1" stands right there the walk
        // goes on at 1509, otherwise at 1510.
        const bool padMissing = (length & 1) && pos == layout.moviPos &&
                                readUpTo(reader, unpadded, id, sizeof id) == sizeof id && same(id, "idx1");
        pos = unpadded + (padMissing ? 0 : (length & 1));
        // A chunk running past the end stops the walk without failing it: a "movi" cut short by
        // truncation has already been recorded.
        if (pos > fileSize) break;
    }
    return layout.moviPos >= 0;
}

int sampleAviIdx1(const qx::PositionalReader& reader, std::int64_t fileSize, const AviLayout& layout,
                  int& relativeHits, int& absoluteHits, int* idMatchLengthMismatch, int* lengthMatchIdMismatch,
                  int requested, bool earlyModeSelection) {
    relativeHits = absoluteHits = 0;
    if (idMatchLengthMismatch) *idMatchLengthMismatch = 0;
    if (lengthMatchIdMismatch) *lengthMatchIdMismatch = 0;
    if (!reader || layout.idx1Pos < 0 || layout.idx1Length < 16) return 0;
    const std::int64_t total = layout.idx1Length / 16;
    const int n = static_cast<int>(std::clamp<std::int64_t>(requested, 1, total));
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(std::min<std::int64_t>(layout.idx1Length, kAviIdx1SampleBytes)));
    const std::size_t got = readUpTo(reader, layout.idx1Pos + 8, entries.data(), entries.size());
    if (got < 16) return 0;
    // Samples are spread over the entries really read, not over the index's claimed length, so a
    // short read cannot lead past the filled part of the buffer.
    const std::int64_t e = static_cast<std::int64_t>(got / 16);

    enum class Mode { Undecided, Relative, Absolute };
    Mode mode = Mode::Undecided;
    const auto test = [&](const std::uint8_t* entry, bool relative) {
        // Relative offsets count from the list type "movi", 8 bytes after the list header: with
        // moviPos 1000, offset 4 means the chunk at 1012, the first in the list.
        const std::int64_t pos = (relative ? layout.moviPos + 8 : 0) + std::int64_t{readLe32(entry + 8)};
        const HeaderTest t = testChunkHeader(reader, fileSize, pos, entry, readLe32(entry + 12));
        if (t == HeaderTest::Hit) ++(relative ? relativeHits : absoluteHits);
        if (t == HeaderTest::IdOnly && idMatchLengthMismatch) ++*idMatchLengthMismatch;
        if (t == HeaderTest::LengthOnly && lengthMatchIdMismatch) ++*lengthMatchIdMismatch;
        return t == HeaderTest::Hit;
    };
    for (int k = 0; k < n; ++k) {
        const std::uint8_t* entry = entries.data() + sampleIndex(k, n, e) * 16;
        // While the mode is undecided a sample is tested both ways, so it can add to both hit
        // counts and twice to a mismatch count.
        const bool relativeHit = mode != Mode::Absolute && test(entry, true);
        const bool absoluteHit = mode != Mode::Relative && test(entry, false);
        // If the first sample hits both ways, relative wins. If it hits neither, the mode stays
        // undecided and the remaining samples are tested both ways too.
        if (earlyModeSelection && k == 0) mode = relativeHit ? Mode::Relative : absoluteHit ? Mode::Absolute : mode;
    }
    // A chosen mode that then misses most samples was chosen by chance: the
    // other mode gets its turn on the rest.
    const int chosenHits = mode == Mode::Relative ? relativeHits : absoluteHits;
    // Of 32 samples, 15 hits bring the second pass and 16 do not. It starts at sample 1 because
    // sample 0 was already tested in both modes.
    if (mode != Mode::Undecided && n > 1 && chosenHits * 2 < n)
        for (int k = 1; k < n; ++k) test(entries.data() + sampleIndex(k, n, e) * 16, mode == Mode::Absolute);
    return n;
}

int sampleAviStandardIndex(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t position,
                           std::uint32_t length, int& hits) {
    hits = 0;
    std::uint8_t h[24];
    // The order matters: the lengths are unsigned, so length - 24 would wrap if shorter chunks
    // were not refused first.
    if (!reader || position < 0 || length < 24 || length - 24 < 8) return 0;
    if (readUpTo(reader, position + 8, h, sizeof h) != sizeof h) return 0;
    const std::uint32_t inUse = readLe32(h + 4);
    // Only an index with two 32-bit words per entry and index type 1, a list of chunks, has the
    // 8-byte entries read below.
    if ((std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8)) != 2 || h[3] != 1 || inUse == 0) return 0;
    const std::uint64_t base = readLe64(h + 12);
    // The entry count is bounded by the room in the chunk as well as by the header's own figure,
    // which may be damaged.
    const std::int64_t count = std::min<std::int64_t>((length - 24) / 8, inUse);
    const int samples = static_cast<int>(std::min<std::int64_t>(count, kAviStandardIndexSamples));
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(std::min(count * 8, kAviStandardIndexSampleBytes)));
    const std::size_t got = readUpTo(reader, position + 32, entries.data(), entries.size());
    if (got < 8) return 0;
    const std::int64_t read = static_cast<std::int64_t>(got / 8);
    for (int k = 0; k < samples; ++k) {
        const std::uint8_t* entry = entries.data() + sampleIndex(k, samples, read) * 8;
        const std::uint64_t data = base + readLe32(entry);
        // The sum may wrap around 64 bits, hence data < base. Entries point at a chunk's data, so
        // at least 8 bytes must lie before it for the header. A skipped entry still counts as a
        // sample, just not as a hit.
        if (data < base || data <= 7 || data > static_cast<std::uint64_t>(fileSize)) continue;
        // The top bit of an entry's size flags a non-key frame and is no part of the length:
        // 0x80001000 is compared as 0x1000.
        if (testChunkHeader(reader, fileSize, static_cast<std::int64_t>(data) - 8, h + 8,
                            readLe32(entry + 4) & 0x7FFFFFFFu) == HeaderTest::Hit)
            ++hits;
    }
    return samples;
}

bool walkAviStreamLists(const qx::PositionalReader& reader, std::int64_t fileSize, const AviLayout& layout,
                        const AbortTest& abort, const AviStreamChunkVisit& visit, int* streams) {
    int stream = 0;
    if (streams) *streams = 0;
    // A missing "hdrl" is no failure: the result is true with zero streams, as false is kept for
    // an abort.
    if (!reader || layout.hdrlPos < 0) return true;
    const std::int64_t hdrlEnd = std::min(layout.hdrlPos + 8 + std::int64_t{layout.hdrlLength}, fileSize);
    std::int64_t pos = layout.hdrlPos + 12;
    for (int children = 0; children < kAviMaxListChildren && pos + 8 <= hdrlEnd; ++children) {
        if (abort && abort()) return false;
        std::uint8_t h[12];
        const std::size_t got = readUpTo(reader, pos, h, sizeof h);
        if (got < 8) break;
        const std::uint32_t length = readLe32(h + 4);
        if (got == 12 && same(h, "LIST") && same(h + 8, "strl") && stream < kAviMaxStreams) {
            // The end is clamped to the enclosing list, so a damaged strl length cannot carry the
            // inner walk beyond "hdrl".
            const std::int64_t strlEnd = std::min(pos + 8 + std::int64_t{length}, hdrlEnd);
            std::int64_t child = pos + 12;
            for (int inner = 0; inner < kAviMaxListChildren && child + 8 <= strlEnd; ++inner) {
                std::uint8_t c[8];
                if (readUpTo(reader, child, c, sizeof c) != sizeof c) break;
                const std::uint32_t childLength = readLe32(c + 4);
                // The length is handed over as stored and may reach past the strl, so a visitor
                // has to bound its own reads.
                if (visit) visit(stream, c, child, childLength);
                child += 8 + std::int64_t{childLength} + (childLength & 1);
            }
            ++stream;
        }
        pos += 8 + std::int64_t{length} + (length & 1);
    }
    if (streams) *streams = stream;
    return true;
}

}  // namespace qxresil

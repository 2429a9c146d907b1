/*
 * Rebuilds a damaged file start from the header fields that survived behind it. Each planner reads
 * the front of the file afresh, checks those fields against each other and the file size, and
 * returns either a plan with one patch at offset 0 or a default plan whose empty patch list means
 * "not mine". The entry point uses that empty list to move on to the next planner. For EBML, the
 * position of the Segment found decides how long the generated header must be. The only static
 * data is constant, so calls do not affect each other.
 */
#include "repair/ContainerSignature.hpp"

#include "io/AsfPackets.hpp"
#include "io/ReadUpTo.hpp"
#include "repair/AsfRepairs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qxresil {

namespace {

// Also limits the search: a Segment that starts too late for its candidate bytes to fit in this
// block is not found.
constexpr std::size_t kEbmlReadLimit = 4096;
// Enough for at least one candidate: the first position 16 plus 13 candidate bytes is 29.
constexpr std::size_t kEbmlMinRead = 32;
// Equals the shortest header buildEbmlHeader can make: 4 magic bytes, 1 size byte and the 11-byte
// DocType element.
constexpr std::size_t kFirstSegmentPos = 16;
// Segment ID, the longest size field and a one-byte child ID.
constexpr std::size_t kSegmentCandidateBytes = 13;

constexpr std::uint8_t kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr std::uint8_t kSegmentId[4] = {0x18, 0x53, 0x80, 0x67};
// Void and CRC-32 may come first in a Segment too. Their IDs are one byte long, so they are
// compared apart from the four-byte IDs below.
constexpr std::uint8_t kVoidId = 0xEC;
constexpr std::uint8_t kCrc32Id = 0xBF;
constexpr std::array<std::array<std::uint8_t, 4>, 4> kTopLevelIds = {{
    {0x11, 0x4D, 0x9B, 0x74},  // SeekHead
    {0x15, 0x49, 0xA9, 0x66},  // Info
    {0x16, 0x54, 0xAE, 0x6B},  // Tracks
    {0x1F, 0x43, 0xB6, 0x75},  // Cluster
}};

std::uint64_t le(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Compares exactly four bytes, so the text needs four characters, including the trailing space of
// "AVI ".
bool same(const std::uint8_t* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

RecoveryPlan planRiff(const qx::PositionalReader& reader, std::int64_t fileSize) {
    std::uint8_t b[24];
    if (readUpTo(reader, 0, b, sizeof b) != sizeof b) return {};
    if (same(b, "RIFF") || !same(b + 8, "AVI ") || !same(b + 12, "LIST") || !same(b + 20, "hdrl")) return {};
    const std::uint64_t list = le(b + 16, 4);
    // The list size counts from byte 20 and so includes the four bytes of "hdrl", hence the
    // minimum of 4. A size of 200 needs a file of at least 220 bytes. Passing this check also
    // proves the file has 24 bytes or more, so fileSize - 8 below cannot go negative.
    if (list < 4 || 20 + static_cast<std::int64_t>(list) > fileSize) return {};
    RecoveryPlan plan;
    Patch patch{0, {'R', 'I', 'F', 'F'}};
    const std::uint64_t riff = le(b + 4, 4);
    // A plausible length stays untouched and the patch is 4 bytes long. Otherwise it grows to 8
    // bytes with the file size less the 8-byte chunk header, so a 1000-byte file gets 992; larger
    // values are capped at what 32 bits hold.
    if (riff < 12 || static_cast<std::int64_t>(riff) > fileSize)
        appendLe32(patch.bytes, static_cast<std::uint32_t>(
                                    std::min<std::int64_t>(fileSize - 8, std::numeric_limits<std::uint32_t>::max())));
    plan.firstOffset = 0;
    // Must be read before the patch is moved into the plan on the next line.
    plan.lastOffset = patch.end();
    plan.patches.push_back(std::move(patch));
    plan.kind = "riff-signature";
    plan.evidence = "RIFF 签名重建（AVI /LIST hdrl 印证）";
    return plan;
}

RecoveryPlan planAsfGuid(const qx::PositionalReader& reader, std::int64_t fileSize) {
    // Covers the 30 fixed bytes of the Header Object and the first 24 of its first child, a
    // 16-byte GUID and an 8-byte size. That puts the child's size at 30 + 16 = 46.
    std::uint8_t b[54];
    if (readUpTo(reader, 0, b, sizeof b) != sizeof b) return {};
    if (std::equal(kAsfHeaderGuid.begin(), kAsfHeaderGuid.end(), b) || b[28] != 0x01 || b[29] != 0x02) return {};
    const std::uint64_t header = le(b + 16, 8);
    const std::uint64_t objects = le(b + 24, 4);
    const std::uint64_t firstChild = le(b + 46, 8);
    // The lower bounds are the fixed parts of each object, 30 and 24 bytes. The limit of 256
    // objects is a plausibility bound that keeps random bytes from passing as a count.
    if (header < 30 || header > static_cast<std::uint64_t>(fileSize) || objects < 1 || objects > 256 ||
        firstChild < 24 || firstChild > header)
        return {};
    RecoveryPlan plan;
    plan.patches.push_back(Patch{0, std::vector<std::uint8_t>(kAsfHeaderGuid.begin(), kAsfHeaderGuid.end())});
    plan.firstOffset = 0;
    plan.lastOffset = 16;
    plan.kind = "asf-guid";
    plan.evidence = "ASF Header GUID 重建（reserved/对象链印证）";
    return plan;
}

// The first Segment candidate at 16 or later whose size is plausible and
// whose first child is a known top-level element; -1 when none.
std::int64_t findSegment(const std::uint8_t* b, std::size_t n, std::int64_t fileSize) {
    // The loop bound leaves room for the ID, an eight-byte size and one child byte, so the reads
    // below stay inside the buffer.
    for (std::size_t s = kFirstSegmentPos; s + kSegmentCandidateBytes <= n; ++s) {
        if (std::memcmp(b + s, kSegmentId, 4) != 0) continue;
        const std::size_t at = s + 4;
        const std::uint8_t first = b[at];
        // A zero byte has no length marker and would give a length of 9, while these size fields
        // end at 8 bytes.
        if (first == 0) continue;
        const int length = std::countl_zero(first) + 1;
        if (at + static_cast<std::size_t>(length) > n) continue;
        // Clears the marker bit: 0x81 has length 1 and value 1. With length 8 the first byte is
        // 0x01 and holds no value bits, so allOnes starts true and the seven bytes after it
        // decide.
        std::uint64_t value = first & (0xFFu >> length);
        bool allOnes = value == (0xFFu >> length);
        for (int i = 1; i < length; ++i) {
            value = (value << 8) | b[at + static_cast<std::size_t>(i)];
            allOnes = allOnes && b[at + static_cast<std::size_t>(i)] == 0xFF;
        }
        // All value bits set means "size unknown" in EBML, so such a Segment is accepted without
        // comparing it to the file size.
        if (!allOnes && value > static_cast<std::uint64_t>(fileSize)) continue;
        const std::size_t child = at + static_cast<std::size_t>(length);
        if (child >= n) continue;
        bool known = b[child] == kVoidId || b[child] == kCrc32Id;
        for (const auto& id : kTopLevelIds)
            known = known || (child + 4 <= n && std::memcmp(b + child, id.data(), 4) == 0);
        if (known) return static_cast<std::int64_t>(s);
    }
    return -1;
}

// Ordered from the fullest body to the barest, with 35, 19 and 11 bytes; buildEbmlHeader takes the
// first that fits, so the order is a preference.
const std::vector<std::vector<std::uint8_t>>& ebmlTemplates() {
    static const std::vector<std::vector<std::uint8_t>> templates = [] {
        const std::vector<std::uint8_t> version = {0x42, 0x86, 0x81, 0x01}, readVersion = {0x42, 0xF7, 0x81, 0x01},
                                        maxId = {0x42, 0xF2, 0x81, 0x04}, maxSize = {0x42, 0xF3, 0x81, 0x08},
                                        docType = {0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a'},
                                        docVersion = {0x42, 0x87, 0x81, 0x04}, docRead = {0x42, 0x85, 0x81, 0x02};
        auto join = [](std::initializer_list<const std::vector<std::uint8_t>*> parts) {
            std::vector<std::uint8_t> out;
            for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
            return out;
        };
        return std::vector<std::vector<std::uint8_t>>{
            join({&version, &readVersion, &maxId, &maxSize, &docType, &docVersion, &docRead}),
            join({&version, &readVersion, &docType}), docType};
    }();
    return templates;
}

void appendBe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An EBML header of exactly `length` bytes, or empty when none fits.
std::vector<std::uint8_t> buildEbmlHeader(std::int64_t length) {
    // Prefers the one-byte size field and falls back to eight bytes. For length 41 the content is
    // 36: the 35-byte body would leave a gap of 1, so the 19-byte body is used with a 17-byte Void
    // element (ID, size 0x8F, 15 zeros).
    for (const int sizeField : {1, 8}) {
        const std::int64_t content = length - 4 - sizeField;
        // A one-byte size of 127 would be written as 0xFF, the reserved "unknown" value, so 127
        // and above need the long field.
        if (content < 0 || (sizeField == 1 && content >= 127)) continue;
        for (const auto& body : ebmlTemplates()) {
            const auto used = static_cast<std::int64_t>(body.size());
            if (used > content) continue;
            const std::int64_t pad = content - used;
            // A Void element takes at least two bytes, ID and size, so a gap of one cannot be
            // filled; a shorter body may still fit.
            if (pad == 1) continue;
            std::vector<std::uint8_t> out(kEbmlMagic, kEbmlMagic + 4);
            if (sizeField == 1) {
                out.push_back(static_cast<std::uint8_t>(0x80 | content));
            } else {
                out.push_back(0x01);
                appendBe(out, static_cast<std::uint64_t>(content), 7);
            }
            out.insert(out.end(), body.begin(), body.end());
            if (pad > 0) {
                out.push_back(kVoidId);
                if (pad - 2 < 127) {
                    out.push_back(static_cast<std::uint8_t>(0x80 | (pad - 2)));
                } else {
                    out.push_back(0x01);
                    // The long form spends 9 bytes on ID and size: a gap of 153 stores 144.
                    appendBe(out, static_cast<std::uint64_t>(pad - 9), 7);
                }
                out.resize(static_cast<std::size_t>(length), 0);
            }
            if (static_cast<std::int64_t>(out.size()) == length) return out;
        }
    }
    return {};
}

RecoveryPlan planEbml(const qx::PositionalReader& reader, std::int64_t fileSize) {
    std::vector<std::uint8_t> b(kEbmlReadLimit);
    const std::size_t n = readUpTo(reader, 0, b.data(), b.size());
    if (n < kEbmlMinRead || std::memcmp(b.data(), kEbmlMagic, 4) == 0) return {};
    const std::int64_t segment = findSegment(b.data(), n, fileSize);
    if (segment < 0) return {};
    // The header fills the space up to the Segment exactly, so no later byte changes its offset.
    // Some lengths cannot be met: 17 leaves a one-byte gap behind the shortest body and is too
    // short for the long size field, so no plan is made.
    std::vector<std::uint8_t> header = buildEbmlHeader(segment);
    if (header.empty()) return {};
    RecoveryPlan plan;
    plan.patches.push_back(Patch{0, std::move(header)});
    plan.firstOffset = 0;
    plan.lastOffset = segment;
    plan.kind = "ebml-header";
    plan.evidence = "EBML 头重建（Segment 与首子元素印证），长度 " + std::to_string(segment);
    return plan;
}

}  // namespace

RecoveryPlan planContainerSignature(const qx::PositionalReader& reader, std::int64_t fileSize) {
    // The planners cast the file size to unsigned for their range checks, so a size of zero or
    // less has to be turned away here.
    if (!reader || fileSize <= 0) return {};
    RecoveryPlan plan = planRiff(reader, fileSize);
    if (plan.patches.empty()) plan = planAsfGuid(reader, fileSize);
    if (plan.patches.empty()) plan = planEbml(reader, fileSize);
    return plan;
}

}  // namespace qxresil

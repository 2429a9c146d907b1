#include "repair/OggCrcRepair.hpp"

#include "io/Crc32Msb.hpp"
#include "io/PatternSearch.hpp"
#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace qxresil {

namespace {

constexpr std::uint8_t kCapture[4] = {'O', 'g', 'g', 'S'};
constexpr std::size_t kCrcField = 22;  // bytes 22-25, little-endian
constexpr std::size_t kCrcFieldBytes = 4;
constexpr std::size_t kSegmentCountByte = 26;

std::uint32_t storedCrc(const std::uint8_t* page) {
    return platform::readLe32(page + kCrcField);
}

bool pageCrcCorrect(const std::vector<std::uint8_t>& page) {
    return page.size() >= static_cast<std::size_t>(kOggPageHeaderBytes) &&
           storedCrc(page.data()) == oggPageChecksum(page.data(), page.size());
}

// The next sound page (valid header, at most 1 MiB, inside the file, correct
// CRC) from p + 27 within the resynchronisation span; -1 when none, when
// aborted, or when the candidates checked would exceed the run's budget.
std::int64_t findSoundPage(const qx::PositionalReader& reader, std::int64_t p, std::int64_t fileSize,
                           const AbortTest* abort, PatternSearchCache& cache, std::int64_t& budget) {
    std::int64_t from = p + kOggPageHeaderBytes;
    const std::int64_t end = std::min(fileSize, p + kOggResyncSpan);
    std::vector<std::uint8_t> page;
    for (int hits = 0; hits < kOggMaxResyncHits && from < end; ++hits) {
        if (aborting(abort)) return -1;
        std::int64_t s = -1;
        if (!findPatternForward(reader, from, end, kCapture, s, abort, &cache)) return -1;
        const std::vector<std::uint8_t> header = readBytes(reader, s, kOggMaxHeaderBytes);
        const std::int64_t length = oggStatedPageLength(header.data(), header.size());
        if (length > 0 && length <= kOggMaxJudgedBytes && length <= fileSize - s) {
            if (length > budget) return -1;
            budget -= length;
            page = readBytes(reader, s, static_cast<std::size_t>(length));
            if (static_cast<std::int64_t>(page.size()) == length && pageCrcCorrect(page)) return s;
        }
        from = s + 1;
    }
    return -1;
}

// What one run has repaired: the evidence text counts these.
struct Counts {
    int header = 0;
    int payload = 0;
    int crcField = 0;
    int recomputed = 0;
};

// Sound: the page's bytes match its CRC. Intact: a stretch measured by the
// next page whose bytes match, which no bit flip can help. Unexplained: no
// unique single bit, or the bytes cannot be read.
enum class Verdict { Sound, Patched, Intact, Unexplained };

// The single-bit explanations of a syndrome over the page bytes: at most two
// are gathered (one is a repair, two are no repair). Byte index and bit mask;
// the CRC field itself is index kCrcField with a zero mask.
struct BitCandidate {
    std::size_t index = 0;
    std::uint8_t mask = 0;
};

// Whether flipping `mask` of byte `index` leaves a valid header that states
// exactly the page's length.
bool headerFlipStatesLength(const std::vector<std::uint8_t>& page, std::size_t index, std::uint8_t mask) {
    std::array<std::uint8_t, kOggMaxHeaderBytes> header{};
    const std::size_t held = std::min(page.size(), header.size());
    std::copy_n(page.begin(), held, header.begin());
    header[index] ^= mask;
    return oggStatedPageLength(header.data(), held) == static_cast<std::int64_t>(page.size());
}

// Every bit whose flip changes the page's checksum by exactly `syndrome`: the
// CRC is linear, so the change of bit j of byte k is the checksum of that one
// bit followed by length - 1 - k zero bytes. Eight running syndromes walk
// from the last byte to the first, one zero byte per step.
std::vector<BitCandidate> explainSyndrome(const std::vector<std::uint8_t>& page, std::uint32_t syndrome) {
    std::vector<BitCandidate> found;
    if (std::popcount(syndrome) == 1) found.push_back({kCrcField, 0});
    const std::size_t headerEnd = kOggPageHeaderBytes + page[kSegmentCountByte];
    // A payload bit explains the page only when the header as stored is
    // sound; otherwise the page carries a second fault.
    const bool headerStatesLength =
        oggStatedPageLength(page.data(), std::min<std::size_t>(page.size(), kOggMaxHeaderBytes)) ==
        static_cast<std::int64_t>(page.size());
    const std::array<std::uint32_t, 256>& table = qx::crc32Msb04C11DB7Table();
    std::array<std::uint32_t, 8> change{};
    for (int j = 0; j < 8; ++j) change[static_cast<std::size_t>(j)] = table[1u << j];
    for (std::size_t k = page.size(); k-- > 0;) {
        const bool inCrcField = k >= kCrcField && k < kCrcField + kCrcFieldBytes;
        for (int j = 0; j < 8 && !inCrcField; ++j) {
            if (change[static_cast<std::size_t>(j)] != syndrome) continue;
            const auto mask = static_cast<std::uint8_t>(1u << j);
            const bool counts = k < headerEnd ? headerFlipStatesLength(page, k, mask) : headerStatesLength;
            if (!counts) continue;
            found.push_back({k, mask});
            if (found.size() > 1) return found;
        }
        for (std::uint32_t& c : change) c = (c << 8) ^ table[c >> 24];
    }
    return found;
}

Patch crcFieldPatch(std::int64_t pageOffset, std::uint32_t crc) {
    return Patch{pageOffset + static_cast<std::int64_t>(kCrcField),
                 {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                  static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}};
}

// Judges the damaged page (or stretch) of `length` bytes at p and adds its
// patch to the plan. sizedByHeader: its own header states the length and the
// next page (or the end of the file) follows there.
Verdict judgePage(const qx::PositionalReader& reader, std::int64_t p, std::int64_t length, bool sizedByHeader,
                  RecoveryPlan& plan, Counts& counts) {
    if (length < kOggPageHeaderBytes || length > kOggMaxJudgedBytes) return Verdict::Unexplained;
    const std::vector<std::uint8_t> page = readBytes(reader, p, static_cast<std::size_t>(length));
    if (static_cast<std::int64_t>(page.size()) != length) return Verdict::Unexplained;
    const std::uint32_t computed = oggPageChecksum(page.data(), page.size());
    const std::uint32_t stored = storedCrc(page.data());
    if (stored == computed) return sizedByHeader ? Verdict::Sound : Verdict::Intact;

    const std::vector<BitCandidate> candidates = explainSyndrome(page, stored ^ computed);
    if (candidates.size() == 1 && candidates[0].mask == 0) {
        plan.patches.push_back(crcFieldPatch(p, computed));
        ++counts.crcField;
    } else if (candidates.size() == 1) {
        const BitCandidate& c = candidates[0];
        plan.patches.push_back(
            Patch{p + static_cast<std::int64_t>(c.index), {static_cast<std::uint8_t>(page[c.index] ^ c.mask)}});
        ++(c.index < kOggPageHeaderBytes + std::size_t{page[kSegmentCountByte]} ? counts.header : counts.payload);
    } else if (sizedByHeader) {
        // A sound structure whose content does not match its CRC: the field
        // is rewritten and the decoders judge the content.
        plan.patches.push_back(crcFieldPatch(p, computed));
        ++counts.recomputed;
    } else {
        return Verdict::Unexplained;
    }
    if (plan.firstOffset < 0) plan.firstOffset = p;
    plan.lastOffset = p + length;
    return Verdict::Patched;
}

bool captureAt(const qx::PositionalReader& reader, std::int64_t offset) {
    const std::vector<std::uint8_t> b = readBytes(reader, offset, sizeof kCapture);
    return b.size() == sizeof kCapture && std::memcmp(b.data(), kCapture, sizeof kCapture) == 0;
}

}  // namespace

std::uint32_t oggCrc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return qx::crc32Msb04C11DB7(data, length, crc);
}

std::uint32_t oggPageChecksum(const std::uint8_t* page, std::size_t length) {
    if (!page || length < static_cast<std::size_t>(kOggPageHeaderBytes)) return 0;
    constexpr std::uint8_t zeros[kCrcFieldBytes] = {};
    std::uint32_t crc = oggCrc32(page, kCrcField);
    crc = oggCrc32(zeros, kCrcFieldBytes, crc);
    return oggCrc32(page + kCrcField + kCrcFieldBytes, length - kCrcField - kCrcFieldBytes, crc);
}

std::int64_t oggStatedPageLength(const std::uint8_t* header, std::size_t available) {
    if (!header || available < static_cast<std::size_t>(kOggPageHeaderBytes) ||
        std::memcmp(header, kCapture, sizeof kCapture) != 0 || header[4] != 0 || header[5] > 7)
        return -1;
    const std::size_t segments = header[kSegmentCountByte];
    if (available < kOggPageHeaderBytes + segments) return -1;
    std::int64_t length = kOggPageHeaderBytes + static_cast<std::int64_t>(segments);
    for (std::size_t i = 0; i < segments; ++i) length += header[kOggPageHeaderBytes + i];
    return length;
}

RecoveryPlan planOggCrc(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                        std::int64_t window, const AbortTest* abort) {
    RecoveryPlan plan;
    if (!reader || start < 0 || start >= fileSize || window <= 0) return plan;
    const std::int64_t windowEnd = window >= fileSize - start ? fileSize : start + window;
    Counts counts;
    PatternSearchCache cache;
    std::int64_t resyncBudget = kOggResyncCheckedBytes;
    std::vector<std::uint8_t> page;
    std::int64_t p = start;
    for (int pages = 0; pages < kOggMaxPages && plan.patches.size() < kOggMaxPatches; ++pages) {
        if (p > fileSize - kOggPageHeaderBytes || p >= windowEnd || aborting(abort)) break;
        const std::vector<std::uint8_t> header = readBytes(reader, p, kOggMaxHeaderBytes);
        const std::int64_t stated = oggStatedPageLength(header.data(), header.size());
        const bool fits = stated > 0 && stated <= fileSize - p;
        if (fits) {
            page = readBytes(reader, p, static_cast<std::size_t>(stated));
            if (static_cast<std::int64_t>(page.size()) == stated && pageCrcCorrect(page)) {
                p += stated;
                continue;
            }
        }
        // A page whose header holds chains to the next capture pattern (or
        // ends the file); anything else is measured by the next sound page.
        std::int64_t length = stated;
        const bool sizedByHeader = fits && (p + stated == fileSize || captureAt(reader, p + stated));
        if (!sizedByHeader) {
            const std::int64_t next = findSoundPage(reader, p, fileSize, abort, cache, resyncBudget);
            if (next < 0) break;
            length = next - p;
        }
        const Verdict verdict = judgePage(reader, p, length, sizedByHeader, plan, counts);
        // A window that starts inside a page: the bytes in front of the first
        // sound page belong to a page begun before the window and are passed
        // over unless they are intact (then nothing explains them).
        const bool insidePage = p == start && stated < 0;
        if (verdict == Verdict::Intact || (verdict == Verdict::Unexplained && !insidePage)) break;
        p += length;
    }
    if (plan.patches.empty()) return plan;
    plan.kind = "ogg-crc";
    plan.evidence = std::to_string(counts.header) + " 页页头单比特纠正、" + std::to_string(counts.payload) +
                    " 页载荷单比特纠正、" + std::to_string(counts.crcField) + " 页仅 CRC 字段一位坏、" +
                    std::to_string(counts.recomputed) +
                    " 页 CRC 字段与结构完好的页内容不符（无唯一单比特候选，重算后试解）";
    return plan;
}

}  // namespace qxresil

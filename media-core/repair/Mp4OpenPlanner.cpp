#include "repair/Mp4OpenPlanner.hpp"

#include "io/PatternSearch.hpp"
#include "repair/MovieBoxCheck.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qxresil {

namespace {

// Walks the top-level boxes from offset 0 and hands each one that ends inside
// the file to `visit` until it returns false. The walk ends at a header that
// does not parse, a box that runs past the file, after 64 boxes, when fewer
// than 8 bytes remain, or when the abort test fires.
template <typename Visit>
void walkTopLevel(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort, Visit visit) {
    std::int64_t pos = 0;
    for (int read = 0; read < kMp4OpenTopLevelBoxes; ++read) {
        if (aborting(abort)) return;
        Mp4Box box;
        if (!readBoxHeader(reader, pos, fileSize, box) || box.size > fileSize - pos) return;
        if (!visit(box)) return;
        pos = box.end();
        if (fileSize - pos < 8) return;
    }
}

// The children of the first top-level moov that ends inside the file (a box
// before it that runs to the end of the file hides it); false when there is
// none or its children do not fill it.
bool listMovieChildren(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort,
                       std::vector<Mp4Box>& children) {
    std::optional<Mp4Box> moov;
    walkTopLevel(reader, fileSize, abort, [&](const Mp4Box& box) {
        if (box.is("moov")) moov = box;
        return !moov && !box.runsToEnd();
    });
    return moov && listChildBoxes(reader, moov->payloadOffset(), moov->end(), nullptr, &children, abort);
}

// A complete movie box at `offset` that, alone or with the boxes after it,
// ends exactly at the end of the file.
bool moovEndsTheFile(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t fileSize,
                     const AbortTest* abort) {
    std::int64_t end = 0;
    if (!moovIsComplete(reader, offset, fileSize, abort, &end)) return false;
    for (int read = 0; read < kMp4OpenBoxesAfterMoov && end != fileSize; ++read) {
        if (aborting(abort)) return false;
        Mp4Box box;
        if (!readBoxHeader(reader, end, fileSize, box) || box.runsToEnd() || box.size > fileSize - end) return false;
        end = box.end();
    }
    return end == fileSize;
}

// The start of the first movie box whose type bytes lie in [from, fileSize),
// that starts at or after `earliest` and that moovEndsTheFile accepts; -1
// when none is among the first 4,096 hits, or when aborted.
std::int64_t findMoovEndingTheFile(const qx::PositionalReader& reader, std::int64_t from, std::int64_t earliest,
                                   std::int64_t fileSize, const AbortTest* abort) {
    static constexpr std::uint8_t kMoov[4] = {'m', 'o', 'o', 'v'};
    PatternSearchCache cache;
    for (int hits = 0; hits < kMp4OpenMoovHits; ++hits) {
        if (aborting(abort)) return -1;
        std::int64_t hit = 0;
        if (!findPatternForward(reader, from, fileSize, kMoov, hit, abort, &cache)) return -1;
        const std::int64_t candidate = hit - 4;
        if (candidate >= earliest && moovEndsTheFile(reader, candidate, fileSize, abort)) return candidate;
        from = hit + 1;
    }
    return -1;
}

// The sample-table boxes whose entry count is checked against their length:
// the bytes between the box header and the count, and the size of one entry.
struct TableLayout {
    char type[5];
    int prefix;
    int entrySize;
};

constexpr TableLayout kTableLayouts[] = {{"stts", 4, 8}, {"ctts", 4, 8}, {"stsc", 4, 12}, {"stss", 4, 4},
                                         {"stco", 4, 4}, {"co64", 4, 8}, {"stsz", 8, 4}};

const TableLayout* tableLayout(const Mp4Box& box) {
    for (const TableLayout& layout : kTableLayouts)
        if (box.is(layout.type)) return &layout;
    return nullptr;
}

// The count patches one trak's sample tables need, in file order. False when
// the trak is left as it is: its boxes are missing or do not walk, a table's
// length holds no whole number of entries (or too many), or the stsz table
// disagrees with the stts sum. Every corrected count is noted in `evidence`,
// also those of a trak that is left afterwards.
bool planTrakCounts(const qx::PositionalReader& reader, const Mp4Box& trak, const AbortTest* abort,
                    PatchList& patches, std::string& evidence) {
    Mp4Box mdia, minf, stbl;
    if (!readChildBox(reader, trak, "mdia", mdia, abort) || !readChildBox(reader, mdia, "minf", minf, abort) ||
        !readChildBox(reader, minf, "stbl", stbl, abort))
        return false;
    std::vector<Mp4Box> tables;
    if (!listChildBoxes(reader, stbl.payloadOffset(), stbl.end(), nullptr, &tables, abort)) return false;

    std::optional<std::uint64_t> sttsSum;
    std::optional<Mp4Box> stsz;
    bool stszConstant = false;
    std::uint32_t stszCount = 0;
    for (const Mp4Box& table : tables) {
        const TableLayout* layout = tableLayout(table);
        if (!layout) continue;
        const std::int64_t entriesLength = table.payloadSize() - layout->prefix;  // from the count to the end
        if (entriesLength < 4) return false;
        const auto headLength = static_cast<std::size_t>(layout->prefix + 4);
        const std::vector<std::uint8_t> head = readBytes(reader, table.payloadOffset(), headLength);
        if (head.size() < headLength) return false;
        std::uint32_t count = readBe32(head.data() + layout->prefix);
        // A constant sample size leaves the stsz without an entry table.
        const bool constant = table.is("stsz") && readBe32(head.data() + 4) != 0;
        if (!constant && entriesLength != std::int64_t{layout->entrySize} * count + 4) {
            const std::int64_t held = (entriesLength - 4) / layout->entrySize;
            if ((entriesLength - 4) % layout->entrySize != 0 || held > kSampleTableMaxEntries) return false;
            const auto corrected = static_cast<std::uint32_t>(held);
            patches.push_back(be32Patch(table.payloadOffset() + layout->prefix, corrected));
            evidence += table.typeName() + " 计数 " + std::to_string(count) + "→" + std::to_string(corrected) + "; ";
            count = corrected;
        }
        if (table.is("stts") && count >= 1 && count <= kSttsMaxSummedEntries) {
            const std::size_t length = std::size_t{count} * 8;
            const std::vector<std::uint8_t> entries = readBytes(reader, table.payloadOffset() + 8, length);
            if (entries.size() == length) {
                std::uint64_t sum = 0;
                for (std::size_t at = 0; at < length; at += 8) sum += readBe32(entries.data() + at);
                sttsSum = sum;
            }
        }
        if (table.is("stsz")) {
            stsz = table;
            stszConstant = constant;
            stszCount = count;
        }
    }
    if (!sttsSum || !stsz) return true;
    if (!stszConstant) return stszCount == *sttsSum;
    const std::vector<std::uint8_t> head = readBytes(reader, stsz->payloadOffset(), 12);
    if (head.size() < 12 || *sttsSum > kSampleTableMaxEntries) return true;
    const std::uint32_t stored = readBe32(head.data() + 8);
    if (stored == *sttsSum) return true;
    patches.push_back(be32Patch(stsz->payloadOffset() + 8, static_cast<std::uint32_t>(*sttsSum)));
    evidence += "stsz 计数 " + std::to_string(stored) + "→" + std::to_string(*sttsSum) + "（stts 样本和）; ";
    return true;
}

// A trak whose sample descriptions walk: 1 to 64 entries of at least 16
// bytes each that fill the stsd exactly.
bool trakIsSound(const qx::PositionalReader& reader, const Mp4Box& trak, const AbortTest* abort) {
    Mp4Box mdia, minf, stbl, stsd;
    if (!readChildBox(reader, trak, "mdia", mdia, abort) || !readChildBox(reader, mdia, "minf", minf, abort) ||
        !readChildBox(reader, minf, "stbl", stbl, abort) || !readChildBox(reader, stbl, "stsd", stsd, abort))
        return false;
    if (stsd.size <= 15) return false;
    const std::vector<std::uint8_t> head = readBytes(reader, stsd.payloadOffset(), 8);
    if (head.size() < 8) return false;
    const std::uint32_t entryCount = readBe32(head.data() + 4);
    if (entryCount < 1 || entryCount > kSoundStsdMaxEntries) return false;
    std::int64_t pos = stsd.payloadOffset() + 8;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        // An entry of at least 16 bytes must fit before the end of the stsd.
        if (stsd.end() - pos < 16) return false;
        const std::vector<std::uint8_t> entry = readBytes(reader, pos, 8);
        if (entry.size() < 8) return false;
        const std::uint32_t size = readBe32(entry.data());
        if (size < 16 || size > stsd.end() - pos) return false;
        pos += size;
    }
    return pos == stsd.end();
}

}  // namespace

RecoveryPlan planMdatTailMoov(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort) {
    if (fileSize < 8) return {};
    std::optional<Mp4Box> mdat;
    walkTopLevel(reader, fileSize, abort, [&](const Mp4Box& box) {
        if (box.is("moov")) return false;
        if (box.is("mdat") && box.runsToEnd()) mdat = box;
        return !mdat;
    });
    if (!mdat) return {};
    const std::int64_t payload = mdat->payloadOffset();
    if (payload >= fileSize) return {};
    // The movie box must start inside the payload: one overlapping the mdat
    // header would be rewritten by the patch itself.
    const std::int64_t moov =
        findMoovEndingTheFile(reader, std::max(payload, fileSize - kMdatTailMoovWindow), payload, fileSize, abort);
    if (moov < 0 || aborting(abort)) return {};
    const std::int64_t length = moov - mdat->offset;
    RecoveryPlan plan;
    if (mdat->headerSize == 16) {
        Patch p{mdat->offset + 8, {}};
        appendBe64(p.bytes, static_cast<std::uint64_t>(length));
        plan.patches.push_back(std::move(p));
    } else {
        if (length > 0xFFFFFFFFLL) return {};
        plan.patches.push_back(be32Patch(mdat->offset, static_cast<std::uint32_t>(length)));
    }
    plan.kind = "mp4-mdat-tail-moov";
    plan.evidence = "mdat 长度字段为 0，尾部 moov 完整：校正 mdat 长度";
    plan.firstOffset = mdat->offset;
    plan.lastOffset = payload;
    return plan;
}

RecoveryPlan planSampleTableCounts(const qx::PositionalReader& reader, std::int64_t fileSize,
                                   const AbortTest* abort) {
    std::vector<Mp4Box> children;
    if (!listMovieChildren(reader, fileSize, abort, children)) return {};
    RecoveryPlan plan;
    for (const Mp4Box& trak : children) {
        if (!trak.is("trak")) continue;
        if (aborting(abort)) return {};
        PatchList trakPatches;
        if (!planTrakCounts(reader, trak, abort, trakPatches, plan.evidence) || trakPatches.empty()) continue;
        if (plan.firstOffset < 0) {
            plan.firstOffset = trakPatches.front().offset;
            plan.lastOffset = plan.firstOffset + 4;
        }
        plan.patches.insert(plan.patches.end(), trakPatches.begin(), trakPatches.end());
    }
    // Counts noted for traks that were all left as they are make no plan.
    if (plan.patches.empty() || aborting(abort)) return {};
    plan.kind = "mp4-table-count";
    return plan;
}

RecoveryPlan planIsolateBrokenTraks(const qx::PositionalReader& reader, std::int64_t fileSize,
                                    const AbortTest* abort) {
    std::vector<Mp4Box> children;
    if (!listMovieChildren(reader, fileSize, abort, children)) return {};
    std::vector<Mp4Box> broken;
    int sound = 0;
    for (const Mp4Box& trak : children) {
        if (!trak.is("trak")) continue;
        if (aborting(abort)) return {};
        if (trakIsSound(reader, trak, abort))
            ++sound;
        else
            broken.push_back(trak);
    }
    // An abort during the checks makes sound traks look broken.
    if (sound == 0 || broken.empty() || aborting(abort)) return {};
    RecoveryPlan plan;
    for (const Mp4Box& trak : broken) plan.patches.push_back(Patch{trak.offset + 4, {'f', 'r', 'e', 'e'}});
    plan.kind = "mp4-isolate-trak";
    plan.evidence = "隔离 " + std::to_string(broken.size()) + " 条结构损坏的 trak（保留 " + std::to_string(sound) + " 条）";
    plan.firstOffset = broken.front().offset;
    plan.lastOffset = broken.front().end();
    return plan;
}

RecoveryPlan planZeroHeadTailMoov(const qx::PositionalReader& reader, std::int64_t fileSize,
                                  const AbortTest* abort) {
    if (fileSize < kZeroHeadMinFileSize || aborting(abort)) return {};
    const std::vector<std::uint8_t> head = readBytes(reader, 0, static_cast<std::size_t>(kZeroHeadBytes));
    if (head.size() != static_cast<std::size_t>(kZeroHeadBytes) ||
        std::any_of(head.begin(), head.end(), [](std::uint8_t b) { return b != 0; }))
        return {};
    const std::int64_t moov = findMoovEndingTheFile(reader, std::max(kZeroHeadBytes, fileSize - kZeroHeadMoovWindow),
                                                    kZeroHeadBytes, fileSize, abort);
    if (moov < 0 || aborting(abort)) return {};
    // ftyp: major brand isom, minor version 512, compatible isom and mp41;
    // then an mdat header whose box reaches the movie box.
    Patch header{0, {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                     'i', 's', 'o', 'm', 'm', 'p', '4', '1'}};
    const std::int64_t mdatLength = moov - 24;
    if (mdatLength > 0xFFFFFFFFLL) {
        appendBe32(header.bytes, 1);
        header.bytes.insert(header.bytes.end(), {'m', 'd', 'a', 't'});
        appendBe64(header.bytes, static_cast<std::uint64_t>(mdatLength));
    } else {
        appendBe32(header.bytes, static_cast<std::uint32_t>(mdatLength));
        header.bytes.insert(header.bytes.end(), {'m', 'd', 'a', 't'});
    }
    RecoveryPlan plan;
    plan.patches.push_back(std::move(header));
    plan.kind = "mp4-zero-head-tail-moov";
    plan.evidence = "文件开头整段为零（至少 64 KiB），尾部 moov 完整：合成文件头，零区样本按没有内容跳过";
    plan.firstOffset = 0;
    plan.lastOffset = kZeroHeadBytes;
    return plan;
}

}  // namespace qxresil

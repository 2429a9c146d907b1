/*
 * Plans in-place patches that make a broken sequence of moof and mdat boxes walkable again; the
 * file itself is not written. planFmp4Chain collects the declared track IDs, then moves one
 * position p forward box by box and puts each moof through checkMoofAt and trafIsSound. A box that
 * cannot be accepted gets a new length, or the stretch up to the moof found by findNextSoundMoof
 * becomes a free box. Patches replace bytes and never move them, so offsets behind a repair stay
 * valid. Checks and searches answer an abort like an ordinary failure, so the planner asks the
 * abort test again before returning a plan.
 */
#include "repair/FragmentChainRepair.hpp"

#include "io/PatternSearch.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace qxresil {

namespace {

// The movie box is sought among this many top-level boxes.
constexpr int kTopLevelBoxes = 64;
// A trun without per-sample fields may claim at most this many samples.
constexpr std::uint32_t kMaxBareTrunSamples = 16777216;
constexpr std::int64_t kFreeHeaderSize = 8;

// A box's corrected length in the field its header uses: the largesize of a
// 64-bit header, else the 32-bit size.
Patch boxLengthPatch(std::int64_t boxStart, const Mp4Box& box, std::int64_t length) {
    // With a 16-byte header the 32-bit size only announces the largesize, which follows the type
    // at byte 8. Patching there keeps the header length, and so the start of the payload,
    // unchanged.
    if (box.headerSize != 16) return be32Patch(boxStart, static_cast<std::uint32_t>(length));
    Patch p{boxStart + 8, {}};
    appendBe64(p.bytes, static_cast<std::uint64_t>(length));
    return p;
}

// Only the first 8 bytes are overwritten: a stretch of 1,000 bytes at offset 5,000 gets size 1,000
// and type free at 5,000, and the 992 old bytes behind them become the payload. The length must be
// at least 8, which maskTo checks, and fit 32 bits, which the search span ensures.
Patch freeBoxPatch(std::int64_t offset, std::int64_t length) {
    Patch p = be32Patch(offset, static_cast<std::uint32_t>(length));
    p.bytes.insert(p.bytes.end(), {'f', 'r', 'e', 'e'});
    return p;
}

int bitCount(unsigned value) { return std::popcount(value); }

// The IDs named by the tkhd children of a trak or the trex children of an mvex.
void collectIds(const qx::PositionalReader& reader, const Mp4Box& parent, const AbortTest* abort,
                std::vector<std::uint32_t>& ids) {
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, parent.payloadOffset(), parent.end(), nullptr, &children, abort)) return;
    const bool trak = parent.is("trak");
    for (const Mp4Box& child : children) {
        if (trak && child.is("tkhd")) {
            const std::vector<std::uint8_t> b = readBytes(reader, child.payloadOffset(), 24);
            if (b.size() < 24) continue;
            // A version 1 tkhd has 64-bit creation and modification times, so its track ID stands
            // at 4 + 8 + 8 = 20; in version 0 it stands at 4 + 4 + 4 = 12. The 24 bytes read cover
            // both.
            ids.push_back(readBe32(b.data() + (b[0] == 1 ? 20 : 12)));
        } else if (!trak && child.is("trex")) {
            const std::vector<std::uint8_t> b = readBytes(reader, child.payloadOffset(), 8);
            if (b.size() < 8) continue;
            ids.push_back(readBe32(b.data() + 4));
        }
    }
}

// The plan under construction and the bookkeeping of its first repair.
struct ChainPlan {
    RecoveryPlan plan;

    void add(Patch patch, const std::string& evidence, std::int64_t first, std::int64_t end) {
        plan.patches.push_back(std::move(patch));
        plan.evidence += evidence;
        // A negative firstOffset means that no repair is recorded yet. Later patches leave both
        // offsets alone, so they describe the first repair, not the span of all of them.
        if (plan.firstOffset < 0) {
            plan.firstOffset = first;
            plan.lastOffset = end;
        }
    }
};

// How a moof whose length cannot be trusted is measured: the end of its
// children up to the mdat header that follows them; -1 when they do not walk.
enum class Measure { ok, failed, aborted };

Measure measureMoof(const qx::PositionalReader& reader, const Mp4Box& moof, std::int64_t fileSize,
                    const AbortTest* abort, std::int64_t& measuredEnd) {
    // Only the moof's own length is in doubt here. The lengths of its children are taken as they
    // stand and chained from the end of the header until an mdat header turns up.
    std::int64_t pos = moof.payloadOffset();
    for (int collected = 0;;) {
        if (aborting(abort)) return Measure::aborted;
        Mp4Box child;
        if (!readBoxHeader(reader, pos, fileSize, child) || child.runsToEnd()) return Measure::failed;
        if (child.is("mdat")) {
            if (collected == 0) return Measure::failed;
            measuredEnd = pos;
            return Measure::ok;
        }
        // An mfhd is 16 bytes long: 8 of header, 4 of version and flags, 4 of sequence number. Any
        // other first child means that the children are no basis for measuring.
        if (collected == 0 && !(child.is("mfhd") && child.size == 16)) return Measure::failed;
        if (child.size >= fileSize - pos) return Measure::failed;  // ends at or past the end of the file
        ++collected;
        pos = child.end();
        // Bounds the walk: after this many children the position reached is returned as the end,
        // even though no mdat has been seen.
        if (collected == kFmp4MeasuredChildren) {
            measuredEnd = pos;
            return Measure::ok;
        }
    }
}

}  // namespace

bool moofHasTraf(const std::vector<std::string>& childTypeNames) {
    return std::find(childTypeNames.begin(), childTypeNames.end(), "traf") != childTypeNames.end();
}

std::vector<std::uint32_t> fmp4KnownTrackIds(const qx::PositionalReader& reader, std::int64_t fileSize,
                                             const AbortTest* abort) {
    std::vector<std::uint32_t> ids;
    std::int64_t pos = 0;
    Mp4Box moov;
    bool found = false;
    for (int i = 0; i < kTopLevelBoxes && !found; ++i) {
        if (aborting(abort)) return ids;
        Mp4Box box;
        // A box that reaches the end of the file or beyond leaves no next position, so the list
        // stays empty. trafIsSound then skips its track ID test instead of rejecting every
        // fragment.
        if (!readBoxHeader(reader, pos, fileSize, box) || box.runsToEnd() || box.size > fileSize - pos) return ids;
        if (box.is("moov")) {
            moov = box;
            found = true;
        }
        pos = box.end();
    }
    if (!found) return ids;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, moov.payloadOffset(), moov.end(), nullptr, &children, abort)) return ids;
    for (const Mp4Box& child : children)
        if (child.is("trak") || child.is("mvex")) collectIds(reader, child, abort, ids);
    return ids;
}

bool trafIsSound(const qx::PositionalReader& reader, const Mp4Box& traf,
                 const std::vector<std::uint32_t>& knownTrackIds, const AbortTest* abort) {
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, traf.payloadOffset(), traf.end(), nullptr, &children, abort)) return false;
    bool tfhdPassed = false;
    for (const Mp4Box& child : children) {
        if (child.is("tfhd")) {
            const std::vector<std::uint8_t> b = readBytes(reader, child.payloadOffset(), 8);
            if (b.size() < 8) return false;
            const std::uint32_t trackId = readBe32(b.data() + 4);
            if (trackId == 0) return false;
            if (!knownTrackIds.empty() &&
                std::find(knownTrackIds.begin(), knownTrackIds.end(), trackId) == knownTrackIds.end())
                return false;
            const unsigned f = b[3];
            // The flags fix the payload length: 8 bytes of version, flags and track ID, 8 more for
            // a base data offset, 4 for each of the other fields. Flags 0x18 give 8 + 4 * 2 = 16.
            // Flags in the higher bytes add no field.
            const std::int64_t expected = 8 + ((f & 0x01) ? 8 : 0) + 4 * bitCount(f & (0x02 | 0x08 | 0x10 | 0x20));
            if (child.payloadSize() != expected) return false;
            tfhdPassed = true;
        } else if (child.is("trun")) {
            const std::vector<std::uint8_t> b = readBytes(reader, child.payloadOffset(), 8);
            if (b.size() < 8) return false;
            const unsigned g = b[3];
            const unsigned m = b[2];
            const std::int64_t record = 4 * bitCount(m & 0x0F);
            const std::uint32_t samples = readBe32(b.data() + 4);
            // Without per-sample fields the box length says nothing about the sample count, so an
            // absurd count would pass the length test below. This cap is the only check on it.
            if (record == 0 && samples > kMaxBareTrunSamples) return false;
            // Worked out in 64 bits, since a corrupt count times 16 bytes can exceed 32. For
            // example, 30 samples with size and composition offset plus a data offset need 30 * 8
            // + 8 + 4 = 252 bytes.
            const std::int64_t expected =
                static_cast<std::int64_t>(samples) * record + 8 + ((g & 0x01) ? 4 : 0) + ((g & 0x04) ? 4 : 0);
            if (child.payloadSize() != expected) return false;
        }
    }
    return tfhdPassed;
}

// The return value covers the outer structure only. True with everyTrafSound false is how
// planFmp4Chain tells a broken interior, which it masks, from a length it should measure again. On
// a false return neither output is written.
bool checkMoofAt(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t fileSize,
                 const AbortTest* abort, std::int64_t* moofEnd, const std::vector<std::uint32_t>& knownTrackIds,
                 bool* everyTrafSound) {
    Mp4Box moof;
    if (!readBoxHeader(reader, offset, fileSize, moof) || !moof.is("moof") || moof.runsToEnd() ||
        moof.size < kFmp4MinMoofSize || moof.size > kFmp4MaxMoofSize || moof.size > fileSize - offset)
        return false;
    std::vector<std::string> names;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, moof.payloadOffset(), moof.end(), &names, &children, abort) || children.empty())
        return false;
    if (!children.front().is("mfhd") || children.front().size != 16 || !moofHasTraf(names)) return false;
    Mp4Box next;
    // Tests the length itself: a wrong one would hardly end exactly at an mdat header.
    if (!readBoxHeader(reader, moof.end(), fileSize, next) || !next.is("mdat")) return false;
    if (moofEnd) *moofEnd = moof.end();
    if (everyTrafSound) {
        bool sound = true;
        for (const Mp4Box& child : children)
            if (child.is("traf") && !trafIsSound(reader, child, knownTrackIds, abort)) {
                sound = false;
                break;
            }
        *everyTrafSound = sound;
    }
    return true;
}

std::int64_t findNextSoundMoof(const qx::PositionalReader& reader, std::int64_t from, std::int64_t fileSize,
                               const AbortTest* abort, const std::vector<std::uint32_t>& knownTrackIds) {
    if (from < 0 || from >= fileSize) return -1;
    // The remaining size is compared before the span is added, so the sum is formed only when it
    // lies inside the file and cannot overflow.
    const std::int64_t end = fileSize - from > kFmp4SearchSpan ? from + kFmp4SearchSpan : fileSize;
    static constexpr std::uint8_t kMoof[4] = {'m', 'o', 'o', 'f'};
    PatternSearchCache cache;
    std::int64_t searchFrom = from;
    for (int hits = 0; hits < kFmp4SearchHits; ++hits) {
        std::int64_t hit = -1;
        if (!findPatternForward(reader, searchFrom, end, kMoof, hit, abort, &cache)) return -1;
        // The pattern is the type field, 4 bytes into the box. A hit at from + 2 would belong to a
        // box starting before from and is passed over, so the minimum distance a caller asks for
        // holds.
        const std::int64_t candidate = hit - 4;
        bool every = false;
        if (candidate >= from && checkMoofAt(reader, candidate, fileSize, abort, nullptr, knownTrackIds, &every) &&
            every)
            return candidate;
        if (aborting(abort)) return -1;
        // Media data can contain these four letters by chance, so a rejected hit moves the search
        // on by a single byte.
        searchFrom = hit + 1;
    }
    return -1;
}

RecoveryPlan planFmp4Chain(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort) {
    const std::vector<std::uint32_t> known = fmp4KnownTrackIds(reader, fileSize, abort);
    ChainPlan out;
    std::int64_t p = 0;
    // Turns true once a moof is accepted or measured, or a free box is planned up to one. Until
    // then garbage stops the walk, and an mdat that runs to the end of the file simply ends it.
    bool anchored = false;
    bool stopped = false;  // the walk could not go on past p

    // Masks [p, to) as a free box; false when no sound moof takes the walk on.
    auto maskTo = [&](std::int64_t to, const std::string& evidence) {
        // A free box needs 8 bytes for its own header, so a shorter gap cannot be masked.
        if (to < 0 || to - p < kFreeHeaderSize) return false;
        out.add(freeBoxPatch(p, to - p), evidence, p, to);
        p = to;
        anchored = true;
        return true;
    };
    auto maskMoof = [&](bool trafNote) {
        // Starting at p + 8 keeps the search from returning the broken moof itself and leaves room
        // for the free box header.
        const std::int64_t to = findNextSoundMoof(reader, p + 8, fileSize, abort, known);
        if (to < 0) return false;
        // The evidence text is complete before maskTo runs, because maskTo moves p to the new
        // position.
        return maskTo(to, std::string(trafNote ? "片段@" : "断链片段@") + std::to_string(p) + " 屏蔽到 " +
                              std::to_string(to) + (trafNote ? "（traf 内层语义坏）; " : "; "));
    };
    auto maskGarbage = [&] {
        if (!anchored) return false;
        const std::int64_t to = findNextSoundMoof(reader, p + 1, fileSize, abort, known);
        if (to < 0) return false;
        return maskTo(to, "垃圾区@" + std::to_string(p) + " 屏蔽到 " + std::to_string(to) + "; ");
    };

    for (int step = 0; step < kFmp4ChainMaxSteps; ++step) {
        // Fewer than 8 bytes cannot hold a box header. This limit and the patch limit end the walk
        // without setting stopped, so the evidence gets no closing note.
        if (p > fileSize - 8 || out.plan.patches.size() >= kFmp4ChainMaxPatches) break;
        if (aborting(abort)) return {};
        Mp4Box box;
        if (!readBoxHeader(reader, p, fileSize, box)) {
            if (!maskGarbage()) stopped = true;
        } else if (box.is("moof")) {
            bool checked = false;
            // A length that reaches past the file cannot be checked; such a moof goes straight to
            // being measured from its children.
            if (!box.runsToEnd() && box.size <= fileSize - p) {
                std::int64_t end = -1;
                bool every = false;
                if (checkMoofAt(reader, p, fileSize, abort, &end, known, &every)) {
                    checked = true;
                    if (every) {
                        p = end;
                        anchored = true;
                    } else if (!maskMoof(true)) {
                        stopped = true;
                    }
                }
            }
            if (!checked) {
                std::int64_t end = -1;
                const Measure measured = measureMoof(reader, box, fileSize, abort, end);
                if (measured == Measure::aborted) return {};
                const std::int64_t length = end - p;
                if (measured == Measure::failed || length > kFmp4MaxMoofSize) {
                    if (!maskMoof(false)) stopped = true;
                } else {
                    // A 64-bit header keeps its form: the largesize carries the length.
                    out.add(boxLengthPatch(p, box, length), "moof@" + std::to_string(p) + " 长度校正; ", p, p + box.headerSize);
                    p = end;
                    anchored = true;
                }
            }
        } else if (box.is("mdat") && box.runsToEnd() && anchored) {
            // The start of the moof found becomes the end of the mdat: an mdat at 1,000 with the
            // next sound moof at 9,000 gets length 8,000.
            const std::int64_t next = findNextSoundMoof(reader, p + box.headerSize, fileSize, abort, known);
            const std::int64_t length = next - p;
            if (next < 0 || (box.headerSize == 8 && length > 0xFFFFFFFFLL)) {
                stopped = true;
            } else {
                out.add(boxLengthPatch(p, box, length), "mdat@" + std::to_string(p) + " 长度校正; ", p, p + box.headerSize);
                p = next;
            }
        } else if (box.runsToEnd()) {
            break;  // the last box of a file that is not (or no longer) a fragment chain
        } else if (box.size > fileSize - p) {
            if (!maskGarbage()) stopped = true;
        } else {
            // A box that fits in the file is stepped over by its length alone. If that length is
            // wrong, it shows only at the position it leads to, which the next step judges.
            p = box.end();
        }
        if (stopped) break;
    }
    // A search cut short by an abort returns -1 just like one that found nothing. Without this
    // second test the patches gathered so far would be returned as if the walk had finished.
    if (aborting(abort)) return {};
    if (out.plan.patches.empty()) return out.plan;
    out.plan.kind = "fmp4-chain";
    if (stopped) out.plan.evidence += "链在@" + std::to_string(p) + " 之后无法确认; ";
    return out.plan;
}

RecoveryPlan planFmp4ChainAtEarlyEof(const qx::PositionalReader& reader, std::int64_t fileSize,
                                     const qx::EarlyEofQuery& query, std::int64_t*, std::int64_t*,
                                     const std::function<bool()>& stop) {
    if (!query.isMp4Family) return {};
    // The two unnamed offset pointers are left as the caller set them. stop outlives the call, so
    // its address can serve as the abort test.
    return planFmp4Chain(reader, fileSize, &stop);
}

}  // namespace qxresil

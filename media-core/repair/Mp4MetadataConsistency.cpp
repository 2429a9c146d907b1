/*
 * Cross-checks redundant facts in an MP4 movie box and turns each provable contradiction into
 * small byte patches, then has the host reopen the input with them. The planning function walks
 * the top-level boxes to the movie box, reads the movie timescale and passes the tracks one by one
 * to a single TrackPlanner. That planner appends patches and evidence to one plan and names to one
 * label list, both shared by all tracks; the labels are joined into the plan's kind only at the
 * end. A check that lacks a confirming second source returns without patching, so doubt leaves the
 * field as it is. The movie timescale has to be set before the first track is planned, because the
 * timing check does nothing while it is zero.
 */
#include "repair/Mp4MetadataConsistency.hpp"

#include "io/Av1Obu.hpp"
#include "io/IoSwitches.hpp"
#include "io/NalChainChecks.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/ByteOrder.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/SequenceParameterSet.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qxresil {

namespace {

// The movie box must be among the first 64 top-level boxes.
constexpr int kTopLevelBoxesPassed = 63;
// A longer table is not refused: its first 4,096 entries are checked, which bounds the read to
// 49,152 bytes.
constexpr std::uint32_t kMaxStscEntries = 4096;
// Unlike the stsc limit, a count above this skips the table altogether, and with it both timing
// repairs.
constexpr std::uint32_t kMaxSttsEntries = 65536;
constexpr std::int64_t kMaxConfigRecordBox = 65536;
constexpr std::int64_t kMaxFirstSample = 8 << 20;
// A visual sample entry: 8-byte header plus 78 bytes of fields, then its boxes.
constexpr std::int64_t kVisualEntryFields = 86;
// The 86 bytes above, an 8-byte child box header and one payload byte: 86 + 8 + 1 = 95. Anything
// smaller cannot hold a configuration record with content.
constexpr std::int64_t kMinVisualEntry = 95;
// The check is logged when it finds a plan or takes longer than this.
constexpr double kSlowCheckMs = 2.0;

// Compares exactly four bytes, so the type needs no terminator, but the literal must have at least
// four characters.
bool sameFourcc(const std::array<std::uint8_t, 4>& type, const char* fourcc) {
    return std::memcmp(type.data(), fourcc, 4) == 0;
}

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// The tolerance is relative to the larger value: 99 agrees with 100, 97 does not. Two zeros also
// agree, so callers rule out zero first.
bool withinTwoPercent(double a, double b) { return std::fabs(a - b) <= 0.02 * std::max(a, b); }

// The rounded value when x is integral to within rounding noise, else 0.
std::int64_t integral(double x) {
    // 9e15 lies just below 2^53, up to which a double holds every integer exactly; the limit also
    // keeps the final cast in range.
    if (!std::isfinite(x) || std::fabs(x) > 9e15) return 0;
    const double r = std::round(x);
    // The slack grows with the value. 90000 / 29.97 = 3003.003 is off by 0.003, within 0.004, and
    // gives 3003; 12288 / 25 = 491.52 gives 0. A result that rounds to 0 is the same as no result.
    if (r == 0 || std::fabs(r - x) >= 1e-6 * x + 0.001) return 0;
    return static_cast<std::int64_t>(r);
}

// The offset is absolute in the file. Four bytes replace four, so no box changes size or position.
Patch be32Patch(std::int64_t offset, std::uint32_t value) {
    Patch p{offset, {}};
    appendBe32(p.bytes, value);
    return p;
}

// An AV1 sample as a chain of OBUs with size fields, ending exactly at its end.
bool av1ObuChainClean(const std::uint8_t* data, std::size_t length) {
    // Without this an empty sample would skip the loop and count as a complete chain.
    if (length == 0) return false;
    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t h = data[pos];
        const int type = qx::av1ObuType(h);
        // Without a size field the end of the OBU is unknown and the chain cannot be followed.
        if (qx::av1ObuForbiddenBit(h) || !qx::av1ObuHasSizeField(h)) return false;
        // The reserved OBU types are refused, which makes it less likely that unrelated bytes pass
        // as a chain.
        if (!((type >= qx::kObuSequenceHeader && type <= qx::kObuTileList) || type == qx::kObuPadding)) return false;
        pos += qx::av1ObuHasExtension(h) ? 2 : 1;
        // The extension byte may lie past the end. Stopping here keeps the unsigned length - pos
        // below from wrapping.
        if (pos > length) return false;
        std::uint32_t size = 0;
        const int sizeBytes = qx::readAnnexBLeb128(data + pos, length - pos, size);
        if (sizeBytes <= 0) return false;
        pos += static_cast<std::size_t>(sizeBytes);
        // Comparing with the remaining bytes avoids overflow in a sum. It also means pos never
        // passes length, so leaving the loop proves an exact fit. The bytes 12 00 (hex) are a
        // whole chain: type 2 with a size field, size 0, pos 2.
        if (size > length - pos) return false;
        pos += static_cast<std::size_t>(size);
    }
    return true;
}

// One configuration record found in a video sample entry.
struct ConfigRecord {
    const char* boxType = "";
    const char* fourcc = "";  // the FourCC the record implies
    // Bytes in the length prefix before each NAL unit, 1 to 4. The AV1 path does not read it.
    int nalLengthSize = 4;
    bool hevc = false;
    bool av1 = false;
};

bool fourccAgrees(const ConfigRecord& record, const std::array<std::uint8_t, 4>& type) {
    static const char* const kAvc[] = {"avc1", "avc2", "avc3", "avc4", "dva1", "dvav"};
    static const char* const kHevc[] = {"hvc1", "hvc2", "hev1", "hev2", "dvh1", "dvhe"};
    if (record.av1) return sameFourcc(type, "av01");
    // Both arrays must keep the same number of elements. With different lengths the conditional
    // would decay to a pointer and the range-for would not compile.
    for (const char* f : record.hevc ? kHevc : kAvc)
        if (sameFourcc(type, f)) return true;
    return false;
}

// Works on one track at a time. It holds references to the caller's reader, plan and labels, so it
// must not outlive them, and it is initialised by position, so the order of the fields matters.
struct TrackPlanner {
    const qx::PositionalReader& reader;
    std::int64_t fileSize;
    const AbortTest* abort;
    // Units per second of the tkhd duration and the edit's segment duration; the media timescale
    // of a track is a separate value.
    std::uint32_t movieTimescale = 0;
    RecoveryPlan& plan;
    std::vector<std::string>& labels;

    std::vector<Mp4Box> entryChildren(const Mp4Box& entry) const {
        std::vector<Mp4Box> kids;
        // A failed listing is dropped whole: with a partial one, a record could look like the only
        // one while another was still unread.
        if (!listChildBoxes(reader, entry.offset + kVisualEntryFields, entry.end(), nullptr, &kids, abort))
            kids.clear();
        return kids;
    }

    // Relies on the caller having found exactly one sample description, which makes 1 the only
    // index that can be right.
    void checkStscDescriptions(const Mp4TrackBoxes& t) {
        const Mp4Box& stsc = t.stsc;
        const std::vector<std::uint8_t> head = readBytes(reader, stsc.payloadOffset() + 4, 4);
        const std::uint32_t count = head.size() == 4 ? readBe32(head.data()) : 0;
        if (stsc.size < stsc.headerSize + 8) return;
        // The declared count must fit in the box at 12 bytes per entry; otherwise the reads and
        // patches could land in whatever follows.
        if (static_cast<std::uint64_t>(stsc.size - stsc.headerSize - 8) / 12 < count) return;
        const std::uint32_t n = std::min(count, kMaxStscEntries);
        if (n == 0) return;
        const std::vector<std::uint8_t> entries = readBytes(reader, stsc.payloadOffset() + 8, std::size_t{n} * 12);
        int patched = 0;
        // Bounded by the bytes actually read, so a short read checks only whole entries.
        for (std::size_t i = 0; (i + 1) * 12 <= entries.size(); ++i) {
            if (readBe32(entries.data() + i * 12 + 8) == 1) continue;
            // The description index is the third word of an entry: 4 bytes of version and flags, 4
            // of count and 8 of earlier fields make 16. With an 8-byte header, entry 2 is patched
            // at stsc.offset + 8 + 16 + 24.
            plan.patches.push_back(
                be32Patch(stsc.offset + stsc.headerSize + 16 + 12 * static_cast<std::int64_t>(i), 1));
            ++patched;
        }
        if (patched == 0) return;
        // One label per track, however many entries were patched.
        labels.push_back("mp4-stsc-desc");
        plan.evidence += std::to_string(patched) + " 条 stsc 引用不存在的 sample description（stsd 只有 1 项）→ 1; ";
    }

    // Needs two witnesses against the stored tag: a single valid configuration record, and a first
    // sample that parses as the format this record describes.
    void checkCodecTag(const Mp4TrackBoxes& t, const Mp4Box& entry) {
        ConfigRecord found;
        // Counts valid records of all three kinds. With two or more there is no telling which one
        // describes the samples, so the tag stays.
        int valid = 0;
        for (const Mp4Box& child : entryChildren(entry)) {
            if (child.size > kMaxConfigRecordBox || child.size <= child.headerSize) continue;
            const auto want = static_cast<std::size_t>(child.payloadSize());
            const std::vector<std::uint8_t> p = readBytes(reader, child.payloadOffset(), want);
            if (p.size() != want) continue;
            if (child.is("avcC") && qx::avcConfigRecordValid(p.data(), p.size())) {
                // The low two bits of byte 4 store the NAL length size minus one, so 3 means
                // 4-byte prefixes. In hvcC the same bits sit in byte 21.
                found = ConfigRecord{"avcC", "avc1", (p[4] & 3) + 1, false, false};
                ++valid;
            } else if (child.is("hvcC") && p.size() > 22 && p[0] == 1 &&
                       qx::hevcConfigRecordValid(p.data(), p.size())) {
                found = ConfigRecord{"hvcC", "hvc1", (p[21] & 3) + 1, true, false};
                ++valid;
            } else if (child.is("av1C") && p.size() > 3 && p[0] == 0x81) {
                // The byte 0x81 tested above is the av1C marker bit together with version 1.
                found = ConfigRecord{"av1C", "av01", 4, false, true};
                ++valid;
            }
        }
        if (valid != 1 || fourccAgrees(found, entry.type)) return;
        // The first chunk begins with the track's first sample, so the chunk offset is also the
        // sample's offset.
        const std::int64_t offset = firstChunkOffset(reader, t);
        const std::int64_t size = firstSampleSize(reader, t);
        // Also catches the -1 both helpers return on failure. Subtracting the size from the file
        // size, instead of adding it to an offset taken from the file, avoids signed overflow.
        if (offset < 0 || size < 1 || size > kMaxFirstSample || offset > fileSize - size) return;
        const std::vector<std::uint8_t> sample = readBytes(reader, offset, static_cast<std::size_t>(size));
        if (static_cast<std::int64_t>(sample.size()) != size) return;
        if (found.av1) {
            if (!av1ObuChainClean(sample.data(), sample.size())) return;
        } else {
            // A chain that fits is not enough; the sample must also contain a picture before the
            // tag is changed.
            bool picture = false;
            if (!qx::nalChainCoversBuffer(sample.data(), sample.size(), found.nalLengthSize, found.hevc, &picture) ||
                !picture)
                return;
        }
        // The type follows the 4-byte size at the start of the box header, and the new tag is just
        // as long, so only the name changes.
        Patch patch{entry.offset + 4, std::vector<std::uint8_t>(found.fourcc, found.fourcc + 4)};
        plan.patches.push_back(std::move(patch));
        labels.push_back("mp4-codec-tag");
        plan.evidence += "sample entry '" + entry.typeName() + "' 与其唯一合法的配置记录（" + found.boxType +
                         "）及首样本码流不符 → '" + found.fourcc + "'; ";
    }

    // The frame rate of the first avcC's SPS timing; 0 without one.
    double spsFrameRate(const Mp4Box& entry) const {
        // Only avcC records are consulted below. A track without one gets 0, and checkTiming then
        // leaves it alone.
        if (entry.size < kMinVisualEntry) return 0;
        double rate = 0;
        for (const Mp4Box& child : entryChildren(entry)) {
            if (!child.is("avcC") || child.size > kMaxConfigRecordBox || child.payloadSize() < 7) continue;
            const auto want = static_cast<std::size_t>(child.payloadSize());
            const std::vector<std::uint8_t> p = readBytes(reader, child.payloadOffset(), want);
            if (p.size() != want || !qx::avcConfigRecordValid(p.data(), p.size())) continue;
            // In avcC the first SPS has its length in bytes 6 and 7 and its data from byte 8.
            const std::size_t spsLength = platform::readBe16(p.data() + 6);
            if (spsLength > p.size() - 8) continue;
            const auto sps = platform::parseH264SequenceParameterSet({p.data() + 8, spsLength});
            // H.264 timing counts two ticks per frame, hence the factor 2: 60000 / (2 × 1001) is
            // about 29.97 frames per second.
            if (sps && sps->timingPresent)
                rate = static_cast<double>(sps->timeScale) / (2.0 * static_cast<double>(sps->numUnitsInTick));
        }
        return rate;
    }

    // Handles two exclusive cases, a zero timescale with usable sample durations and a usable
    // timescale with all durations zero. Each derives the missing value from the SPS frame rate
    // and accepts it only if the resulting length matches the track duration.
    void checkTiming(const Mp4TrackBoxes& t, const Mp4Box& entry) {
        if (!t.hasMdhd || !t.hasTkhd || movieTimescale == 0) return;
        const std::vector<std::uint8_t> mdhd = readBytes(reader, t.mdhd.payloadOffset(), 32);
        const std::vector<std::uint8_t> tkhd = readBytes(reader, t.tkhd.payloadOffset(), 40);
        // A version 0 mdhd payload has just 24 bytes, so that is the minimum. A version 1 box cut
        // short before its duration yields duration 0, which the second repair refuses.
        if (mdhd.size() < 24 || tkhd.size() < 40) return;
        std::uint32_t timescale = 0;
        std::uint64_t mediaDuration = 0;
        std::int64_t timescaleField = 0;
        // Version 1 stores the creation and modification times in 8 bytes each instead of 4, which
        // moves the timescale from byte 12 to byte 20.
        if (mdhd[0] == 1) {
            timescale = readBe32(mdhd.data() + 20);
            mediaDuration = mdhd.size() >= 32 ? readBe64(mdhd.data() + 24) : 0;
            timescaleField = t.mdhd.offset + t.mdhd.headerSize + 20;
        } else {
            timescale = readBe32(mdhd.data() + 12);
            mediaDuration = readBe32(mdhd.data() + 16);
            timescaleField = t.mdhd.offset + t.mdhd.headerSize + 12;
        }
        // The same widening moves the tkhd duration from byte 20 to byte 28. It is in movie
        // timescale units, not those of mdhd.
        const std::uint64_t trackDuration = tkhd[0] == 1 ? readBe64(tkhd.data() + 28) : readBe32(tkhd.data() + 20);

        // The time-to-sample table.
        std::uint64_t total = 0;
        // Both start false, so a missing, oversized or unreadable table enables neither repair.
        bool allZero = false, uniform = false;
        std::uint32_t firstDelta = 0;
        std::size_t sttsEntries = 0;
        {
            const std::vector<std::uint8_t> head = readBytes(reader, t.stts.payloadOffset() + 4, 4);
            const std::uint32_t count = head.size() == 4 ? readBe32(head.data()) : 0;
            const std::int64_t room = t.stts.size - t.stts.headerSize - 8;
            if (count >= 1 && count <= kMaxSttsEntries && room >= 0 && room / 8 >= count) {
                const std::vector<std::uint8_t> e = readBytes(reader, t.stts.payloadOffset() + 8, std::size_t{count} * 8);
                sttsEntries = e.size() / 8;
                if (sttsEntries > 0) {
                    allZero = uniform = true;
                    firstDelta = readBe32(e.data() + 4);
                    for (std::size_t i = 0; i < sttsEntries; ++i) {
                        // Sums the sample counts, not durations. At most 65,536 values of 32 bits
                        // cannot overflow 64 bits.
                        total += readBe32(e.data() + 8 * i);
                        const std::uint32_t delta = readBe32(e.data() + 8 * i + 4);
                        allZero = allZero && delta == 0;
                        uniform = uniform && delta == firstDelta;
                    }
                }
            }
        }

        const double rate = spsFrameRate(entry);
        if (rate <= 0) return;

        // The track's duration in seconds and the edit's media start.
        double d = trackDuration == 0 ? 0.0 : static_cast<double>(trackDuration) / movieTimescale;
        // Counted in media timescale units, unlike the duration in seconds: the media that the
        // edit skips before playback starts.
        double e = 0;
        if (t.hasElst) {
            const std::vector<std::uint8_t> elst = readBytes(reader, t.elst.payloadOffset(), 28);
            if (elst.size() >= 20) {
                // Only a single edit can be compared with the media length. With any other count
                // the duration becomes 0, which blocks both repairs.
                if (readBe32(elst.data() + 4) == 1) {
                    std::uint64_t segment = 0;
                    std::int64_t mediaTime = 0;
                    if (elst[0] == 1 && elst.size() >= 28) {
                        segment = readBe64(elst.data() + 8);
                        mediaTime = static_cast<std::int64_t>(readBe64(elst.data() + 16));
                    } else {
                        segment = readBe32(elst.data() + 8);
                        // The signed 32-bit cast keeps a stored -1 negative; widening it unsigned
                        // would give 4294967295.
                        mediaTime = static_cast<std::int32_t>(readBe32(elst.data() + 12));
                    }
                    // A media time of -1 marks an empty edit, which skips no media.
                    if (mediaTime < 0) mediaTime = 0;
                    // The edit and the track header must agree before either is used as a witness;
                    // if they differ, the zero duration stops the repairs.
                    d = segment != 0 && withinTwoPercent(static_cast<double>(segment), static_cast<double>(trackDuration))
                            ? static_cast<double>(segment) / movieTimescale
                            : 0.0;
                    e = static_cast<double>(mediaTime);
                } else {
                    d = 0;
                    e = 0;
                }
            }
        }

        const double totalD = static_cast<double>(total);
        // An all-zero table is uniform too, so the test of firstDelta is what separates this case
        // from the next.
        if (timescale == 0 && uniform && firstDelta != 0 && total != 0 && d > 0) {
            // Frames per second times units per frame gives units per second: 25 × 512 = 12800.
            const std::int64_t candidate = integral(rate * firstDelta);
            if (candidate <= 0 || candidate > std::numeric_limits<std::uint32_t>::max()) return;
            // For 250 samples of 512 units, no edit start and timescale 12800, this is 128000 /
            // 12800 = 10 seconds, to be compared with the track duration.
            const double predicted = (totalD * firstDelta - e) / static_cast<double>(candidate);
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // lengths, as when the edit starts beyond the media.
            if (!(predicted > 0) || !withinTwoPercent(predicted, d)) return;
            plan.patches.push_back(be32Patch(timescaleField, static_cast<std::uint32_t>(candidate)));
            labels.push_back("mp4-timescale");
            plan.evidence += "mdhd.timescale=0 → " + std::to_string(candidate) + "（stts delta " +
                             std::to_string(firstDelta) + " × VUI 帧率 " + fixed6(rate) + "，与 tkhd/mvhd 轨时长 " +
                             fixed6(d) + "s 互证）; ";
            return;
        }
        if (timescale != 0 && allZero && total != 0) {
            // The inverse of the first case: timescale 12800 at 25 frames per second gives 512
            // units per sample.
            const std::int64_t delta = integral(static_cast<double>(timescale) / rate);
            if (delta <= 0 || delta > std::numeric_limits<std::uint32_t>::max()) return;
            const double span = totalD * static_cast<double>(delta);
            // The mdhd duration must match within two samples. With delta 512 and 250 samples,
            // 128000 may differ by up to 1024.
            if (mediaDuration == 0 || std::fabs(span - static_cast<double>(mediaDuration)) > 2.0 * delta) return;
            const double predicted = (span - e) / timescale;
            if (!(d > 0) || !(predicted > 0) || !withinTwoPercent(predicted, d)) return;
            // Each entry gets the same delta at its second word: 4 bytes of version and flags, 4
            // of count and 4 of sample count make 12, plus 8 per earlier entry.
            for (std::size_t i = 0; i < sttsEntries; ++i)
                plan.patches.push_back(be32Patch(t.stts.offset + t.stts.headerSize + 12 + 8 * static_cast<std::int64_t>(i),
                                                 static_cast<std::uint32_t>(delta)));
            labels.push_back("mp4-time-infer");
            plan.evidence += "stts 全部 delta=0 → 推断 " + std::to_string(delta) + "（timescale " +
                             std::to_string(timescale) + " / VUI 帧率 " + fixed6(rate) + "，count×delta 与 mdhd.duration " +
                             std::to_string(mediaDuration) + " 及 tkhd/mvhd 轨时长互证；时间为推断值）; ";
        }
    }

    void track(const Mp4Box& trak) {
        Mp4TrackBoxes t;
        if (!parseMp4Track(reader, trak, t, abort)) return;
        // Sixteen bytes cover version, flags, entry count and the header of the first sample
        // entry.
        const std::vector<std::uint8_t> head = readBytes(reader, t.stsd.payloadOffset(), 16);
        if (head.size() < 16) return;
        const std::uint32_t entries = readBe32(head.data() + 4);
        if (entries == 0) return;
        Mp4Box entry;
        const bool usable = readBoxHeader(reader, t.stsd.payloadOffset() + 8, t.stsd.end(), entry) &&
                            entry.size <= t.stsd.end() - entry.offset;
        const bool video = sameFourcc(t.handlerType, "vide");
        // With one description, index 1 is the only valid one and the entry applies to all
        // samples. With several, the stsc and codec tag checks would have to guess, so only timing
        // is checked, using the first entry.
        if (entries == 1) {
            // Runs ahead of the video test, so audio and other tracks get this repair too.
            checkStscDescriptions(t);
            if (!video || !usable) return;
            // An encrypted entry is named encv whatever its codec, so a mismatch with its
            // configuration record is expected there.
            if (!entry.is("encv") && entry.size >= kMinVisualEntry) checkCodecTag(t, entry);
            checkTiming(t, entry);
        } else if (video && usable) {
            checkTiming(t, entry);
        }
    }
};

}  // namespace

std::int64_t firstChunkOffset(const qx::PositionalReader& reader, const Mp4TrackBoxes& track) {
    const std::int64_t payload = track.chunkOffsets.payloadOffset();
    const std::vector<std::uint8_t> head = readBytes(reader, payload + 4, 4);
    if (head.size() != 4 || readBe32(head.data()) == 0) return -1;
    // The 64-bit form of the table has 8-byte entries, the plain one 4-byte entries.
    const std::size_t width = track.chunkOffsets64 ? 8 : 4;
    const std::vector<std::uint8_t> first = readBytes(reader, payload + 8, width);
    if (first.size() != width) return -1;
    const std::uint64_t v = track.chunkOffsets64 ? readBe64(first.data()) : readBe32(first.data());
    // A larger value would become negative in the signed result and could be taken for a failure
    // code.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int64_t>(v);
}

std::int64_t firstSampleSize(const qx::PositionalReader& reader, const Mp4TrackBoxes& track) {
    const std::vector<std::uint8_t> head = readBytes(reader, track.stsz.payloadOffset(), 12);
    if (head.size() != 12) return -1;
    if (readBe32(head.data() + 8) == 0) return -1;
    const std::uint32_t common = readBe32(head.data() + 4);
    // A nonzero common size applies to all samples, and the box then has no size table to read.
    if (common != 0) return common;
    const std::vector<std::uint8_t> first = readBytes(reader, track.stsz.payloadOffset() + 12, 4);
    if (first.size() != 4) return -1;
    // The unsigned value widens without becoming negative, so -1 stays distinct. An entry of 0 is
    // returned as 0, which checkCodecTag refuses.
    return readBe32(first.data());
}

RecoveryPlan planMp4MetadataConsistency(const qx::PositionalReader& reader, std::int64_t fileSize,
                                        const AbortTest* abort) {
    RecoveryPlan plan;
    Mp4Box moov;
    std::int64_t pos = 0;
    for (int passed = 0;;) {
        if (fileSize - pos < 8 || aborting(abort)) return plan;
        Mp4Box box;
        // A moof ahead of the movie box means a fragmented file, whose samples are not described
        // by these tables.
        if (!readBoxHeader(reader, pos, fileSize, box) || box.size > fileSize - pos || box.is("moof")) return plan;
        if (box.is("moov")) {
            moov = box;
            break;
        }
        // Nothing can follow a box that extends to the end of the file, so the search ends there.
        if (box.sizeRunsToEnd || box.largeSizeRunsToEnd || ++passed >= kTopLevelBoxesPassed) return plan;
        pos = box.end();
    }
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, moov.payloadOffset(), moov.end(), nullptr, &children, abort)) return plan;

    std::vector<std::string> labels;
    TrackPlanner planner{reader, fileSize, abort, 0, plan, labels};
    // A pass of its own, so the movie timescale is known even when mvhd comes after a trak. An
    // mvhd that cannot be read leaves it 0, which turns off only the timing repairs.
    for (const Mp4Box& child : children) {
        if (!child.is("mvhd")) continue;
        const std::vector<std::uint8_t> mvhd = readBytes(reader, child.payloadOffset(), 24);
        if (mvhd.size() == 24) planner.movieTimescale = readBe32(mvhd.data() + (mvhd[0] == 1 ? 20 : 12));
    }
    for (const Mp4Box& child : children) {
        if (!child.is("trak")) continue;
        // An abort keeps what earlier tracks found but labels nothing.
        if (aborting(abort)) return plan;
        planner.track(child);
    }
    if (plan.patches.empty()) return plan;
    // Labels are not merged: two tracks with the same repair give that name twice.
    for (const std::string& label : labels) plan.kind += (plan.kind.empty() ? "" : "+") + label;
    // These offsets span only the first patch planned, in track order, not the whole range of
    // patches.
    plan.firstOffset = plan.patches.front().offset;
    plan.lastOffset = plan.patches.front().end();
    return plan;
}

bool tryMp4MetadataReopen(qx::RecoveryHost& host) {
    if (host.aborted()) return false;
    RecoveryPlan plan;
    // Holds the host by reference, and the planner gets a pointer to it, so both must live until
    // the callback below has returned.
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        // If the callback is not run, the plan stays empty and the function returns false.
        plan = planMp4MetadataConsistency(reader, size, &abort);
    });
    const double ms = static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0;
    if (qx::qxDebugEnabled() && (!plan.empty() || ms > kSlowCheckMs))
        platform::log::printf("[Demux] MP4 元数据一致性 %.2fms: %s %s\n", ms,
                              plan.empty() ? "无矛盾" : plan.kind.c_str(), plan.evidence.c_str());
    // An aborted plan can hold patches but has no kind, so the kind is tested too. The host is
    // asked again because an abort may have come after planning.
    if (plan.patches.empty() || plan.kind.empty() || host.aborted()) return false;
    // A new codec tag or time base changes the streams on purpose.
    const bool changesStreams = plan.kind.find("mp4-codec-tag") != std::string::npos ||
                                plan.kind.find("mp4-timescale") != std::string::npos ||
                                plan.kind.find("mp4-time-infer") != std::string::npos;
    // The recovery is noted only after the reopen succeeds, so a refused attempt leaves no note.
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, changesStreams)) return false;
    host.noteOpenRecovery(plan.kind, "MP4 元数据自相矛盾，候选恢复 " + plan.kind + "：" + plan.evidence);
    return true;
}

}  // namespace qxresil

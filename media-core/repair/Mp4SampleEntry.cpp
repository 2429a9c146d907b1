/*
 * Reads a track's sample description and refuses it at the first thing a byte-level repair could
 * not reason about. parseSampleEntry checks the entry, its data reference and its children in file
 * order, then hands the one configuration record to parseAvcRecord or parseHevcRecord, which copy
 * out the parameter sets and check that the PPS belongs to the SPS. The output is filled along the
 * way, so its contents count only when the result is true.
 */
#include "repair/Mp4SampleEntry.hpp"

#include "io/AvcConfigRecord.hpp"
#include "io/HevcConfigRecord.hpp"
#include "io/SpsProgressive.hpp"
#include "platform/PictureParameterSet.hpp"

namespace qxresil {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counted from the entry's first byte: 8 of box header, 8 of general sample entry fields and 70 of
// visual fields. The child boxes start there.
constexpr std::int64_t kVisualEntryFields = 86;
// The 86 bytes above, an 8-byte child header and at least one byte of payload.
constexpr std::int64_t kMinVisualEntry = 95;
// Behind the 8-byte box header and 6 reserved bytes.
constexpr std::int64_t kDataReferenceIndexAt = 14;
// Version and flags (4), entry count (4) and a single 12-byte entry without a location string.
constexpr std::int64_t kDrefPayload = 20;
constexpr std::size_t kHevcParamSetMin = 3;

// The media lie in this file: one "url " entry with the self-contained flag.
bool mediaInSameFile(const qx::PositionalReader& reader, const Mp4TrackBoxes& t, const AbortTest* abort) {
    Mp4Box dinf, dref;
    if (!readChildBox(reader, t.minf, "dinf", dinf, abort) || !readChildBox(reader, dinf, "dref", dref, abort))
        return false;
    // The exact size rules out a second entry and a location string before a byte of the payload
    // is read.
    if (dref.size != dref.headerSize + kDrefPayload) return false;
    const Bytes p = readBytes(reader, dref.payloadOffset(), kDrefPayload);
    if (p.size() != kDrefPayload) return false;
    return readBe32(p.data() + 4) == 1 && readBe32(p.data() + 8) == 12 && p[12] == 'u' && p[13] == 'r' &&
           p[14] == 'l' && p[15] == ' ' && readBe32(p.data() + 16) == 1;
}

// Fills the H.264 side of out. The SPS is checked before the PPS because its id is what the PPS
// must refer to.
bool parseAvcRecord(const Bytes& record, Mp4SampleEntryInfo& out) {
    if (record.size() < 7 || !qx::avcConfigRecordValid(record.data(), record.size())) return false;
    out.nalLengthSize = qx::avcRecordLengthSize(record);
    // One SPS and one PPS, each kept.
    int spsCount = 0, ppsCount = 0;
    const bool whole = qx::walkAvcConfigSets(record, [&](int list, std::span<const std::uint8_t> unit) {
        if (unit.size() > kParamSetMaxBytes) return false;
        const bool isSps = list == qx::kAvcRecordSpsList;
        (isSps ? out.sps : out.pps).assign(unit.begin(), unit.end());
        // The counter is raised before the comparison, so a second set of the same kind returns
        // false and also leaves its count at 2; either one fails the record.
        return ++(isSps ? spsCount : ppsCount) == 1;
    });
    if (!whole || spsCount != 1 || ppsCount != 1) return false;
    if (!qx::avcSpsProgressiveValid(out.sps.data(), out.sps.data() + out.sps.size(), &out.spsId)) return false;
    const auto pps = platform::parseH264PictureParameterSetHeader(out.pps);
    // A PPS that names another SPS or uses more than one slice group is refused, as is one whose
    // flags could not be read.
    if (!pps || !pps->flagsRead || pps->spsId != static_cast<std::uint32_t>(out.spsId) ||
        pps->numSliceGroupsMinus1 != 0)
        return false;
    out.ppsId = static_cast<int>(pps->ppsId);
    out.isHevc = false;
    return true;
}

bool parseHevcRecord(const Bytes& record, Mp4SampleEntryInfo& out) {
    if (record.size() < qx::kHevcRecordHeaderBytes || !qx::hevcConfigRecordValid(record.data(), record.size()))
        return false;
    // The low two bits hold the length size minus one, so a value of 3 means 4-byte lengths.
    out.nalLengthSize = (record[21] & 3) + 1;
    // One VPS, SPS and PPS, each kept.
    bool haveVps = false, haveSps = false, havePps = false;
    const bool whole = qx::walkHevcConfigArrays(record, [&](int type, std::span<const std::uint8_t> unit) {
        Bytes* keep = type == 32 ? &out.vps : type == 33 ? &out.sps : type == 34 ? &out.pps : nullptr;
        bool* seen = type == 32 ? &haveVps : type == 33 ? &haveSps : type == 34 ? &havePps : nullptr;
        // Units other than VPS (32), SPS (33) and PPS (34), such as SEI, are passed over and do
        // not fail the record.
        if (!keep) return true;
        if (*seen || unit.size() < kHevcParamSetMin || unit.size() > kParamSetMaxBytes) return false;
        keep->assign(unit.begin(), unit.end());
        *seen = true;
        return true;
    });
    if (!whole || !haveVps || !havePps || !haveSps) return false;
    if (!qx::hevcSpsProgressiveValid(out.sps.data(), out.sps.data() + out.sps.size(), &out.spsId)) return false;
    const auto pps = platform::parseHevcPictureParameterSetHeader(out.pps);
    if (!pps || pps->spsId != static_cast<std::uint32_t>(out.spsId)) return false;
    out.ppsId = static_cast<int>(pps->ppsId);
    out.isHevc = true;
    return true;
}

}  // namespace

bool parseSampleEntry(const qx::PositionalReader& reader, const Mp4TrackBoxes& track, Mp4SampleEntryInfo& out,
                      const AbortTest* abort) {
    out = Mp4SampleEntryInfo{};
    const Bytes head = readBytes(reader, track.stsd.payloadOffset(), 8);
    // The entry count follows the 4 bytes of version and flags. With more than one entry, the
    // samples could use different configurations.
    if (head.size() != 8 || readBe32(head.data() + 4) != 1) return false;
    Mp4Box entry;
    // The entry has to fill the stsd exactly; bytes left over behind it fail the track.
    if (!readBoxHeader(reader, track.stsd.payloadOffset() + 8, track.stsd.end(), entry) ||
        entry.size < kMinVisualEntry || entry.end() != track.stsd.end())
        return false;
    const bool fourccHevc = entry.is("hvc1") || entry.is("hev1");
    if (!fourccHevc && !entry.is("avc1") && !entry.is("avc3")) return false;
    const Bytes dataRef = readBytes(reader, entry.offset + kDataReferenceIndexAt, 2);
    // Index 1 names the first data reference, the only one that mediaInSameFile accepts.
    if (dataRef.size() != 2 || dataRef[0] != 0 || dataRef[1] != 1) return false;
    if (!mediaInSameFile(reader, track, abort)) return false;

    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, entry.offset + kVisualEntryFields, entry.end(), nullptr, &children, abort) ||
        children.empty())
        return false;
    const Mp4Box* record = nullptr;
    for (const Mp4Box& c : children) {
        // A sinf child carries protection information, so the sample bytes could not be read as
        // plain NAL units.
        if (c.is("sinf")) return false;
        if (!c.is("avcC") && !c.is("hvcC")) continue;
        // A second record of either codec makes the choice ambiguous and fails the entry.
        if (record) return false;
        record = &c;
    }
    // The size is bounded before the payload is read, which also bounds the allocation.
    if (!record || record->size > kSampleEntryMaxRecord || record->size <= record->headerSize) return false;
    const Bytes bytes = readBytes(reader, record->payloadOffset(), static_cast<std::size_t>(record->payloadSize()));
    if (bytes.size() != static_cast<std::size_t>(record->payloadSize())) return false;
    const bool recordHevc = record->is("hvcC");
    // The record must match the entry's own type: an avcC inside an hvc1 entry is refused.
    if (recordHevc != fourccHevc) return false;
    const bool accepted = recordHevc ? parseHevcRecord(bytes, out) : parseAvcRecord(bytes, out);
    return accepted && out.nalLengthSize > 0 && out.isHevc == fourccHevc;
}

}  // namespace qxresil

/*
 * Finds out how one H.264 or HEVC sample frames its NAL units and builds a decoder configuration
 * from the parameter sets inside that sample. Each possible framing, length prefixes of 4 down to
 * 1 bytes and then Annex B start codes, is walked over the whole sample, and a framing whose units
 * fill a complete census becomes a candidate. The caller's extradata or already known layout is
 * reduced to a wanted framing, which only settles a choice between several candidates. The
 * winner's census then yields either start-coded parameter sets or an avcC/hvcC record. Nothing is
 * kept between calls.
 */
#include "io/AccessUnitAnalysis.hpp"

#include "io/ParameterSetCensus.hpp"

#include "platform/DecoderConfigRecord.hpp"

#include <optional>
#include <utility>

namespace qx {

namespace {

// These values leave through BitstreamLayout.kind and come back in through wantedFromLayout, so
// they must agree with what the users of that struct store.
constexpr std::uint8_t kLengthPrefixed = 1;
constexpr std::uint8_t kAnnexB = 2;
// In an hvcC record the low two bits of byte 21 hold the length size minus one; the fixed part of
// the record is 23 bytes long.
constexpr std::size_t kHevcRecordLengthSizeByte = 21;
constexpr int kHevcRecordMinBytes = 23;

// What the caller asks for when several framings fit; nullopt asks for nothing.
struct WantedFraming {
    std::uint8_t kind = 0;
    // Compared only for length-prefixed framing; with Annex B the 4 is a filler.
    std::int32_t nalLengthSize = 4;
};

// Accepts 00 00 01 with up to two further zero bytes in front. Each form checks n first, so short
// buffers are never read past their end.
bool beginsWithStartCode(const std::uint8_t* p, std::size_t n) {
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return true;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return true;
    return n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 1;
}

// Missing extradata counts as a wish for Annex B, while extradata of an unknown shape gives no
// wish at all. A configuration record begins with version byte 1 and a start code with 0, so the
// two tests cannot both match.
std::optional<WantedFraming> wantedFromExtradata(const std::uint8_t* extradata, int size, bool hevc) {
    if (!extradata || size <= 0) return WantedFraming{kAnnexB, 4};
    const auto n = static_cast<std::size_t>(size);
    if (n > 6 && extradata[0] == 1) {
        // The field stores the size minus one: a byte of 0xFF gives (3) + 1 = 4, and 0xFD gives 2.
        if (!hevc) return WantedFraming{kLengthPrefixed, (extradata[4] & 3) + 1};
        if (size >= kHevcRecordMinBytes)
            return WantedFraming{kLengthPrefixed, (extradata[kHevcRecordLengthSizeByte] & 3) + 1};
        // A record too short for its fixed part may lack byte 21, so the usual 4 is assumed
        // instead of reading it.
        return WantedFraming{kLengthPrefixed, 4};
    }
    if (beginsWithStartCode(extradata, n)) return WantedFraming{kAnnexB, 4};
    return std::nullopt;
}

// A length size outside 1 to 4 or another kind becomes no wish, so an ambiguous sample then gets
// no answer.
std::optional<WantedFraming> wantedFromLayout(const BitstreamLayout& known) {
    if (known.kind == kLengthPrefixed && known.nalLengthSize >= 1 && known.nalLengthSize <= 4)
        return WantedFraming{kLengthPrefixed, known.nalLengthSize};
    if (known.kind == kAnnexB) return WantedFraming{kAnnexB, 4};
    return std::nullopt;
}

bool isPictureUnit(std::uint8_t header, bool hevc) {
    // The HEVC type sits in bits 1 to 6, so a header below 64 means a clear forbidden bit and a
    // type of 0 to 31, the slice range. 0x26 is type 19, a picture; 0x40 is type 32, a VPS.
    if (hevc) return header < 64;
    const int type = header & 0x1F;
    return (header & 0x80) == 0 && type >= 1 && type <= 5;
}

// Walks the sample as units behind L-byte lengths; calls each(unit, size) for
// every unit of a good walk (ends exactly at the end, two units or more, no
// forbidden bit, a picture unit among them). The walk is checked whole before
// any unit is handed on.
template <typename Each>
bool walkLengthPrefixed(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc, Each each) {
    const auto prefix = static_cast<std::size_t>(lengthSize);
    auto walk = [&](bool deliver) {
        std::size_t pos = 0;
        int units = 0;
        bool picture = false;
        // pos never passes size, so the subtraction cannot wrap. A tail no longer than a prefix
        // ends the loop and then fails the pos == size test.
        while (size - pos > prefix) {
            std::size_t n = 0;
            for (std::size_t i = 0; i < prefix; ++i) n = (n << 8) | data[pos + i];
            pos += prefix;
            // Refusing zero keeps the header read inside the unit. This also rejects most misread
            // framings: 00 00 00 01 67 64 00 1F taken with 4-byte lengths gives a one-byte unit,
            // then a length of 0x64001F or more.
            if (n == 0 || n > size - pos) return false;
            const std::uint8_t header = data[pos];
            if (header & 0x80) return false;
            picture = picture || isPictureUnit(header, hevc);
            if (deliver) each(data + pos, n);
            pos += n;
            ++units;
        }
        return pos == size && units >= 2 && picture;
    };
    if (!walk(false)) return false;
    walk(true);
    return true;
}

// The next 00 00 01 at or after from; size when there is none.
std::size_t findStartCode(const std::uint8_t* data, std::size_t size, std::size_t from) {
    // Written as i + 3 <= size so that a buffer under three bytes cannot wrap. With the loop's own
    // increment, the skip below advances three bytes.
    for (std::size_t i = from; i + 3 <= size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // no start code can end at i + 2, nor begin at i + 1
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return size;
}

// Unlike the length-prefixed walk, this hands units on as it goes and checks neither headers nor
// pictures. True means only that the sample opens with a start code; the census has to judge the
// rest.
template <typename Each>
bool walkAnnexB(const std::uint8_t* data, std::size_t size, Each each) {
    if (!beginsWithStartCode(data, size)) return false;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t code = findStartCode(data, size, pos);
        if (code >= size) break;
        const std::size_t begin = code + 3;
        const std::size_t next = findStartCode(data, size, begin);
        // A four-byte start code 00 00 00 01 begins one byte before its 00 00 01.
        const std::size_t end = (next < size && next > begin && data[next - 1] == 0) ? next - 1 : next;
        // Back-to-back start codes leave an empty unit, which is dropped. end is never below
        // begin, so pos moves forward on every round.
        if (end > begin) each(data + begin, end - begin);
        pos = end;
    }
    return true;
}

// A framing that fitted, kept with the parameter sets collected under it so that the sample needs
// no second walk.
template <typename Census>
struct Candidate {
    BitstreamLayout layout;
    Census census;
};

// Returns up to five candidates, or none for a null or too short sample.
template <typename Census>
std::vector<Candidate<Census>> framingCandidates(const std::uint8_t* sample, std::size_t length, bool hevc) {
    std::vector<Candidate<Census>> candidates;
    if (!sample || length < kAccessUnitAnalysisMinBytes) return candidates;
    for (int lengthSize = 4; lengthSize >= 1; --lengthSize) {
        // Each attempt needs a fresh census: a walk can succeed yet leave it incomplete, and those
        // units must not mix with the next framing's.
        Census census;
        const bool good = walkLengthPrefixed(sample, length, lengthSize, hevc,
                                             [&](const std::uint8_t* unit, std::size_t n) { census.addNal(unit, n); });
        if (good && census.isComplete()) {
            BitstreamLayout layout;
            layout.kind = kLengthPrefixed;
            layout.nalLengthSize = lengthSize;
            layout.hevc = hevc;
            candidates.push_back({layout, std::move(census)});
        }
    }
    Census census;
    if (walkAnnexB(sample, length, [&](const std::uint8_t* unit, std::size_t n) { census.addNal(unit, n); }) &&
        census.isComplete()) {
        BitstreamLayout layout;
        layout.kind = kAnnexB;
        layout.nalLengthSize = 4;
        layout.hevc = hevc;
        candidates.push_back({layout, std::move(census)});
    }
    return candidates;
}

// The result points into candidates, so the caller must keep that vector alive and unchanged while
// using it.
template <typename Census>
const Candidate<Census>* chooseCandidate(const std::vector<Candidate<Census>>& candidates,
                                         const std::optional<WantedFraming>& wanted) {
    if (candidates.empty()) return nullptr;
    // A sole candidate wins even against the wanted framing: the sample's own bytes outrank the
    // caller's hint.
    if (candidates.size() == 1) return &candidates.front();
    if (!wanted) return nullptr;
    const Candidate<Census>* chosen = nullptr;
    for (const auto& candidate : candidates) {
        if (candidate.layout.kind != wanted->kind) continue;
        if (wanted->kind == kLengthPrefixed && candidate.layout.nalLengthSize != wanted->nalLengthSize) continue;
        // No break is needed, since each framing occurs at most once among the candidates.
        chosen = &candidate;
    }
    return chosen;
}

// Writes four-byte start codes whatever length the sample used.
void appendAnnexBUnits(std::vector<std::uint8_t>& out, const std::vector<NalUnitBytes>& units) {
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
}

// The analysis with its decoder configuration record, ok when one was written.
template <typename Analysis>
Analysis withRecord(Analysis result, std::optional<std::vector<std::uint8_t>> record) {
    // When no record could be built, ok is false but the layout and counts already filled in still
    // reach the caller.
    result.ok = record.has_value();
    if (record) result.configRecord = std::move(*record);
    return result;
}

H264AccessUnitAnalysis analyzeH264(const std::uint8_t* sample, std::size_t length,
                                   const std::optional<WantedFraming>& wanted) {
    H264AccessUnitAnalysis result;
    const auto candidates = framingCandidates<H264ParameterSetCensus>(sample, length, false);
    const auto* chosen = chooseCandidate(candidates, wanted);
    if (!chosen) return result;
    const H264ParameterSetCensus& census = chosen->census;
    result.layout = chosen->layout;
    result.spsCount = static_cast<std::int32_t>(census.sps.size());
    result.ppsCount = static_cast<std::int32_t>(census.ppsRefs.size());
    if (chosen->layout.kind == kAnnexB) {
        // SPS go before PPS because a PPS refers to an SPS by id, and a decoder reading this in
        // order must know the SPS first.
        for (const auto& sps : census.sps) appendAnnexBUnits(result.configRecord, {sps.bytes});
        appendAnnexBUnits(result.configRecord, census.pps);
        result.ok = true;
        return result;
    }
    std::vector<platform::ParameterSet> sets;
    for (const auto& sps : census.sps) sets.emplace_back(sps.bytes);
    sets.insert(sets.end(), census.pps.begin(), census.pps.end());
    // The record announces the length size found in the sample, not the one in the extradata, so
    // it matches the units the decoder will be fed.
    return withRecord(std::move(result), platform::buildAvcC(sets, chosen->layout.nalLengthSize));
}

HevcAccessUnitAnalysis analyzeHevc(const std::uint8_t* sample, std::size_t length,
                                   const std::optional<WantedFraming>& wanted) {
    HevcAccessUnitAnalysis result;
    const auto candidates = framingCandidates<HevcParameterSetCensus>(sample, length, true);
    const auto* chosen = chooseCandidate(candidates, wanted);
    if (!chosen) return result;
    const HevcParameterSetCensus& census = chosen->census;
    result.layout = chosen->layout;
    result.layout.hevc = true;
    result.vpsCount = static_cast<std::int32_t>(census.vps.size());
    result.spsCount = static_cast<std::int32_t>(census.spsInfo.size());
    result.ppsCount = static_cast<std::int32_t>(census.ppsRefs.size());
    if (chosen->layout.kind == kAnnexB) {
        // VPS, SPS, PPS is the order of reference, each set naming one of the kind before it; the
        // hvcC path below gathers them in the same order.
        appendAnnexBUnits(result.configRecord, census.vps);
        appendAnnexBUnits(result.configRecord, census.sps);
        appendAnnexBUnits(result.configRecord, census.pps);
        result.ok = true;
        return result;
    }
    std::vector<platform::ParameterSet> sets(census.vps.begin(), census.vps.end());
    sets.insert(sets.end(), census.sps.begin(), census.sps.end());
    sets.insert(sets.end(), census.pps.begin(), census.pps.end());
    return withRecord(std::move(result), platform::buildHvcC(sets, chosen->layout.nalLengthSize));
}

}  // namespace

H264AccessUnitAnalysis analyzeH264AccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const std::uint8_t* extradata, int extradataSize) {
    return analyzeH264(sample, length, wantedFromExtradata(extradata, extradataSize, false));
}

HevcAccessUnitAnalysis analyzeHevcAccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const std::uint8_t* extradata, int extradataSize) {
    return analyzeHevc(sample, length, wantedFromExtradata(extradata, extradataSize, true));
}

H264AccessUnitAnalysis analyzeH264AccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const BitstreamLayout& known) {
    return analyzeH264(sample, length, wantedFromLayout(known));
}

HevcAccessUnitAnalysis analyzeHevcAccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const BitstreamLayout& known) {
    return analyzeHevc(sample, length, wantedFromLayout(known));
}

}  // namespace qx

/*
 * Sorts the units of one access unit into parameter sets, which go to the bank, and the rest,
 * which goes to the Annex B output, then resolves the PPS id named by the slices to its full
 * chain. The two load functions fill the same kind of bank from outside the bitstream: one from
 * hexadecimal text in the stream's metadata, the other from a packet's side data. The chain is
 * looked up after the loop, so sets carried in the same access unit count whatever their position.
 */
#include "decode/DoviElAccessUnit.hpp"

#include "decode/VideoParameterSets.hpp"
#include "io/DoviElAttachment.hpp"
#include "io/HevcConfigRecord.hpp"
#include "io/NalBitReader.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/dict.h>
}

#include <optional>
#include <string_view>

namespace qx {
namespace {

constexpr int kUnspecifiedWrapperType = 63;
constexpr int kRpuType = 62;
// Inside a wrapper, types 62 and 63 are skipped: neither an RPU nor a further wrapper belongs to
// the assembled layer.
constexpr int kMaxEnhancementType = 61;
constexpr int kFirstParameterSetType = 32;
constexpr int kLastParameterSetType = 34;
constexpr int kFirstIrapType = 16;
constexpr int kLastIrapType = 23;
// A wrapped unit: two outer header bytes and the enhancement unit's two.
constexpr std::size_t kMinWrappedBytes = 4;
constexpr std::size_t kMinUnitBytes = 2;
// A slice needs one payload byte besides its header to name its PPS.
constexpr std::size_t kMinSliceBytes = 3;
// first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag and a PPS id
// of at most 63 fit in the first two payload bytes.
constexpr std::size_t kSliceHeaderBytesRead = 2;
constexpr std::uint32_t kMaxPpsId = 63;

bool isIrap(int type) { return type >= kFirstIrapType && type <= kLastIrapType; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: the key's value is written in lower case
}

}  // namespace

bool buildDoviElAccessUnit(const std::vector<DoviNal>& nals, DoviParameterBank& bank, DoviParameterBank::Chain& chain,
                           std::vector<std::uint8_t>& bytes, bool& chainFound, bool& irap, bool separate) {
    // The outputs are reset first, but a false return can still leave part of the units in bytes
    // and earlier parameter sets in the bank.
    bytes.clear();
    chainFound = false;
    irap = false;
    std::optional<std::uint32_t> ppsId;
    for (const DoviNal& outer : nals) {
        if (!outer.data || outer.size < 1) continue;
        const int outerType = hevcNalType(outer.data[0]);
        // With separate, plain units are taken as they are, while type-63 units are still
        // unwrapped.
        if (outerType == kRpuType || (!separate && outerType != kUnspecifiedWrapperType)) continue;
        const bool wrapped = outerType == kUnspecifiedWrapperType;
        if (outer.size < (wrapped ? kMinWrappedBytes : kMinUnitBytes)) continue;
        const std::uint8_t* nal = wrapped ? outer.data + 2 : outer.data;
        const std::size_t size = wrapped ? outer.size - 2 : outer.size;
        const int type = hevcNalType(nal[0]);
        // The top bit of an HEVC unit header must be 0, and the low three bits of its second byte
        // hold the temporal id plus one, so 0 there is invalid. Such units are skipped without
        // failing the access unit.
        if ((nal[0] & 0x80) != 0 || (nal[1] & 0x07) == 0 || type > kMaxEnhancementType) continue;
        if (type < kFirstParameterSetType) {  // a slice
            if (size < kMinSliceBytes) return false;
            NalBitReader r(nal, size, kSliceHeaderBytesRead);
            r.readBits(1);                    // first_slice_segment_in_pic_flag
            if (isIrap(type)) r.readBits(1);  // no_output_of_prior_pics_flag
            // The largest accepted id, 63, takes 13 bits as an Exp-Golomb code; with the two flags
            // that makes 15 of the 16 bits the reader is given.
            const std::uint32_t id = r.readUe();
            if (!r.ok() || id > kMaxPpsId || (ppsId && *ppsId != id)) return false;
            ppsId = id;
            chainFound = true;
        }
        if (isIrap(type)) irap = true;
        if (type >= kFirstParameterSetType && type <= kLastParameterSetType) {
            if (!bank.addNal(nal, size, true)) return false;
        } else {
            vps::appendAnnexB(bytes, {nal, size});
        }
    }
    // An access unit without a slice, for example one with parameter sets only, succeeds with
    // chainFound false and chain untouched.
    if (!ppsId) return true;
    if (!bank.chainForPps(*ppsId, chain)) return false;
    // A decoder can start at an IRAP picture, so the sets go ahead of it. In-band sets were kept
    // out of bytes above and therefore do not appear twice.
    if (irap) {
        std::vector<std::uint8_t> front;
        for (const auto& set : chain) vps::appendAnnexB(front, set);
        bytes.insert(bytes.begin(), front.begin(), front.end());
    }
    return true;
}

void loadDoviElConfig(const AVCodecParameters* parameters, DoviParameterBank& bank) {
    if (!parameters) return;
    const AVPacketSideData* sd = av_packet_side_data_get(parameters->coded_side_data, parameters->nb_coded_side_data,
                                                         AV_PKT_DATA_STRINGS_METADATA);
    if (!sd || !sd->data || sd->size > kMaxDoviElStringsMetadataBytes) return;
    AVDictionary* dict = nullptr;
    if (av_packet_unpack_dictionary(sd->data, sd->size, &dict) < 0) {
        // A failed unpack may already have added entries, so the dictionary is freed here too.
        av_dict_free(&dict);
        return;
    }
    std::vector<std::uint8_t> record;
    bool ok = false;
    if (const AVDictionaryEntry* e = av_dict_get(dict, kDoviElConfigKey, nullptr, AV_DICT_MATCH_CASE)) {
        const std::string_view text(e->value);
        ok = text.size() % 2 == 0 && text.size() >= kMinDoviElConfigHexChars && text.size() <= kMaxDoviElConfigHexChars;
        record.reserve(ok ? text.size() / 2 : 0);
        for (std::size_t i = 0; ok && i < text.size(); i += 2) {
            const int high = hexDigit(text[i]);
            const int low = hexDigit(text[i + 1]);
            ok = high >= 0 && low >= 0;
            // Two digits make one byte: "4e" gives 4 and 14, hence 0x4e. One bad digit ends the
            // loop and the record is never parsed.
            if (ok) record.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
    }
    // text points into the dictionary, which is why this waits until the digits are converted.
    av_dict_free(&dict);
    if (ok) parseHevcConfigRecord(record.data(), record.size(), bank);
}

bool loadDoviElExtradata(const AVPacket* packet, DoviParameterBank& bank) {
    std::size_t size = 0;
    const std::uint8_t* record = packet ? av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size) : nullptr;
    if (!record) return true;
    // Parsing into a fresh bank and moving it over even on failure ensures that no set from before
    // the change can be resolved afterwards.
    DoviParameterBank fresh;
    const bool parsed = parseHevcConfigRecord(record, size, fresh);
    bank = std::move(fresh);
    return parsed;
}

}  // namespace qx

/*
 * Takes an access unit to a DoviReshape: the RPU NAL units are picked out, unescaped into rpu_,
 * padded, parsed by the library context and passed to acceptDoviMetadata for the profile checks
 * and the conversion. The context and the scratch vectors are shared between calls, so RPUs must
 * arrive in stream order. Failures inside parse go through fail, which flushes the context so that
 * later frames cannot refer to stale mappings.
 */
#include "decode/DoviParser.hpp"

#include "io/Crc32Msb.hpp"

#include <platform/BitReader.hpp>

extern "C" {
#include <libavcodec/defs.h>
#include <libavcodec/qx_dovi_parser.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace qx {
namespace {

constexpr std::uint8_t kRpuPrefix = 0x19;
// Room for four CRC bytes, the stop byte and at least one byte of data.
constexpr std::size_t kMinIntactRpuBytes = 6;
constexpr std::uint8_t kRpuStopByte = 0x80;

std::span<const std::uint8_t> withoutTrailingZeros(std::span<const std::uint8_t> bytes) {
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    return bytes.first(n);
}

}  // namespace

bool doviRpuIntact(std::span<const std::uint8_t> rpu) {
    const auto bytes = withoutTrailingZeros(rpu);
    // The stop byte follows the CRC, so it is checked here and left out of the sum below.
    if (bytes.size() < kMinIntactRpuBytes || bytes.back() != kRpuStopByte) return false;
    // The stored CRC-32/MPEG-2 is the last thing covered, so a match leaves 0.
    return crc32Mpeg2(bytes.data(), bytes.size() - 1) == 0;
}

bool unescapeDoviRpu(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    out.clear();
    // The search returns the payload's size when it finds no stray byte.
    if (platform::firstStrayEmulationPrevention(payload) != payload.size()) return false;
    out = platform::unescapeRbsp(payload);
    while (!out.empty() && out.back() == 0) out.pop_back();
    // parse reads the first two bytes unconditionally, hence the minimum of 2.
    return out.size() >= 2;
}

std::int32_t acceptDoviMetadata(const AVDOVIMetadata& metadata, std::int32_t profile, DoviReshape& out) {
    out = DoviReshape{};
    if (profile == 2 || profile == 3 || profile == 4 || profile == 6) {
        const AVDOVIRpuDataHeader& hdr = *av_dovi_get_header(&metadata);
        const AVDOVIColorMetadata& color = *av_dovi_get_color(&metadata);
        // Profiles 2 and 3 need 8 bits in both layers, 4 and 6 need 10.
        const int depth = profile <= 3 ? 8 : 10;
        const bool fixed = color.signal_eotf == 65535 && color.signal_eotf_param0 == 0 &&
                           color.signal_eotf_param1 == 0 && color.signal_eotf_param2 == 0 &&
                           hdr.spatial_resampling_filter_flag == 0 && hdr.ext_mapping_idc_0_4 == 0 &&
                           hdr.ext_mapping_idc_5_7 == 0 && hdr.bl_bit_depth == depth && hdr.el_bit_depth == depth;
        if (!fixed) return kDoviUnsupported;
    }
    // A parsed RPU that cannot be turned into a record counts as rejected.
    if (!convertDoviMetadata(metadata, out)) return kDoviMalformed;
    // These streams have no second layer to supply the residual, so the filled record is
    // discarded.
    if ((profile == 9 || profile == 20) && out.needsEnhancement) {
        out = DoviReshape{};
        return kDoviMalformed;
    }
    return kDoviParsed;
}

// The library takes the pointer's address; here that is the local copy, not the one in the
// unique_ptr.
void DoviParser::RpuContextFree::operator()(QXDoviParser* context) const {
    qx_dovi_parser_free(&context);
}

// Without a context (out of memory) every RPU fails to parse and counts as
// malformed; nothing else depends on it.
DoviParser::DoviParser(std::int32_t profile, std::int32_t blSignalCompatibilityId, std::int32_t metadataCompression)
    : profile_(profile),
      blSignalCompatibilityId_(blSignalCompatibilityId),
      metadataCompression_(metadataCompression),
      context_(qx_dovi_parser_create(profile, blSignalCompatibilityId, metadataCompression)) {}

DoviParser::~DoviParser() = default;

void DoviParser::reset() {
    qx_dovi_parser_flush(context_.get());
    pending_ = DoviReshape{};
    pendingResult_ = kDoviNothing;
    pendingTemporalId_ = -1;
}

// Returns the code it was given, so a caller can reset, clear the output and report in one
// statement.
std::int32_t DoviParser::fail(std::int32_t result, DoviReshape& out) {
    reset();
    out = DoviReshape{};
    return result;
}

bool DoviParser::isRpuNal(const DoviNal& nal) const {
    if (nal.size == 0) return false;
    if (profile_ == 9) return (nal.data[0] & 0x1F) == 28;
    // The type sits in bits 1 to 6 of the first byte, and 62 << 1 is 0x7C; the mask leaves out the
    // lowest bit, which belongs to the layer id.
    if (nal.size < 2 || (nal.data[0] & 0x7E) != 0x7C) return false;
    if (profile_ == 20) {
        // The six-bit layer id straddles both bytes: 7C 01 gives layer 0, 7C 09 gives layer 1,
        // which is ignored here.
        const int layerId = ((nal.data[0] & 0x01) << 5) | (nal.data[1] >> 3);
        return layerId == 0;
    }
    return true;
}

std::int32_t DoviParser::parse(const std::uint8_t* data, std::size_t size, std::int32_t nalLengthSize,
                               DoviReshape& out) {
    if (!splitDoviNals(data, size, nalLengthSize, nals_, profile_ == 9)) return fail(kDoviMalformed, out);
    return parse(nals_, out);
}

// Every RPU is parsed, not just the last, because each may set up state in the context. One bad
// RPU discards the whole unit's result, even after a good one.
std::int32_t DoviParser::parse(const std::vector<DoviNal>& nals, DoviReshape& out) {
    out = DoviReshape{};
    bool parsed = false;
    const std::size_t header = profile_ == 9 ? 1 : 2;
    for (const DoviNal& nal : nals) {
        if (!isRpuNal(nal)) continue;
        if (nal.size > kMaxDoviRpuNalBytes) return fail(kDoviMalformed, out);
        if (!unescapeDoviRpu({nal.data + header, nal.size - header}, rpu_)) return fail(kDoviMalformed, out);
        // Values 8 to 11 are those whose upper six bits equal 2; the lower two bits are free.
        if (rpu_[0] != kRpuPrefix || rpu_[1] < 8 || rpu_[1] > 11) return fail(kDoviMalformed, out);
        // Taken before padRpu grows the vector, so the parser and the CRC check see the real
        // length.
        const std::size_t rpuSize = rpu_.size();
        padRpu();
        int error = 0;
        std::int32_t result = parseRpu(rpuSize, out, &error);
        // The library reports a feature it does not implement. A matching CRC shows that the RPU
        // is undamaged, so it counts as unsupported rather than malformed; subspan drops the
        // prefix and the padding.
        if (error == AVERROR_PATCHWELCOME && doviRpuIntact(std::span<const std::uint8_t>(rpu_).subspan(1, rpuSize - 1)))
            result = kDoviUnsupported;
        if (result != kDoviParsed) return fail(result, out);
        parsed = true;
    }
    return parsed ? kDoviParsed : kDoviNothing;
}

void DoviParser::padRpu() {
    rpu_.insert(rpu_.end(), AV_INPUT_BUFFER_PADDING_SIZE, std::uint8_t{0});
}

std::int32_t DoviParser::parseRpu(std::size_t rpuSize, DoviReshape& out, int* error) {
    AVDOVIMetadata* metadata = nullptr;
    const std::int32_t rc = qx_dovi_parser_parse(context_.get(), rpu_.data(), rpuSize, &metadata);
    *error = rc < 0 ? rc : 0;
    std::int32_t result = kDoviMalformed;
    // A return of 0, or no metadata, leaves the result at malformed although *error is 0.
    if (rc > 0 && metadata != nullptr) result = acceptDoviMetadata(*metadata, profile_, out);
    // Freed after the conversion, which reads from it; av_free accepts null, so the failure path
    // needs no test.
    av_free(metadata);
    return result;
}

}  // namespace qx

// The AV1 side of the Dolby Vision parser: the remembered sequence header,
// the av1C configuration and the EMDF container that wraps a profile 10 RPU
// inside an ITU-T T.35 metadata OBU.
#include "decode/DoviParser.hpp"

#include "io/AnnexBTail.hpp"

#include <platform/BitReader.hpp>

#include <algorithm>

extern "C" {
#include <libavutil/error.h>
}

namespace qx {
namespace {

// The top bit is the av1C marker and the low seven bits are version 1, so one comparison checks
// both.
constexpr std::uint8_t kAv1cMarkerVersion = 0x81;
constexpr std::size_t kAv1cHeaderBytes = 4;
// emdf_version 0, key_id 6, emdf_payload_id 31 with extension 225, no
// sample offset, duration, group id or codec data, discard_unknown_payload 1.
constexpr std::uint32_t kEmdfLead = 0x1BE6841;
// The constant's highest set bit is bit 24; reading 27 bits makes its two leading zeros,
// emdf_version, part of the match. Extension 225 is itself in variable_bits(5) form, groups 6 and
// 1: (6 << 5) + 32 + 1.
constexpr int kEmdfLeadBits = 27;
constexpr int kDoviRpuType = 2;

// EMDF variable_bits(8) of at most two groups; false for a third group or a
// read past the end.
bool readVariableBits8(platform::BitReader& r, std::uint32_t& value) {
    value = r.bits(8);
    if (r.bits(1) == 0) return !r.error();
    // The added 256 starts two-group values where one group ends, so no value has two encodings.
    // Groups 1 and 2 give 256 + 256 + 2 = 514.
    value = ((value << 8) + 256) + r.bits(8);
    return !r.error() && r.bits(1) == 0 && !r.error();
}

}  // namespace

// Stores the sequence header that parseAV1 needs before it accepts a frame. Identical bytes keep
// the parser's state, while different ones call reset() first, before the new bytes are stored, so
// the reset cannot undo them. An empty or oversized header is refused and the old one stays.
bool DoviParser::rememberAV1Sequence(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0 || size > kMaxDoviAv1SequenceBytes) return false;
    const bool same =
        hasAv1Sequence_ && av1Sequence_.size() == size && std::equal(data, data + size, av1Sequence_.begin());
    if (hasAv1Sequence_ && !same) reset();
    av1Sequence_.assign(data, data + size);
    // The first byte holds three bits of profile, the still-picture bit and then the
    // reduced-header bit, which is 0x08.
    av1ReducedStill_ = (data[0] & 0x08) != 0;
    hasAv1Sequence_ = true;
    return true;
}

// Forgets the old sequence before looking at the record, so a rejected record leaves none. A fault
// further in only stops the walk: a header already found stays remembered.
void DoviParser::setAV1Config(const std::uint8_t* record, std::size_t size) {
    hasAv1Sequence_ = false;
    av1Sequence_.clear();
    av1ReducedStill_ = false;
    if (record == nullptr || size <= kAv1cHeaderBytes || record[0] != kAv1cMarkerVersion) return;
    std::size_t pos = kAv1cHeaderBytes;
    while (pos < size) {
        const std::uint8_t header = record[pos++];
        const bool extension = av1ObuHasExtension(header);
        if (av1ObuForbiddenBit(header) || !av1ObuHasSizeField(header) || (header & 0x01)) return;
        if (extension) {
            // Only temporal and spatial layer 0 pass here, as the whole extension byte must be
            // zero.
            if (pos >= size || record[pos] != 0) return;
            ++pos;
        }
        std::uint32_t obuSize = 0;
        const int lebBytes = readAnnexBLeb128(record + pos, size - pos, obuSize);
        if (lebBytes <= 0) return;
        pos += static_cast<std::size_t>(lebBytes);
        // Comparing with the bytes left, instead of adding obuSize to pos, cannot overflow.
        if (obuSize > size - pos) return;
        if (av1ObuType(header) == kObuSequenceHeader && obuSize > 0) rememberAV1Sequence(record + pos, obuSize);
        pos += obuSize;
    }
}

// Checks the container's fixed lead, length and RPU type before handing it to parseRpu. Success
// returns at once; the other exits go through fail() with a result code.
std::int32_t DoviParser::parseAV1EMDF(const std::uint8_t* data, std::size_t size, DoviReshape& out) {
    out = DoviReshape{};
    if (data == nullptr || size < kMinDoviEmdfBytes || size > kMaxDoviEmdfBytes) return fail(kDoviMalformed, out);
    platform::BitReader r(data, size);
    if (r.bits(kEmdfLeadBits) != kEmdfLead) return fail(kDoviMalformed, out);
    std::uint32_t payloadBytes = 0;
    if (!readVariableBits8(r, payloadBytes) || payloadBytes < kMinDoviEmdfPayloadBytes ||
        payloadBytes > kMaxDoviEmdfPayloadBytes) {
        return fail(kDoviMalformed, out);
    }
    // The payload is the RPU without its NAL prefix byte, starting with rpu_type.
    const std::size_t payloadBits = std::size_t{payloadBytes} * 8;
    if (r.remaining() < payloadBits) return fail(kDoviMalformed, out);
    // Peeks through a copy, so r stays at the payload's first bit for the byte loop further down.
    platform::BitReader type = r;
    if (type.bits(6) != kDoviRpuType) return fail(kDoviMalformed, out);

    // libavcodec reads the whole container for a profile 10 stream.
    rpu_.assign(data, data + size);
    padRpu();
    int error = 0;
    std::int32_t result = parseRpu(size, out, &error);
    // An RPU that parsed but still needs an enhancement layer is not passed on as a success.
    if (result == kDoviParsed && out.needsEnhancement) result = kDoviMalformed;
    if (result == kDoviParsed) return result;
    // AVERROR_PATCHWELCOME means libavcodec lacks a feature, which alone does not show whether the
    // data is good. The bare payload is rebuilt and checked, and only an intact one is reported as
    // unsupported.
    if (error == AVERROR_PATCHWELCOME) {
        // The payload is not byte-aligned in the container.
        rpu_.clear();
        // The lead and the length take 27 + 9 = 36 bits, or 45 with a second length group, so each
        // payload byte straddles two container bytes. The check against r.remaining() keeps this
        // loop within the data.
        for (std::uint32_t i = 0; i < payloadBytes; ++i) rpu_.push_back(static_cast<std::uint8_t>(r.bits(8)));
        if (doviRpuIntact(rpu_)) result = kDoviUnsupported;
    }
    return fail(result, out);
}

}  // namespace qx

namespace qx {
namespace {

constexpr std::uint32_t kMetadataItutT35 = 4;

// The payload pointer refers into the caller's buffer and is valid only as long as that buffer.
struct Obu {
    int type = 0;
    int temporalId = 0;
    bool extension = false;
    const std::uint8_t* payload = nullptr;
    std::size_t size = 0;
};

// Reads the OBU at data[pos]; returns 0 and advances pos, or the result code
// of the fault (2 malformed, 4 a spatial layer).
std::int32_t readObu(const std::uint8_t* data, std::size_t size, std::size_t& pos, Obu& obu) {
    // The caller guarantees pos < size; this read is not checked.
    const std::uint8_t header = data[pos++];
    if (av1ObuForbiddenBit(header) || !av1ObuHasSizeField(header) || (header & 0x01)) return kDoviMalformed;
    obu = Obu{};
    obu.type = av1ObuType(header);
    obu.extension = av1ObuHasExtension(header);
    if (obu.extension) {
        // The extension byte holds three bits of temporal id, two of spatial id and three reserved
        // zeros. 0x20 is temporal layer 1; 0x08 is spatial layer 1 and refused.
        if (pos >= size || (data[pos] & 0x07)) return kDoviMalformed;
        obu.temporalId = data[pos] >> 5;
        if ((data[pos] >> 3) & 0x03) return kDoviUnsupportedAv1;
        ++pos;
    }
    std::uint32_t obuSize = 0;
    const int lebBytes = readAnnexBLeb128(data + pos, size - pos, obuSize);
    if (lebBytes <= 0) return kDoviMalformed;
    pos += static_cast<std::size_t>(lebBytes);
    if (obuSize > size - pos) return kDoviMalformed;
    obu.payload = data + pos;
    obu.size = obuSize;
    pos += obuSize;
    return 0;
}

// A message cut off inside the prefix still counts when its first three bytes match, so parseAV1
// records it as malformed instead of skipping it as foreign metadata.
bool isDoviT35(const std::uint8_t* p, std::size_t n) {
    if (n < 3 || p[0] != kDoviT35Prefix[0] || p[1] != kDoviT35Prefix[1] || p[2] != kDoviT35Prefix[2]) return false;
    return n < sizeof kDoviT35Prefix || std::equal(p + 3, p + sizeof kDoviT35Prefix, kDoviT35Prefix + 3);
}

}  // namespace

// Pairs each metadata record with the next shown frame, at most one per call. The pending_ members
// outlive the call, so a record may arrive ahead of its frame's data.
std::int32_t DoviParser::parseAV1(const std::uint8_t* data, std::size_t size, DoviReshape& out) {
    out = DoviReshape{};
    if (data == nullptr) return fail(kDoviMalformed, out);

    // First pass: sequence headers ahead of the first frame.
    std::size_t pos = 0;
    for (int count = 0; pos < size; ++count) {
        Obu obu;
        if (count >= kMaxDoviAv1Obus) return fail(kDoviMalformed, out);
        if (const std::int32_t fault = readObu(data, size, pos, obu)) return fail(fault, out);
        if (obu.type == kObuFrame || obu.type == kObuFrameHeader) break;
        // Taking the header here makes a reset for a changed sequence happen before any metadata
        // is parsed. When the second pass meets the same bytes again, they compare equal and reset
        // nothing.
        if (obu.type == kObuSequenceHeader) rememberAV1Sequence(obu.payload, obu.size);
    }

    bool frameOpen = false;
    bool frameShown = false;
    bool frameHasTiles = false;
    int frameTemporalId = 0;
    const std::uint8_t* frameHeader = nullptr;
    std::size_t frameHeaderSize = 0;
    bool hadFrames = false;
    int shownFrames = 0;
    int metadataObus = 0;
    std::int32_t result = kDoviNothing;
    DoviReshape shown;

    // Closes the open frame and returns 0 or a fault code. A hidden frame leaves the pending
    // record for a later shown one; a shown frame takes it and clears it, so it is delivered once.
    // A temporal id of -1 means nothing is pending and matches any frame.
    const auto endFrame = [&]() -> std::int32_t {
        frameOpen = false;
        hadFrames = true;
        if (!frameShown) return 0;
        if (++shownFrames > 1) return kDoviUnsupportedAv1;
        if (pendingTemporalId_ != -1 && pendingTemporalId_ != frameTemporalId) return kDoviUnsupportedAv1;
        shown = pending_;
        result = pendingResult_;
        pending_ = DoviReshape{};
        pendingResult_ = kDoviNothing;
        pendingTemporalId_ = -1;
        return 0;
    };

    pos = 0;
    while (pos < size) {
        Obu obu;
        if (const std::int32_t fault = readObu(data, size, pos, obu)) return fail(fault, out);
        std::int32_t fault = 0;
        switch (obu.type) {
        case kObuTemporalDelimiter:
        case kObuPadding: break;
        case kObuSequenceHeader:
            if (frameOpen) return fail(kDoviMalformed, out);
            rememberAV1Sequence(obu.payload, obu.size);
            break;
        case kObuMetadata: {
            std::uint32_t metadataType = 0;
            const int typeBytes = readAnnexBLeb128(obu.payload, obu.size, metadataType);
            if (typeBytes <= 0) return fail(kDoviMalformed, out);
            const std::uint8_t* t35 = obu.payload + typeBytes;
            const std::size_t t35Size = obu.size - static_cast<std::size_t>(typeBytes);
            if (metadataType != kMetadataItutT35 || !isDoviT35(t35, t35Size)) break;
            // Between a frame header and its first tile group a record still belongs to that
            // frame, as endFrame has not run yet. After tiles it is refused.
            if (frameOpen && frameHasTiles) return fail(kDoviUnsupportedAv1, out);
            if (++metadataObus > kMaxDoviAv1MetadataObus) return fail(kDoviMalformed, out);
            if (obu.extension && pendingTemporalId_ != -1 && pendingTemporalId_ != obu.temporalId)
                return fail(kDoviUnsupportedAv1, out);
            DoviReshape record;
            std::int32_t parsed = kDoviMalformed;
            if (t35Size > 6) {
                parsed = parseAV1EMDF(t35 + sizeof kDoviT35Prefix, t35Size - sizeof kDoviT35Prefix, record);
            } else {
                reset();
            }
            // Assigned after the parse or reset(), so neither can wipe it. A bad record does not
            // end the call: its result code waits and is returned with the shown frame. A later
            // record replaces an earlier one.
            pending_ = record;
            pendingResult_ = parsed;
            pendingTemporalId_ = obu.temporalId;
            break;
        }
        case kObuFrameHeader:
        case kObuFrame: {
            // The sequence must be known because its reduced-still flag decides how the first
            // payload byte is read.
            if (!hasAv1Sequence_ || obu.size == 0) return fail(kDoviMalformed, out);
            if (frameOpen) {
                if (!frameHasTiles) return fail(kDoviMalformed, out);
                fault = endFrame();
                if (fault) return fail(fault, out);
            }
            bool showExisting = false;
            frameShown = true;
            if (!av1ReducedStill_) {
                // The first byte is show_existing_frame (0x80), two bits of frame_type, then
                // show_frame (0x10). 0x30 is a shown inter frame, 0x20 a hidden one. Reduced still
                // headers lack these bits and count as shown.
                showExisting = (obu.payload[0] & 0x80) != 0;
                if (!showExisting) frameShown = (obu.payload[0] & 0x10) != 0;  // after frame_type
            }
            if (showExisting && obu.type == kObuFrame) return fail(kDoviMalformed, out);
            frameOpen = true;
            frameTemporalId = obu.temporalId;
            frameHeader = obu.payload;
            frameHeaderSize = obu.size;
            frameHasTiles = obu.type == kObuFrame;
            // A frame OBU brings its own tiles and a repeated frame has none, so both are complete
            // here. Left open, the repeated frame would later be rejected for missing tiles.
            if (obu.type == kObuFrame || showExisting) fault = endFrame();
            break;
        }
        case kObuTileGroup:
            if (!frameOpen || obu.temporalId != frameTemporalId) return fail(kDoviMalformed, out);
            frameHasTiles = true;
            break;
        case kObuRedundantFrameHeader:
            // The size is compared first, which keeps std::equal inside both payloads.
            if (!frameOpen || obu.size != frameHeaderSize ||
                !std::equal(frameHeader, frameHeader + obu.size, obu.payload))
                return fail(kDoviMalformed, out);
            break;
        default: return fail(kDoviMalformed, out);
        }
        if (fault) return fail(fault, out);
    }
    if (frameOpen) {
        if (!frameHasTiles) return fail(kDoviMalformed, out);
        if (const std::int32_t fault = endFrame()) return fail(fault, out);
    }
    // A record with no shown frame after it stays pending for the next call, and this call returns
    // kDoviNothing.
    if (hadFrames || hasAv1Sequence_) {
        out = shown;
        return result;
    }
    // Metadata alone: handed back directly.
    if (metadataObus > 1) return fail(kDoviUnsupportedAv1, out);
    out = pending_;
    result = pendingResult_;
    pending_ = DoviReshape{};
    pendingResult_ = kDoviNothing;
    pendingTemporalId_ = -1;
    return result;
}

}  // namespace qx

// Reads the Dolby Vision reference processing units (RPUs) of a stream and
// turns each into a qx::DoviReshape for the frame it belongs to. HEVC and AVC
// RPUs travel as NAL units of type 62 and 28. The RPU's own bit syntax is read
// by libavcodec's RPU parser through our FFmpeg build's qx_dovi_parser
// interface; everything around it is done here: NAL recognition, unescaping,
// the prefix and CRC checks, the per-profile consistency checks and the
// conversion.
//
// One parser per stream, used by one thread at a time; no locks.
#pragma once

#include "decode/DoviNals.hpp"
#include "decode/DoviMetadataConversion.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

extern "C" {
struct QXDoviParser;
}

namespace qx {

// Result codes of the parse operations.
enum DoviParseResult : std::int32_t {
    kDoviNothing = 0,        // no RPU in the access unit; output is the default record
    kDoviParsed = 1,         // output filled and valid
    kDoviMalformed = 2,      // malformed or rejected structure; parser reset
    kDoviUnsupported = 3,    // intact RPU (its CRC checks out) that we cannot use; parser reset
    kDoviUnsupportedAv1 = 4  // an AV1 temporal-unit structure we cannot tie to one shown frame
};

// ITU-T T.35 prefix of Dolby Vision metadata: country 0xB5, provider 0x003B,
// provider-oriented code 0x00000800.
inline constexpr std::uint8_t kDoviT35Prefix[7] = {0xB5, 0x00, 0x3B, 0x00, 0x00, 0x08, 0x00};

// An RPU NAL unit larger than this is rejected before any copy.
inline constexpr std::size_t kMaxDoviRpuNalBytes = std::size_t{1} << 20;
// AV1: the longest sequence header payload remembered, and the EMDF
// container and payload bounds.
inline constexpr std::size_t kMaxDoviAv1SequenceBytes = 4096;
inline constexpr std::size_t kMinDoviEmdfBytes = 8;
inline constexpr std::size_t kMaxDoviEmdfBytes = 1024;
inline constexpr std::uint32_t kMinDoviEmdfPayloadBytes = 6;
inline constexpr std::uint32_t kMaxDoviEmdfPayloadBytes = 512;
inline constexpr int kMaxDoviAv1Obus = 4096;
inline constexpr int kMaxDoviAv1MetadataObus = 64;

// The RPU (the bytes after the 0x19 prefix) ends with its stop bit and a
// CRC-32 that matches everything before it. Trailing zero bytes are ignored.
bool doviRpuIntact(std::span<const std::uint8_t> rpu);

// Unescapes an RPU NAL unit's payload (after its NAL header) into `out` and
// removes trailing zero bytes. False when an emulation-prevention byte ends
// the unit or is followed by a byte above 3, or fewer than 2 bytes remain.
bool unescapeDoviRpu(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// The checks that follow a successful bit-level parse: the profile's fixed
// header values (profiles 2, 3, 4 and 6), the conversion, and for single-layer
// streams (profiles 9 and 20) the refusal of an RPU that needs an enhancement
// layer. Returns kDoviParsed with `out` filled, or kDoviUnsupported /
// kDoviMalformed with `out` at the default record.
std::int32_t acceptDoviMetadata(const AVDOVIMetadata& metadata, std::int32_t profile, DoviReshape& out);

class DoviParser {
public:
    // The three values of the stream's Dolby Vision configuration record:
    // dv_profile, dv_bl_signal_compatibility_id and dv_md_compression.
    DoviParser(std::int32_t profile, std::int32_t blSignalCompatibilityId, std::int32_t metadataCompression);
    ~DoviParser();
    DoviParser(const DoviParser&) = delete;
    DoviParser& operator=(const DoviParser&) = delete;

    // Forgets what earlier RPUs set up (at a seek, new extradata or a decode
    // error), so no frame uses stale mappings. The stream's configuration and
    // the remembered AV1 sequence header stay.
    void reset();

    // One access unit: length-prefixed NAL units with nalLengthSize bytes of
    // length (1 to 4), or Annex B when it is 0.
    std::int32_t parse(const std::uint8_t* data, std::size_t size, std::int32_t nalLengthSize, DoviReshape& out);
    // The NAL units of one access unit; the last RPU among them wins.
    std::int32_t parse(const std::vector<DoviNal>& nals, DoviReshape& out);

    // AV1 (profile 10). A sequence header OBU payload of 1 to 4096 bytes;
    // a different one than remembered resets the parser first.
    bool rememberAV1Sequence(const std::uint8_t* data, std::size_t size);
    // Forgets the remembered sequence header and takes the first one among
    // the configuration OBUs of an av1C record.
    void setAV1Config(const std::uint8_t* record, std::size_t size);
    // The EMDF container of one T.35 payload (after the 7-byte prefix).
    std::int32_t parseAV1EMDF(const std::uint8_t* data, std::size_t size, DoviReshape& out);
    // One temporal unit: Dolby Vision metadata OBUs stay pending until the
    // one shown frame of the unit takes them; 4 when the unit's structure
    // cannot tie them to exactly one shown frame.
    std::int32_t parseAV1(const std::uint8_t* data, std::size_t size, DoviReshape& out);

    std::int32_t profile() const { return profile_; }
    std::int32_t blSignalCompatibilityId() const { return blSignalCompatibilityId_; }
    std::int32_t metadataCompression() const { return metadataCompression_; }
    bool hasAV1Sequence() const { return hasAv1Sequence_; }
    bool av1ReducedStillPicture() const { return av1ReducedStill_; }

private:
    struct RpuContextFree {
        void operator()(QXDoviParser* context) const;
    };

    bool isRpuNal(const DoviNal& nal) const;
    // Parses the first rpuSize bytes of rpu_ (the padding follows them) and
    // converts the result; the negative AVERROR of a failed parse goes to
    // *error.
    std::int32_t parseRpu(std::size_t rpuSize, DoviReshape& out, int* error);
    // Appends to rpu_ the zero bytes libavcodec's bit reader may read past the end.
    void padRpu();
    std::int32_t fail(std::int32_t result, DoviReshape& out);

    std::int32_t profile_;
    std::int32_t blSignalCompatibilityId_;
    std::int32_t metadataCompression_;
    // What earlier RPUs set up (mappings and colour metadata referred to by id).
    std::unique_ptr<QXDoviParser, RpuContextFree> context_;
    std::vector<std::uint8_t> rpu_;          // the unescaped RPU being parsed, then zero padding
    std::vector<DoviNal> nals_;              // the NAL units of the current access unit
    std::vector<std::uint8_t> av1Sequence_;  // kept across resets
    bool hasAv1Sequence_ = false;
    bool av1ReducedStill_ = false;
    DoviReshape pending_;  // AV1 metadata waiting for its shown frame
    std::int32_t pendingResult_ = kDoviNothing;
    std::int32_t pendingTemporalId_ = -1;
};

}  // namespace qx

// How callers get a Dolby Vision decoder: the core and the thumbnailer never
// make QXDoviDecoder themselves. These functions decide from a stream's
// configuration record whether a base decoder is wrapped, which flavour of
// wrapper it gets, and whether the stream is refused (profile 3 without a
// configuration the player handles has no picture anyone can watch).
//
// QXPrepareDoviEnhancement builds a dual-layer stream's enhancement decoder
// ahead of time from the first video packet, so the open can make it while
// the base decoder is set up elsewhere; QXWrapDoviDecoder hands it to the
// wrapper, which otherwise makes it itself at the first IRAP picture.
//
// No function keeps state between calls. QXPrepareDoviEnhancement runs on
// any thread and reads the parameters and the packet only during the call;
// the others run on the thread that makes or polls the decoder.
#pragma once

#include "decode/DoviEnhancementDecoder.hpp"
#include "decode/QXVideoDecoding.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviParameterBank.hpp"

#include <cstdint>
#include <memory>
#include <optional>

struct AVCodecParameters;
struct AVDOVIDecoderConfigurationRecord;
struct AVPacket;

// An enhancement-layer decoder made ahead of time, with the parameter sets
// and the bank it was made from. The wrapper takes the decoder out; a
// preparation released while it still holds one shuts it down.
class QXDoviEnhancementPreparation {
public:
    QXDoviEnhancementPreparation() = default;
    ~QXDoviEnhancementPreparation();
    QXDoviEnhancementPreparation(const QXDoviEnhancementPreparation&) = delete;
    QXDoviEnhancementPreparation& operator=(const QXDoviEnhancementPreparation&) = delete;

    std::unique_ptr<QXVideoDecoding> decoder;
    qx::DoviParameterBank::Chain sets;
    qx::DoviParameterBank bank;
};

namespace qx {

// The configuration record when the codec is H.264, HEVC or AV1 and the
// parameters carry a usable record; else nothing.
std::optional<AVDOVIDecoderConfigurationRecord> doviCodecConfig(const AVCodecParameters* parameters);

}  // namespace qx

// The enhancement decoder of a supported dual-layer HEVC stream whose first
// packet is an IRAP access unit with its parameter-set chain and metadata
// asking for the layer; null otherwise (the wrapper then makes it at the
// first IRAP). makeEnhancement: empty for qx::makeDoviEnhancementDecoder.
std::shared_ptr<QXDoviEnhancementPreparation> QXPrepareDoviEnhancement(
    const AVCodecParameters* parameters, const AVPacket* firstPacket, std::int64_t timeBaseNumerator,
    std::int64_t timeBaseDenominator, std::uint32_t logId, const qx::DoviEnhancementDecoderMaker& makeEnhancement = {});

// The wraps. Each returns the wrapper, or the base itself for a stream
// without a Dolby Vision record or with one shown as ordinary video, or null
// when the stream cannot be shown (profile 3 unsupported); base is moved
// from only when the result is not null. A null base stays null.
std::unique_ptr<QXVideoDecoding> QXWrapDoviDecoder(std::unique_ptr<QXVideoDecoding>&& base,
                                                   const AVCodecParameters* parameters,
                                                   std::int64_t timeBaseNumerator, std::int64_t timeBaseDenominator,
                                                   std::shared_ptr<QXDoviEnhancementPreparation> prepared);
// For the single-picture decode of the first-frame race: never waits for the
// enhancement layer.
std::unique_ptr<QXVideoDecoding> QXWrapDoviSpeculativeDecoder(std::unique_ptr<QXVideoDecoding>&& base,
                                                              const AVCodecParameters* parameters,
                                                              std::int64_t timeBaseNumerator,
                                                              std::int64_t timeBaseDenominator);
// For the thumbnailer: only dual-layer streams are wrapped (previews at
// width x height); single-layer streams come back unwrapped, the
// thumbnailer reads their metadata itself. Null also for compressed-metadata
// profile 20 without a compatible base layer.
std::unique_ptr<QXVideoDecoding> QXWrapDoviThumbnailDecoder(std::unique_ptr<QXVideoDecoding>&& base,
                                                            const AVCodecParameters* parameters,
                                                            std::int64_t timeBaseNumerator,
                                                            std::int64_t timeBaseDenominator, int width, int height);

// Whether the decoder's backend changed since the last call (a Dolby Vision
// wrapper that moved its base layer); false for any other decoder.
bool QXConsumeDoviDecoderChange(QXVideoDecoding* decoder);

// The decoder of a Dolby Vision video stream: wraps an ordinary base-layer
// decoder, reads every access unit's metadata (the RPU), packs it into the
// shaders' parameter block and hands the base pictures out in presentation
// order with the attachments the renderer reads (dovi/DoviAttachmentKeys.hpp):
//   - "BL+RPU": the metadata block alone;
//   - "BL+EL+RPU": the block and the enhancement-layer picture of the same
//     time, when the block asks for the enhancement layer;
//   - base fallback: the enhancement picture never came; only the
//     missing-enhancement marker, the picture shows as the plain base layer.
// A picture needing an enhancement picture that is still being decoded is held
// (at most kMaxHeldBasePictures pictures or kMaxHeldBaseBytes), so a stalled
// enhancement decoder delays playback by a bounded number of pictures.
//
// The enhancement layer is an HEVC stream of its own (decode/DoviElAccessUnit.hpp):
// its access units are assembled from each base access unit or its attached
// enhancement packet, and its decoder is made at the first IRAP picture whose
// metadata asks for it, retired when its parameter sets change or an access
// unit is malformed, and made again at a later IRAP. After a fatal hardware
// error, or eight errors in a row, it is made in software for the rest of the
// wrapper's life: a seek does not bring the failing path back.
//
// Metadata is kept by presentation time because decoders reorder: the block
// recorded for a packet's time is the one its picture leaves with. The
// demuxer's joiner stamps every base packet with its configuration
// generation; after a change, times met before it get no metadata, since they
// may belong to the old pairing.
//
// Profile 10 (AV1) carries its metadata in T.35 metadata OBUs. While the
// packets alone tie each block to one picture, the wrapper reads it itself
// and keeps its base decoder. When they cannot (a metadata OBU after the tile
// data of a frame, several shown frames in a temporal unit), a hardware-path
// base layer moves to the software decoder's direct dav1d path, which ties
// each picture's own metadata to it: the packets since the last key frame are
// decoded again there and the decoders swap without a picture shown twice
// (QXDoviDecoderAV1Move.cpp). Three failed moves, or a dav1d path without
// picture metadata, keep the hardware path for good, its pictures then shown
// without the metadata it cannot tie.
//
// Threads: like every QXVideoDecoding, one thread at a time; the catch-up
// target may come from any thread and is forwarded at once.
#pragma once

#include "decode/DoviAV1Replay.hpp"
#include "decode/DoviEnhancementDecoder.hpp"
#include "decode/DoviParser.hpp"
#include "decode/QXVideoDecoding.hpp"
#include "decode/QXDoviWrapping.hpp"
#include "io/DoviParameterBank.hpp"

#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace qx {
// Makes the decoder a profile 10 base layer moves to, not yet set up: the
// software decoder with its direct AV1 path allowed.
using DoviPictureDecoderMaker = std::function<std::unique_ptr<QXVideoDecoding>(std::uint32_t logId)>;
}  // namespace qx

class QXDoviDecoder final : public QXVideoDecoding {
public:
    // lastError while the stream's metadata cannot be used and the stream may
    // not be shown without it.
    static constexpr int kErrorMetadataUnsupported = -9106;

    // Bounds of what is kept between decode and hand-out.
    static constexpr std::size_t kMaxMetadataEntries = 256;
    static constexpr std::size_t kMaxEnhancementPictures = 16;
    static constexpr std::uint64_t kMaxEnhancementBytes = 64ull << 20;
    static constexpr std::size_t kMaxHeldBasePictures = 15;
    static constexpr std::uint64_t kMaxHeldBaseBytes = 256ull << 20;
    static constexpr std::size_t kMaxAmbiguousTimes = 255;
    // Base-decoder drains at the end of a stream whose pictures all need metadata.
    static constexpr int kMaxEndDrains = 64;
    // Enhancement-decoder drains when it is retired.
    static constexpr int kMaxEnhancementDrains = 64;
    // Consecutive enhancement errors after which the layer moves to software.
    static constexpr std::uint32_t kMaxEnhancementErrorStreak = 7;
    // prepareEnhancementPacket's flags.
    static constexpr std::uint16_t kElChainFound = 0x0001;
    static constexpr std::uint16_t kElIrap = 0x0100;

    // Failed moves to the direct dav1d path after which the hardware path stays.
    static constexpr std::int32_t kMaxPictureActivationFailures = 3;
    // What a move may collect from its replay before it swaps decoders.
    static constexpr std::size_t kMaxMovePictures = 16;
    static constexpr std::uint64_t kMaxMoveBytes = 256ull << 20;

    // Pairing modes (the debug line names them).
    enum PairingMode : std::int32_t { kModeBaseFallback = 0, kModeMetadata = 1, kModeMetadataEnhancement = 2 };

    // base: the base-layer decoder (set up by the caller through
    // setupWithCodecParameters). parameters: the stream's, read during the
    // call. config: the stream's Dolby Vision configuration record.
    // speculative: the wrapper serves a first-frame decode, which never
    // waits for the enhancement layer. makeEnhancement: how a dual-layer
    // stream's enhancement decoder is made (empty: qx::makeDoviEnhancementDecoder).
    // prepared: an enhancement decoder made ahead of time (its decoder is
    // taken out, its sets and bank copied), or null. makePictureDecoder: the
    // decoder a profile 10 base layer moves to (empty: the software decoder
    // with planar output).
    // Null, with base left to the caller, without parameters or when the
    // packet the enhancement decoder is fed through cannot be allocated.
    // Callers outside the decoders use the wraps of decode/QXDoviWrapping.hpp.
    static std::unique_ptr<QXDoviDecoder> create(std::unique_ptr<QXVideoDecoding>&& base,
                                                 const AVCodecParameters* parameters, AVRational timeBase,
                                                 const AVDOVIDecoderConfigurationRecord& config, bool speculative,
                                                 qx::DoviEnhancementDecoderMaker makeEnhancement = {},
                                                 std::shared_ptr<QXDoviEnhancementPreparation> prepared = nullptr,
                                                 qx::DoviPictureDecoderMaker makePictureDecoder = {});
    ~QXDoviDecoder() override;
    QXDoviDecoder(const QXDoviDecoder&) = delete;
    QXDoviDecoder& operator=(const QXDoviDecoder&) = delete;

    int setupWithCodecParameters(const AVCodecParameters* parameters, std::int64_t timeBaseNumerator,
                                 std::int64_t timeBaseDenominator) override;
    QXDecodedVideoOutput decodePacketOutput(const AVPacket* packet) override;
    void flush() override;
    void shutdown() override;
    void setCatchUpTargetUs(std::int64_t targetUs) override EXCLUDES(decodersMutex_);
    void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* parameters) override;
    bool isHardwareDecoding() const override;
    std::uint8_t decodingBackend() const override;
    std::string decoderName() const override;
    int lastError() const override;
    std::uint32_t qxLogId() const override { return logId_; }
    void setQxLogId(std::uint32_t logId) override;

    // The wrapped base-layer decoder (never null), for its own options.
    QXVideoDecoding* base() const { return base_.get(); }
    bool dualLayer() const { return dualLayer_; }
    bool requiresMetadata() const { return requiresMetadata_; }
    // The mode of the last picture handed out, -1 before the first.
    std::int32_t lastPairingMode() const { return loggedMode_; }
    // Previews: the enhancement decoder decodes one picture at a time, at
    // this output size when both are at least 1. Read when it is made.
    void setPreviewMode(bool on) { previewMode_ = on; }
    void setPreviewSize(std::int32_t width, std::int32_t height) {
        previewWidth_ = width;
        previewHeight_ = height;
    }
    // The enhancement decoder in use (null between IRAP pictures after a
    // retirement), and whether the next one is made in software. Decoding thread.
    const QXVideoDecoding* enhancement() const { return enhancement_.get(); }
    bool enhancementPrefersSoftware() const { return elPreferSoftware_; }
    // Takes the decoder of an enhancement preparation (and its sets and bank)
    // while this wrapper has none and its stream is dual-layer; else leaves
    // the preparation as it is. Before the first packet.
    void adoptPrepared(QXDoviEnhancementPreparation& prepared);
    // Whether the base decoder was replaced since the last call (its backend
    // and name changed); cleared by the call. Decoding thread.
    bool consumeBackendChanged() {
        const bool changed = backendChanged_;
        backendChanged_ = false;
        return changed;
    }
    // Profile 10 on the hardware path: the packets kept for a move (null
    // once moved, after the last failed move, or when it could not be made).
    const qx::DoviAV1Replay* av1Replay() const { return av1Replay_.get(); }
    std::int32_t pictureActivationFailures() const { return pictureActivationFailures_; }

private:
    struct Held {
        QXDecodedVideoOutput output;
        std::uint64_t bytes = 0;
    };

    QXDoviDecoder(std::unique_ptr<QXVideoDecoding> base, const AVCodecParameters* parameters, AVRational timeBase,
                  const AVDOVIDecoderConfigurationRecord& config, bool speculative,
                  qx::DoviEnhancementDecoderMaker makeEnhancement, AVPacket* elPacket,
                  std::shared_ptr<QXDoviEnhancementPreparation> prepared,
                  qx::DoviPictureDecoderMaker makePictureDecoder);

    enum class MetadataRead { kRead, kStopped, kMoveRequested };
    // Reads the metadata of one access unit into out: kStopped when the
    // stream stopped on metadata it may not play without, kMoveRequested when
    // a profile 10 base layer is to move before the packet is decoded.
    MetadataRead readMetadata(const AVPacket* packet, const AVPacket* source, int sourceLengthSize,
                              qx::DoviReshape& out);

    // The profile 10 move (QXDoviDecoderAV1Move.cpp). The replay takes the
    // packet; true when a pending move kept it from the base decoder.
    bool keepForAV1Move(const AVPacket* packet);
    // A move asked for by the metadata: true when the packet is not to be
    // decoded by the base decoder.
    bool requestPictureDecoder();
    bool activatePictureDecoder();
    bool pictureDecoderUnavailable(bool permanent);
    // A picture handed out: the latest time a move must not show again.
    void notePictureHandedOut(std::int64_t ptsUs);
    void noteAssociation(const AVPacket* packet);
    void recordMetadata(const qx::DoviReshape& record, std::int64_t ptsUs);
    // Assembles the enhancement access unit of the last split (nals_) into
    // elBytes_: kElChainFound when it names a parameter-set chain, kElIrap
    // for an IRAP picture.
    std::uint16_t prepareEnhancementPacket(const AVPacket* source, bool separate);
    // Makes the enhancement decoder when needed and decodes elBytes_ with the
    // base packet's timing.
    void feedEnhancementFor(const AVPacket* basePacket, const qx::DoviReshape& record, std::uint16_t flags);
    void storeBase(QXDecodedVideoOutput output);
    void storeEnhancement(QXDecodedVideoOutput output);
    void drainEnhancement();
    void closeEnhancement();
    void retireEnhancement();
    void clearPairs();
    QXDecodedVideoOutput takeReady(bool drain);
    // Removes the front base picture and what belongs to its time.
    QXDecodedVideoOutput popFront();
    void setEnhancement(std::unique_ptr<QXVideoDecoding> decoder) EXCLUDES(decodersMutex_);

    // Both replaced only on the decoding thread, under decodersMutex_, which
    // setCatchUpTargetUs holds while it forwards. Not GUARDED_BY: the
    // decoding thread, their only writer, reads them without it.
    std::unique_ptr<QXVideoDecoding> base_;
    std::unique_ptr<QXVideoDecoding> enhancement_;
    platform::Mutex decodersMutex_;
    qx::DoviEnhancementDecoderMaker makeEnhancement_;
    AVRational tb_;
    std::int32_t videoDelay_ = 0;
    std::int32_t nalLengthSize_ = 0;
    std::int32_t profile_ = 0;
    std::int32_t codec_ = 0;
    bool dualLayer_ = false;
    std::int64_t association_ = 0;
    std::uint32_t logId_ = 0;
    std::atomic<std::int64_t> catchUp_{-1};
    bool elSpeculative_ = false;
    // Kept across seeks: the path that failed is not tried again.
    bool elPreferSoftware_ = false;
    bool previewMode_ = false;
    // The base decoder was replaced (profile 10 moved to dav1d) since the
    // core last asked.
    bool backendChanged_ = false;
    qx::DoviPictureDecoderMaker makePictureDecoder_;
    std::unique_ptr<qx::DoviAV1Replay> av1Replay_;
    std::int32_t pictureActivationFailures_ = 0;
    // Base pictures at or before this time were shown before a move.
    std::int64_t replayDiscardThrough_ = AV_NOPTS_VALUE;
    std::int32_t previewWidth_ = 0;
    std::int32_t previewHeight_ = 0;
    std::uint32_t elErrorStreak_ = 0;
    bool elDrained_ = false;
    bool rejectUnsupportedRpu_ = false;
    bool requiresMetadata_ = false;
    bool metadataUnsupported_ = false;
    std::int32_t loggedMode_ = -1;
    qx::DoviParser parser_;
    // Time (us) -> block; a null block marks a time seen without metadata.
    std::map<std::int64_t, platform::AttachmentBytes> metadata_;
    std::set<std::int64_t> previousAssociationPts_;
    std::set<std::int64_t> ambiguousAssociationPts_;
    bool associationMetadataOverflow_ = false;
    platform::AttachmentBytes lastMetadata_;  // shared by consecutive equal blocks
    std::map<std::int64_t, Held> elFrames_;
    // Base times whose enhancement picture can never come: the decoder was
    // made after their access units went by.
    std::set<std::int64_t> elUnreachablePts_;
    std::deque<Held> baseFrames_;
    std::uint64_t pendingBaseBytes_ = 0;
    std::uint64_t pendingEnhancementBytes_ = 0;
    std::vector<qx::DoviNal> nals_;
    std::vector<std::uint8_t> elBytes_;    // the current enhancement access unit (Annex B)
    qx::DoviParameterBank::Chain elSets_;  // the chain the enhancement decoder was made with
    qx::DoviParameterBank elBank_;
    AVPacket* elPacket_ = nullptr;  // owned; reused for every enhancement access unit
    std::vector<float> block_;      // packing scratch
};

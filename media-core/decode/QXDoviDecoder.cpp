/*
 * Wraps a base video decoder and ties Dolby Vision metadata, and for dual-layer streams a second
 * decoder's enhancement picture, to the pictures it returns. For a packet, the metadata is parsed
 * and filed under its time in microseconds, the enhancement access unit is rebuilt and decoded,
 * and the base picture is queued. takeReady then matches the three by exact time and attaches the
 * result, waits for the enhancement picture, skips the picture or lets it go out plain. A null
 * packet drains the decoders, and flush clears the pairing for a seek.
 */
#include "decode/QXDoviDecoder.hpp"

#include "decode/DoviElAccessUnit.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuBlock.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"
#include "platform/Log.hpp"
#include "platform/MediaStatus.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstring>

using namespace platform;

namespace {

constexpr std::size_t kBlockBytes = sizeof(float) * qx::dovi_gpu::FloatCount;

const char* modeName(std::int32_t mode) {
    switch (mode) {
    case QXDoviDecoder::kModeMetadataEnhancement: return "BL+EL+RPU";
    case QXDoviDecoder::kModeMetadata: return "BL+RPU";
    default: return "base-fallback";
    }
}

// NAL length-field size of an avcC or hvcC record; 0 for Annex B or too little.
int nalLengthSizeOf(std::int32_t codec, const std::uint8_t* bytes, std::size_t size) {
    if (!bytes || size == 0 || bytes[0] != 1) return 0;
    // The low two bits of byte 4 hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes.
    if (codec == AV_CODEC_ID_H264 && size >= 7) return (bytes[4] & 3) + 1;
    if (codec == AV_CODEC_ID_HEVC) return qx::doviHevcNalLengthSize(bytes, size);
    return 0;
}

std::uint64_t pictureBytes(const PixelBufferRef& picture) { return picture ? picture->dataSize() : 0; }

const qx::DoviElAttachment* recordOf(const AVPacket* packet) {
    return packet ? qx::doviElAttachmentOf(packet->opaque_ref) : nullptr;
}

}  // namespace

// base is moved from only in the last step, so when this returns null the caller still owns its
// decoder. The packet allocated here belongs to the new object, whose destructor frees it.
std::unique_ptr<QXDoviDecoder> QXDoviDecoder::create(std::unique_ptr<QXVideoDecoding>&& base,
                                                     const AVCodecParameters* parameters, AVRational timeBase,
                                                     const AVDOVIDecoderConfigurationRecord& config, bool speculative,
                                                     qx::DoviEnhancementDecoderMaker makeEnhancement,
                                                     std::shared_ptr<QXDoviEnhancementPreparation> prepared,
                                                     qx::DoviPictureDecoderMaker makePictureDecoder) {
    if (!base || !parameters) return nullptr;
    AVPacket* elPacket = av_packet_alloc();
    if (!elPacket) return nullptr;
    if (!makeEnhancement) makeEnhancement = qx::makeDoviEnhancementDecoder;
    if (!makePictureDecoder)
        makePictureDecoder = [](std::uint32_t logId) -> std::unique_ptr<QXVideoDecoding> {
            auto decoder = std::make_unique<QXFFmpegDecoder>();
            decoder->setQxLogId(logId);
            decoder->planarOutputEnabled = true;
            return decoder;
        };
    return std::unique_ptr<QXDoviDecoder>(new QXDoviDecoder(std::move(base), parameters, timeBase, config, speculative,
                                                            std::move(makeEnhancement), elPacket, std::move(prepared),
                                                            std::move(makePictureDecoder)));
}

QXDoviDecoder::QXDoviDecoder(std::unique_ptr<QXVideoDecoding> base, const AVCodecParameters* parameters,
                             AVRational timeBase, const AVDOVIDecoderConfigurationRecord& config, bool speculative,
                             qx::DoviEnhancementDecoderMaker makeEnhancement, AVPacket* elPacket,
                             std::shared_ptr<QXDoviEnhancementPreparation> prepared,
                             qx::DoviPictureDecoderMaker makePictureDecoder)
    : base_(std::move(base)), makeEnhancement_(std::move(makeEnhancement)), tb_(timeBase),
      videoDelay_(parameters->video_delay), profile_(config.dv_profile), codec_(parameters->codec_id),
      makePictureDecoder_(std::move(makePictureDecoder)),
      parser_(config.dv_profile, config.dv_bl_signal_compatibility_id, config.dv_md_compression), elPacket_(elPacket),
      block_(qx::dovi_gpu::FloatCount) {
    const int p = config.dv_profile;
    dualLayer_ = (p == 2 || p == 3 || p == 4 || p == 6 || p == 7) && codec_ == AV_CODEC_ID_HEVC &&
                 qx::doviConfigSupported(parameters);
    elSpeculative_ = speculative;
    if (p == 20) {
        // Compatibility id 0 means that the base layer is not meant to be watched by itself, so
        // unsupported metadata stops decoding. Pictures that merely lack metadata are dropped only
        // if the metadata is compressed as well.
        rejectUnsupportedRpu_ = config.dv_bl_signal_compatibility_id == 0;
        requiresMetadata_ = rejectUnsupportedRpu_ && config.dv_md_compression != 0;
    } else {
        // Profile 3 has no base layer anyone can watch without its metadata.
        rejectUnsupportedRpu_ = requiresMetadata_ = p == 3;
    }
    logId_ = base_->qxLogId();
    nalLengthSize_ = nalLengthSizeOf(codec_, parameters->extradata,
                                     parameters->extradata_size > 0 ? std::size_t(parameters->extradata_size) : 0);
    if (p == 10) {
        parser_.setAV1Config(parameters->extradata,
                             parameters->extradata_size > 0 ? std::size_t(parameters->extradata_size) : 0);
        // Only the hardware path may have to move to tie metadata to pictures.
        if (base_->decodingBackend() == kQXDecodingBackendVideoToolbox)
            av1Replay_ = qx::DoviAV1Replay::create(parameters);
    }
    if (dualLayer_) qx::loadDoviElConfig(parameters, elBank_);
    // Comes after the bank is loaded from the parameters, because adoptPrepared replaces it with
    // the bank that goes with the prepared decoder.
    if (prepared) adoptPrepared(*prepared);
}

void QXDoviDecoder::adoptPrepared(QXDoviEnhancementPreparation& prepared) {
    if (!dualLayer_ || enhancement_ || !prepared.decoder) return;
    // The decoder was made from the first access unit's chain, which the
    // first packet finds again here, so it is kept rather than retired.
    elSets_ = prepared.sets;
    elBank_ = prepared.bank;
    prepared.decoder->setQxLogId(logId_);
    setEnhancement(std::move(prepared.decoder));
}

QXDoviDecoder::~QXDoviDecoder() {
    // After an explicit shutdown this runs a second time, so shutdown, and that of the base
    // decoder, must stand being repeated.
    shutdown();
    av_packet_free(&elPacket_);
}

// Swaps the decoder under the lock because setCatchUpTargetUs may run at the same time; the new
// decoder gets the stored target inside that lock, so a change made meanwhile is not missed. The
// old one is shut down after the lock is released, so a slow shutdown does not hold up a catch-up
// call. Passing null just closes the current decoder.
void QXDoviDecoder::setEnhancement(std::unique_ptr<QXVideoDecoding> decoder) {
    std::unique_ptr<QXVideoDecoding> old;
    {
        platform::MutexLock lock(decodersMutex_);
        old = std::move(enhancement_);
        enhancement_ = std::move(decoder);
        if (enhancement_) enhancement_->setCatchUpTargetUs(catchUp_.load());
    }
    if (old) old->shutdown();
}

int QXDoviDecoder::setupWithCodecParameters(const AVCodecParameters* parameters, std::int64_t num, std::int64_t den) {
    return base_->setupWithCodecParameters(parameters, num, den);
}

// The parameter sets, the open enhancement decoder and the software preference are kept across a
// seek. Queues and metadata go, because times from before the seek could match pictures after it,
// and a stop for unsupported metadata is lifted.
void QXDoviDecoder::flush() {
    base_->flush();
    if (enhancement_) enhancement_->flush();
    parser_.reset();
    clearPairs();
    elDrained_ = false;
    metadataUnsupported_ = false;
    elErrorStreak_ = 0;
    // A pending move stays pending: it happens at the first key frame after the seek.
    if (av1Replay_) {
        av1Replay_->empty();
        av1Replay_->latestPts = AV_NOPTS_VALUE;
    }
    replayDiscardThrough_ = AV_NOPTS_VALUE;
}

void QXDoviDecoder::shutdown() {
    base_->shutdown();
    closeEnhancement();
    clearPairs();
    parser_.reset();
    av1Replay_.reset();
}

void QXDoviDecoder::setCatchUpTargetUs(std::int64_t targetUs) {
    platform::MutexLock lock(decodersMutex_);
    // Stored even while no enhancement decoder exists; setEnhancement hands the value to one made
    // later.
    catchUp_.store(targetUs);
    base_->setCatchUpTargetUs(targetUs);
    if (enhancement_) enhancement_->setCatchUpTargetUs(targetUs);
}

void QXDoviDecoder::setInterpolationScanEnabled(bool enabled, const AVCodecParameters* parameters) {
    base_->setInterpolationScanEnabled(enabled, parameters);
}

bool QXDoviDecoder::isHardwareDecoding() const { return base_->isHardwareDecoding(); }
std::uint8_t QXDoviDecoder::decodingBackend() const { return base_->decodingBackend(); }
std::string QXDoviDecoder::decoderName() const { return base_->decoderName(); }

int QXDoviDecoder::lastError() const {
    if (metadataUnsupported_) return kErrorMetadataUnsupported;
    // The base decoder waits for the move: its last error is no longer news.
    if (av1Replay_ && av1Replay_->activationPending) return 0;
    return base_->lastError();
}

void QXDoviDecoder::setQxLogId(std::uint32_t logId) {
    logId_ = logId;
    base_->setQxLogId(logId);
    if (enhancement_) enhancement_->setQxLogId(logId);
}

// Takes one packet, or null to drain, and returns at most one picture, which may belong to an
// earlier packet. Normally the enhancement packet is decoded before the base packet, so its
// picture can already be there when takeReady looks for a pair. In speculative mode the base
// decoder runs first and the enhancement packet follows. A packet without data skips the metadata
// steps and goes straight to the base decoder.
QXDecodedVideoOutput QXDoviDecoder::decodePacketOutput(const AVPacket* packet) {
    if (metadataUnsupported_) return QXDecodedVideoOutput::empty();
    qx::DoviReshape record;
    std::uint16_t elFlags = 0;
    if (!packet) {
        // Repeated null packets drain the enhancement decoder once; the next packet with data
        // clears the mark.
        if (enhancement_ && !elDrained_) {
            drainEnhancement();
            elDrained_ = true;
        }
    } else if (packet->size >= 1) {
        if (keepForAV1Move(packet)) return takeReady(false);
        // Must come before the metadata is read: a new pairing resets the parser and retires the
        // enhancement decoder, which would otherwise carry old state into this packet.
        if (dualLayer_) noteAssociation(packet);
        elDrained_ = false;
        std::size_t extradataSize = 0;
        if (const std::uint8_t* extradata =
                av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &extradataSize)) {
            nalLengthSize_ = nalLengthSizeOf(codec_, extradata, extradataSize);
            // The reset comes before setAV1Config, so that it cannot undo the new configuration.
            parser_.reset();
            if (profile_ == 10) parser_.setAV1Config(extradata, extradataSize);
        }
        // The metadata of a two-stream dual-layer access unit travels in its enhancement packet.
        const AVPacket* source = packet;
        int sourceLengthSize = nalLengthSize_;
        bool separate = false;
        if (const qx::DoviElAttachment* el = recordOf(packet); el && el->enhancement) {
            source = el->enhancement;
            sourceLengthSize = el->lengthSize;
            separate = true;
            if (av_packet_get_side_data(source, AV_PKT_DATA_NEW_EXTRADATA, nullptr)) parser_.reset();
        }
        switch (readMetadata(packet, source, sourceLengthSize, record)) {
        case MetadataRead::kRead: break;
        case MetadataRead::kStopped: return QXDecodedVideoOutput::empty();
        case MetadataRead::kMoveRequested:
            if (requestPictureDecoder()) return takeReady(false);
            record = qx::DoviReshape{};  // decoded as plain AV1: its metadata cannot be tied
            break;
        }
        // The time is the key that takeReady looks up, so it must equal the ptsUs of the base
        // picture exactly. With a time base of 1/90000, pts 3003 becomes 33367 µs. A packet
        // without a pts files no metadata, and its picture is treated as having none.
        if (packet->pts != AV_NOPTS_VALUE)
            recordMetadata(record, av_rescale_q(packet->pts, tb_, AVRational{1, 1000000}));
        if (dualLayer_) {
            // Runs even while no enhancement decoder is open, so that the parameter sets are known
            // when an access unit comes that can start one.
            elFlags = prepareEnhancementPacket(source, separate);
            if (!elSpeculative_) feedEnhancementFor(packet, record, elFlags);
        }
    }

    // Waiting for the move, the base decoder takes nothing; its queued pictures still leave.
    if (av1Replay_ && av1Replay_->activationPending) return takeReady(!packet);
    storeBase(base_->decodePacketOutput(packet));
    if (packet && elSpeculative_) {
        if (packet->size >= 1 && dualLayer_) feedEnhancementFor(packet, record, elFlags);
        return takeReady(false);
    }
    QXDecodedVideoOutput out = takeReady(!packet);
    if (out.pixelBuffer || packet || !requiresMetadata_) return out;
    // Every remaining picture may be one without metadata: drain the base
    // decoder a bounded number of times for one that can be shown.
    for (int i = 0; i < kMaxEndDrains; ++i) {
        QXDecodedVideoOutput next = base_->decodePacketOutput(nullptr);
        if (!next.pixelBuffer) return QXDecodedVideoOutput::empty();
        storeBase(std::move(next));
        out = takeReady(true);
        if (out.pixelBuffer) return out;
    }
    return QXDecodedVideoOutput::empty();
}

// kRead means go on, not that metadata was found: it is also returned when the units cannot be
// split or the parser fails. kStopped comes only from unsupported metadata in a stream that may
// not be shown without it, and kMoveRequested only from AV1 with a replay at hand.
QXDoviDecoder::MetadataRead QXDoviDecoder::readMetadata(const AVPacket* packet, const AVPacket* source,
                                                        int sourceLengthSize, qx::DoviReshape& out) {
    if (profile_ == 10) {
        const auto* software = dynamic_cast<const QXFFmpegDecoder*>(base_.get());
        // With this active the software decoder attaches the block to its pictures itself, and
        // takeReady reads it from there.
        if (software && software->doviPictureMetadataActive()) return MetadataRead::kRead;
        const std::int32_t r = parser_.parseAV1(packet->data, std::size_t(packet->size), out);
        if (r != qx::kDoviUnsupportedAv1) return MetadataRead::kRead;
        // The metadata cannot be tied to one picture of this unit.
        out = qx::DoviReshape{};
        if (av1Replay_) return MetadataRead::kMoveRequested;
        if (log::debugEnabled())
            log::debugCore(logId_, "[DoVi] AV1 metadata without one shown frame; pictures shown without it");
        return MetadataRead::kRead;
    }
    // nals_ is also what prepareEnhancementPacket builds the enhancement access unit from, so this
    // must run first and on the same source packet.
    if (!qx::splitDoviNals(source->data, std::size_t(source->size), sourceLengthSize, nals_, profile_ == 9)) {
        parser_.reset();
        return MetadataRead::kRead;
    }
    if (parser_.parse(nals_, out) == qx::kDoviUnsupported && rejectUnsupportedRpu_) {
        // Holds until flush: the queued pictures are dropped, later packets return nothing, and
        // lastError gives the reason.
        metadataUnsupported_ = true;
        clearPairs();
        if (log::debugEnabled()) log::debugCore(logId_, "[DoVi] P%d unsupported metadata; decoding stops", profile_);
        return MetadataRead::kStopped;
    }
    return MetadataRead::kRead;
}

void QXDoviDecoder::noteAssociation(const AVPacket* packet) {
    const qx::DoviElAttachment* el = recordOf(packet);
    if (!el || el->generation == 0) return;
    if (association_ != 0 && el->generation != association_) {
        // The joiner paired the layers anew: a time met again may be a picture
        // of the old pairing, whose metadata cannot be told apart.
        previousAssociationPts_ = ambiguousAssociationPts_;
        for (const auto& entry : metadata_) previousAssociationPts_.insert(entry.first);
        // Drains before closing, so enhancement pictures of the old pairing can still meet base
        // pictures waiting in the queue.
        retireEnhancement();
        elBank_ = qx::DoviParameterBank{};
        elSets_ = {};
        parser_.reset();
    }
    association_ = el->generation;
}

void QXDoviDecoder::recordMetadata(const qx::DoviReshape& record, std::int64_t ptsUs) {
    // A time met again must not keep the metadata of the earlier picture, even if this record
    // turns out to be invalid.
    metadata_.erase(ptsUs);
    // A null entry records that a picture of this time is on its way. feedEnhancementFor and
    // noteAssociation walk these keys to find the pending times, and takeReady reads null as no
    // metadata. It stays null for an ambiguous time or an invalid record.
    if (dualLayer_) metadata_[ptsUs] = nullptr;
    if (previousAssociationPts_.count(ptsUs)) {
        if (!ambiguousAssociationPts_.count(ptsUs)) {
            if (ambiguousAssociationPts_.size() > kMaxAmbiguousTimes)
                associationMetadataOverflow_ = true;
            else
                ambiguousAssociationPts_.insert(ptsUs);
        }
    } else if (record.valid && !associationMetadataOverflow_) {
        qx::doviToGpuFloats(record, block_.data());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block_.data());
        // While the block's bytes do not change, consecutive pictures get the same attachment
        // instead of a new copy.
        if (!lastMetadata_ || lastMetadata_->size() != kBlockBytes ||
            std::memcmp(lastMetadata_->data(), bytes, kBlockBytes) != 0)
            lastMetadata_ = makeAttachmentBytes(std::vector<std::uint8_t>(bytes, bytes + kBlockBytes));
        metadata_[ptsUs] = lastMetadata_;
    }
    while (metadata_.size() > kMaxMetadataEntries) metadata_.erase(metadata_.begin());
}

// Leaves the access unit for the enhancement decoder in elBytes_ and returns what was found in it.
// Empty elBytes_ tells feedEnhancementFor to send nothing, which is why they are cleared first and
// again after a failed build.
std::uint16_t QXDoviDecoder::prepareEnhancementPacket(const AVPacket* source, bool separate) {
    elBytes_.clear();
    if (separate && !qx::loadDoviElExtradata(source, elBank_)) retireEnhancement();
    if (nals_.empty()) return 0;
    qx::DoviParameterBank::Chain chain;
    bool chainFound = false;
    bool irap = false;
    if (!qx::buildDoviElAccessUnit(nals_, elBank_, chain, elBytes_, chainFound, irap, separate)) {
        if (log::debugEnabled() && enhancement_) log::debugCore(logId_, "[DoVi] malformed enhancement access unit");
        retireEnhancement();
        elBytes_.clear();
        return 0;
    }
    if (chainFound && chain != elSets_) {
        // New parameter sets: the decoder made with the old ones cannot go on.
        retireEnhancement();
        elSets_ = std::move(chain);
    }
    return static_cast<std::uint16_t>((chainFound ? kElChainFound : 0) | (irap ? kElIrap : 0));
}

void QXDoviDecoder::feedEnhancementFor(const AVPacket* basePacket, const qx::DoviReshape& record, std::uint16_t flags) {
    // A decoder can start only at a random access point (IRAP) whose parameter sets are complete,
    // and it is made only once a picture asks for enhancement. Until then the access units pass by
    // undecoded.
    if ((flags & kElChainFound) && (flags & kElIrap) && record.needsEnhancement && !enhancement_) {
        qx::DoviEnhancementDecoderRequest request;
        request.videoDelay = videoDelay_;
        request.timeBase = tb_;
        request.chain = elSets_;
        request.firstAccessUnit = elBytes_;
        request.logId = logId_;
        request.preferSoftware = elPreferSoftware_;
        request.singleFrame = elSpeculative_ || previewMode_;
        request.widthHint = previewWidth_;
        request.heightHint = previewHeight_;
        request.bitDepth = qx::doviEnhancementBitDepth(profile_);
        setEnhancement(makeEnhancement_(request));
        elErrorStreak_ = 0;
        // Pictures whose access units went by before this decoder existed
        // will never have an enhancement picture: they need not be held.
        const std::int64_t own = basePacket->pts != AV_NOPTS_VALUE
                                     ? av_rescale_q(basePacket->pts, tb_, AVRational{1, 1000000})
                                     : AV_NOPTS_VALUE;
        elUnreachablePts_.clear();
        // With pictures pending at 0 and 40000 µs and this packet at 80000, the first two are
        // marked, and takeReady lets them go without waiting.
        for (const auto& entry : metadata_)
            if (entry.first != own) elUnreachablePts_.insert(entry.first);
    }
    if (!enhancement_ || elBytes_.empty()) return;
    // av_new_packet takes an int and adds the padding to it, so the size must leave room for both.
    // On failure nothing is sent, and the picture is handled as one whose enhancement is missing.
    if (elBytes_.size() > std::size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
        av_new_packet(elPacket_, static_cast<int>(elBytes_.size())) < 0)
        return;
    std::memcpy(elPacket_->data, elBytes_.data(), elBytes_.size());
    // The enhancement packet carries the base packet's times, not its own: both decoders then
    // return the same ptsUs, on which the pairing rests.
    elPacket_->pts = basePacket->pts;
    elPacket_->dts = basePacket->dts;
    elPacket_->duration = basePacket->duration;
    elPacket_->flags = basePacket->flags;
    storeEnhancement(enhancement_->decodePacketOutput(elPacket_));
    const int error = enhancement_->lastError();
    av_packet_unref(elPacket_);
    bool toSoftware = false;
    if (error == 0) {
        elErrorStreak_ = 0;
    } else if (error == platform::kVTVideoDecoderReferenceMissingErr) {
        // A missing reference leaves the streak as it is, so such a picture is lost without
        // counting towards the move to software.
        toSoftware = elErrorStreak_ > kMaxEnhancementErrorStreak;
    } else {
        ++elErrorStreak_;
        // A broken decoder or session moves to software at once; other errors do so only after
        // more than kMaxEnhancementErrorStreak of them without a success in between.
        toSoftware = error == platform::kVTVideoDecoderMalfunctionErr || error == platform::kVTInvalidSessionErr ||
                     elErrorStreak_ > kMaxEnhancementErrorStreak;
    }
    if (toSoftware) {
        if (log::debugEnabled())
            log::debugCore(logId_, "[DoVi] enhancement decoder failed err=%d; software from the next IRAP", error);
        // The preference must be set before the next decoder is requested, as feedEnhancementFor
        // copies it into the request. It outlasts a flush, so later decoders are asked for in
        // software too.
        elPreferSoftware_ = true;
        closeEnhancement();
    } else if (error != 0 && log::debugEnabled()) {
        log::debugCore(logId_, "[DoVi] enhancement picture unavailable err=%d", error);
    }
}

void QXDoviDecoder::storeBase(QXDecodedVideoOutput output) {
    if (!output.pixelBuffer) return;
    // Shown before the base layer moved: the new decoder made it again.
    if (replayDiscardThrough_ != AV_NOPTS_VALUE && output.ptsUs != AV_NOPTS_VALUE &&
        output.ptsUs <= replayDiscardThrough_)
        return;
    Held held{std::move(output), 0};
    held.bytes = pictureBytes(held.output.pixelBuffer);
    pendingBaseBytes_ += held.bytes;
    baseFrames_.push_back(std::move(held));
}

void QXDoviDecoder::storeEnhancement(QXDecodedVideoOutput output) {
    // Without a time the picture could not be paired, so it is not kept.
    if (!output.pixelBuffer || output.ptsUs == AV_NOPTS_VALUE) return;
    const std::int64_t t = output.ptsUs;
    if (auto it = elFrames_.find(t); it != elFrames_.end()) {
        // The byte total must drop before the old picture goes, or it would count one that is no
        // longer held.
        pendingEnhancementBytes_ -= it->second.bytes;
        elFrames_.erase(it);
    }
    Held held{std::move(output), 0};
    held.bytes = pictureBytes(held.output.pixelBuffer);
    pendingEnhancementBytes_ += held.bytes;
    elFrames_.emplace(t, std::move(held));
    // Over either limit, the pictures with the earliest times go first, since base pictures leave
    // in time order and need those soonest.
    while (!elFrames_.empty() &&
           (elFrames_.size() > kMaxEnhancementPictures || pendingEnhancementBytes_ > kMaxEnhancementBytes)) {
        pendingEnhancementBytes_ -= elFrames_.begin()->second.bytes;
        elFrames_.erase(elFrames_.begin());
    }
}

void QXDoviDecoder::drainEnhancement() {
    if (!enhancement_) return;
    for (int i = 0; i < kMaxEnhancementDrains; ++i) {
        QXDecodedVideoOutput out = enhancement_->decodePacketOutput(nullptr);
        if (!out.pixelBuffer) break;
        storeEnhancement(std::move(out));
    }
}

void QXDoviDecoder::closeEnhancement() {
    setEnhancement(nullptr);
    elErrorStreak_ = 0;
    elDrained_ = false;
}

// For a decoder that still works but cannot go on with what follows: its finished pictures are
// collected first. closeEnhancement alone would lose them.
void QXDoviDecoder::retireEnhancement() {
    drainEnhancement();
    closeEnhancement();
}

void QXDoviDecoder::clearPairs() {
    baseFrames_.clear();
    elFrames_.clear();
    metadata_.clear();
    lastMetadata_.reset();
    elUnreachablePts_.clear();
    previousAssociationPts_.clear();
    ambiguousAssociationPts_.clear();
    associationMetadataOverflow_ = false;
    pendingBaseBytes_ = 0;
    pendingEnhancementBytes_ = 0;
}

// The queue must not be empty. The call also removes the metadata entry of this time, so takeReady
// copies what it needs beforehand and must not use its reference to the front afterwards.
QXDecodedVideoOutput QXDoviDecoder::popFront() {
    Held held = std::move(baseFrames_.front());
    baseFrames_.pop_front();
    pendingBaseBytes_ -= held.bytes;
    metadata_.erase(held.output.ptsUs);
    return std::move(held.output);
}

// Looks at the oldest queued base picture and settles what happens to it: it waits, is dropped, or
// leaves with or without metadata. Order is kept, so a waiting picture holds back those behind it.
// An empty result can therefore mean that pictures are still queued. With drain set nothing waits,
// because no further enhancement picture is expected.
QXDecodedVideoOutput QXDoviDecoder::takeReady(bool drain) {
    while (!baseFrames_.empty()) {
        const QXDecodedVideoOutput& front = baseFrames_.front().output;
        const std::int64_t t = front.ptsUs;
        AttachmentBytes metadata;
        if (profile_ == 10 && front.pixelBuffer->attachments().get(qx::kDoviPictureMetadataAttachmentKey)) {
            // The software decoder's direct AV1 path tied the block to the picture itself.
            metadata = attachmentBytes(front.pixelBuffer->attachments(), qx::kDoviMetadataAttachmentKey);
            if (metadata && metadata->size() != kBlockBytes) metadata.reset();
        } else if (auto it = metadata_.find(t); it != metadata_.end()) {
            metadata = it->second;
        }
        const bool needsEl = metadata && metadata->size() == kBlockBytes &&
                             reinterpret_cast<const float*>(metadata->data())[qx::dovi_gpu::NeedsEnhancement] > 0.5f;
        const auto el = elFrames_.find(t);
        const bool elFound = el != elFrames_.end();
        // erase answers the question and clears the mark in one step. A marked picture does not
        // wait below, so the mark is not needed again.
        const bool unreachable = elUnreachablePts_.erase(t) > 0;

        // Waiting makes sense only while the enhancement picture can still come. For t = 80000, a
        // latest enhancement picture at 40000 means wait; one at 120000 means that the decoder has
        // passed t and the picture goes on without it. The limits on bytes and count end the wait
        // as well, so held pictures cannot pile up.
        if (needsEl && !elFound && !drain && enhancement_ && !unreachable && pendingBaseBytes_ < kMaxHeldBaseBytes &&
            baseFrames_.size() <= kMaxHeldBasePictures && (elFrames_.empty() || elFrames_.rbegin()->first < t))
            return QXDecodedVideoOutput::empty();  // the enhancement decoder is still behind t

        // Pictures that may not be shown incomplete end here. If the stream requires metadata, the
        // loop goes on to the next queued picture. In speculative mode otherwise, the picture is
        // dropped and the call returns empty rather than offering one without its enhancement.
        if ((needsEl && !elFound && (elSpeculative_ || requiresMetadata_)) || (!metadata && requiresMetadata_)) {
            popFront();
            if (!requiresMetadata_) return QXDecodedVideoOutput::empty();
            continue;
        }

        // Metadata that asks for an enhancement picture counts only together with it. If the
        // picture is missing, the metadata is not attached either, and the base layer goes out
        // plain.
        const bool complete = metadata && (!needsEl || elFound);
        const std::int32_t mode = complete ? (needsEl ? kModeMetadataEnhancement : kModeMetadata) : kModeBaseFallback;
        if (mode != loggedMode_) {
            if (log::debugEnabled())
                log::debugCore(logId_, "[DoVi] P%d mode=%s pts=%.6f pairMiB=%.2f", profile_, modeName(mode),
                               double(t) / 1e6, double(pendingBaseBytes_ + pendingEnhancementBytes_) / 1048576.0);
            loggedMode_ = mode;
        }
        // Copied here because the loop further down erases the entry that el points at.
        PixelBufferRef elPicture = complete && needsEl ? el->second.output.pixelBuffer : nullptr;
        QXDecodedVideoOutput out = popFront();
        // A pixel buffer from a pool can come back with the attachments of the picture it held
        // before, so the old keys are removed before new ones are set.
        Attachments& a = out.pixelBuffer->attachments();
        for (const char* key : {qx::kDoviMetadataAttachmentKey, qx::kDoviEnhancementAttachmentKey,
                                qx::kDoviMissingEnhancementAttachmentKey, qx::kDoviReconstructedAttachmentKey,
                                qx::kDoviPictureMetadataAttachmentKey})
            a.remove(key);
        if (needsEl && !complete)
            a.set(qx::kDoviMissingEnhancementAttachmentKey, true, AttachmentMode::ShouldNotPropagate);
        if (complete) {
            a.set(qx::kDoviMetadataAttachmentKey, metadata, AttachmentMode::ShouldNotPropagate);
            if (elPicture) a.set(qx::kDoviEnhancementAttachmentKey, elPicture, AttachmentMode::ShouldNotPropagate);
        }
        // Enhancement pictures up to t go, including the one just attached, which the output now
        // refers to, and those whose base picture did not come. This relies on base pictures
        // leaving in rising time order.
        while (!elFrames_.empty() && elFrames_.begin()->first <= t) {
            pendingEnhancementBytes_ -= elFrames_.begin()->second.bytes;
            elFrames_.erase(elFrames_.begin());
        }
        notePictureHandedOut(out.ptsUs);
        return out;
    }
    return QXDecodedVideoOutput::empty();
}

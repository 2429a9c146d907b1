// A profile 10 base layer's move from the hardware path to the software
// decoder's direct dav1d path, which ties each picture's own T.35 metadata to
// it. The replay of the packets since the last key frame is decoded again by
// the new decoder; the pictures it makes after the last one handed out take
// the place of whatever the old decoder still held, so no picture is lost and
// none is shown twice. A failed attempt waits for the next key frame (the
// hardware path takes no packet meanwhile); the third failure, or a dav1d
// path without picture metadata, keeps the hardware path for good.
#include "decode/QXDoviDecoder.hpp"

#include "decode/QXFFmpegDecoder.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <vector>

using namespace platform;

bool QXDoviDecoder::keepForAV1Move(const AVPacket* packet) {
    if (!av1Replay_) return false;
    av1Replay_->keep(packet);
    if (!av1Replay_->activationPending) return false;
    if (activatePictureDecoder()) return true;  // the packet was decoded with the replay
    // Still waiting for a key frame, unless the last failure gave the move up:
    // the packet (the key frame it failed at) then goes to the hardware path.
    return av1Replay_ != nullptr;
}

bool QXDoviDecoder::requestPictureDecoder() {
    av1Replay_->activationPending = true;
    if (activatePictureDecoder()) return true;
    // Given up for good at once: the hardware path has every reference it
    // needs, so the packet is decoded there as plain AV1.
    if (!av1Replay_) return false;
    // The hardware path waits for the move, which the next key frame tries again.
    base_->flush();
    clearPairs();
    return true;
}

bool QXDoviDecoder::activatePictureDecoder() {
    qx::DoviAV1Replay& replay = *av1Replay_;
    if (!replay.parametersValid() || !replay.hasKey() || replay.packets().empty()) return false;
    std::unique_ptr<QXVideoDecoding> decoder = makePictureDecoder_ ? makePictureDecoder_(logId_) : nullptr;
    if (!decoder) return pictureDecoderUnavailable(false);
    if (decoder->setupWithCodecParameters(replay.parameters(), tb_.num, tb_.den) != 0) {
        decoder->shutdown();
        return pictureDecoderUnavailable(false);
    }
    const std::int64_t latest = replay.latestPts;
    decoder->setCatchUpTargetUs(std::max(latest, catchUp_.load()));

    // Pictures up to the last one handed out were shown already.
    std::vector<QXDecodedVideoOutput> collected;
    std::uint64_t collectedBytes = 0;
    for (const AVPacket* packet : replay.packets()) {
        QXDecodedVideoOutput out = decoder->decodePacketOutput(packet);
        if (out.pixelBuffer && (latest == AV_NOPTS_VALUE || (out.ptsUs != AV_NOPTS_VALUE && out.ptsUs > latest))) {
            collectedBytes += out.pixelBuffer->dataSize();
            collected.push_back(std::move(out));
        }
        if (decoder->lastError() != 0 || collected.size() > kMaxMovePictures || collectedBytes > kMaxMoveBytes) {
            collected.clear();
            decoder->shutdown();
            return pictureDecoderUnavailable(false);
        }
    }
    const auto* software = dynamic_cast<const QXFFmpegDecoder*>(decoder.get());
    if (!software || !software->doviPictureMetadataActive()) {
        collected.clear();
        decoder->shutdown();
        return pictureDecoderUnavailable(true);
    }

    base_->shutdown();
    clearPairs();
    std::unique_ptr<QXVideoDecoding> old;
    {
        platform::MutexLock lock(decodersMutex_);
        old = std::move(base_);
        base_ = std::move(decoder);
        base_->setCatchUpTargetUs(catchUp_.load());
    }
    old.reset();
    backendChanged_ = true;
    replayDiscardThrough_ = latest;
    av1Replay_.reset();
    parser_.reset();
    for (QXDecodedVideoOutput& out : collected) storeBase(std::move(out));
    if (log::debugEnabled()) log::debugCore(logId_, "[DoVi] P10 picture association switched to dav1d");
    return true;
}

bool QXDoviDecoder::pictureDecoderUnavailable(bool permanent) {
    av1Replay_->empty();
    ++pictureActivationFailures_;
    if (!permanent && pictureActivationFailures_ < kMaxPictureActivationFailures) return false;
    av1Replay_.reset();
    if (log::debugEnabled())
        log::debugCore(logId_, "[DoVi] P10 picture association unavailable; keeping VideoToolbox");
    return false;
}

void QXDoviDecoder::notePictureHandedOut(std::int64_t ptsUs) {
    if (!av1Replay_) return;
    // Without a time a move could not tell this picture from a later one.
    if (ptsUs == AV_NOPTS_VALUE) {
        av1Replay_->empty();
        return;
    }
    if (av1Replay_->latestPts == AV_NOPTS_VALUE || ptsUs > av1Replay_->latestPts) av1Replay_->latestPts = ptsUs;
}

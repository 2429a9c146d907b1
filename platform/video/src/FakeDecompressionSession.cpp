/*
 * Plays a decoder from a script, one step per accepted decodeFrame call, and invokes the output
 * callback on the caller's thread. Pictures wait in a list with the call number at which they fall
 * due, and each call hands out at most one. finishDelayedFrames empties the list through the
 * callback, while discardDelayedFrames and invalidate empty it silently. After invalidate the
 * session refuses further work.
 */
#include "platform/FakeDecompressionSession.hpp"

#include <algorithm>

namespace platform {

FakeDecompressionSession::FakeDecompressionSession(FormatDescriptionRef format, DecompressionOutputCallback callback,
                                                   std::vector<FakeDecodeStep> script, bool usingHardware)
    : format_(std::move(format)),
      callback_(std::move(callback)),
      script_(script.begin(), script.end()),
      usingHardware_(usingHardware) {}

// The lambda keeps its own copy of the script, so each session it makes starts from the first
// step. Bad parameters are reported ahead of createStatus.
DecompressionSession::Factory FakeDecompressionSession::factory(std::vector<FakeDecodeStep> script,
                                                                OSStatus createStatus) {
    return [script, createStatus](FormatDescriptionRef fd, const DecoderSpecification*, const PixelBufferAttributes*,
                                  DecompressionOutputCallback cb, std::shared_ptr<DecompressionSession>* out) {
        if (!out) return kVTParameterErr;
        out->reset();
        if (!fd || !cb) return kVTParameterErr;
        if (createStatus != noErr) return createStatus;
        *out = std::make_shared<FakeDecompressionSession>(std::move(fd), std::move(cb), script);
        return noErr;
    };
}

PixelBufferRef FakeDecompressionSession::makePicture(int sampleIndex) const {
    PixelBufferRef pb;
    PixelBuffer::create(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &pb);
    if (pb) pb->setAttachment(kFakeSessionSampleIndexKey, std::int64_t{sampleIndex}, AttachmentMode::ShouldNotPropagate);
    return pb;
}

void FakeDecompressionSession::emitPicture(const Pending& p) {
    callback_(p.refCon, noErr, 0, makePicture(p.sampleIndex), p.pts, p.duration);
}

OSStatus FakeDecompressionSession::decodeFrame(const SampleBufferRef& sample, VTDecodeFrameFlags flags,
                                               void* refCon, VTDecodeInfoFlags* infoFlagsOut) {
    if (infoFlagsOut) *infoFlagsOut = 0;
    if (invalid_) return kVTInvalidSessionErr;
    if (!sample || !sample->dataBuffer()) return kVTParameterErr;
    // Calls refused above use up neither an index nor a script step. Once the script has run out,
    // each call gets a default-constructed step.
    const int index = calls_++;
    if (flags & kVTDecodeFrame_EnableAsynchronousDecompression) ++asyncCalls_;
    FakeDecodeStep step;
    if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
    }
    const MediaTime pts = step.ptsOverride.isValid() ? step.ptsOverride : sample->presentationTimeStamp();
    const bool hidden = flags & kVTDecodeFrame_DoNotOutputFrame;
    switch (step.kind) {
        // The only step that skips the callback; the error reaches the caller as the return value
        // alone.
        case FakeDecodeStep::Kind::CallError: return step.status;
        case FakeDecodeStep::Kind::CallbackError:
            callback_(refCon, step.status, 0, nullptr, pts, sample->duration());
            return noErr;
        case FakeDecodeStep::Kind::Drop:
            callback_(refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr, pts, sample->duration());
            return noErr;
        case FakeDecodeStep::Kind::Late:
            // At call 3 a delay of 2 makes the picture due at call 5. A delay below 1 counts as 1,
            // so a late picture never comes out on its own call.
            late_.push_back({index + std::max(1, step.delay), refCon, index, pts, sample->duration()});
            break;
        case FakeDecodeStep::Kind::Picture:
            // A hidden picture is not queued and never appears, whereas a late one is queued even
            // when hidden.
            if (!hidden) late_.push_back({index, refCon, index, pts, sample->duration()});
            break;
    }
    // One callback per call: the oldest picture that is due (a late one before
    // this sample's own, which then waits for the next call).
    auto due = std::find_if(late_.begin(), late_.end(), [&](const Pending& p) { return p.dueCall <= index; });
    if (due != late_.end() && !hidden) {
        // Copied and erased before the callback runs, so a callback that calls back into the
        // session finds the list already updated.
        Pending p = *due;
        late_.erase(due);
        emitPicture(p);
    } else {
        // Reports this sample as dropped, although a late picture may still follow in a second
        // callback for it.
        callback_(refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr, pts, sample->duration());
    }
    return noErr;
}

// Held pictures come out in presentation order, due or not, and equal times keep their queue
// order. Swapping the list out first leaves late_ empty while the callbacks run.
OSStatus FakeDecompressionSession::finishDelayedFrames() {
    if (invalid_) return kVTInvalidSessionErr;
    std::deque<Pending> held;
    held.swap(late_);
    std::stable_sort(held.begin(), held.end(), [](const Pending& a, const Pending& b) { return a.pts < b.pts; });
    for (const auto& p : held) emitPicture(p);
    return noErr;
}

OSStatus FakeDecompressionSession::discardDelayedFrames() {
    if (invalid_) return kVTInvalidSessionErr;
    late_.clear();
    return noErr;
}

// There is nothing to wait for: decodeFrame makes its callback before it returns, even when the
// asynchronous flag is set.
OSStatus FakeDecompressionSession::waitForAsynchronousFrames() { return invalid_ ? kVTInvalidSessionErr : noErr; }

void FakeDecompressionSession::invalidate() {
    invalid_ = true;
    late_.clear();
}

// Needs full equality, extensions included, not just the same codec and size.
bool FakeDecompressionSession::canAcceptFormatDescription(const FormatDescriptionRef& fd) const {
    return !invalid_ && fd && format_ && fd->equals(*format_);
}

// Accepts any key and value without storing them, so copyProperty will not return what was set.
OSStatus FakeDecompressionSession::setProperty(const std::string&, const SessionPropertyValue&) {
    return invalid_ ? kVTInvalidSessionErr : noErr;
}

OSStatus FakeDecompressionSession::copyProperty(const std::string& key, SessionPropertyValue* out) const {
    if (invalid_) return kVTInvalidSessionErr;
    if (!out) return kVTParameterErr;
    if (key == kVTDecompressionPropertyKey_UsingHardwareAcceleratedVideoDecoder) {
        *out = usingHardware_;
        return noErr;
    }
    return kVTPropertyNotSupportedErr;
}

}  // namespace platform

// A scripted decompression session for tests of the decoders above it. Each
// decodeFrame() consumes the next step of a script and answers as a real
// session could: a picture at once, an error from the call, an error in the
// callback, a dropped picture, or a late picture that is due `delay` calls
// later (or comes out with finishDelayedFrames, in time order). Like the real
// session it calls back exactly once per successful call: with the oldest
// picture that is due (a due late picture goes before the call's own, which
// then waits for the next call), else with a null image and
// kVTDecodeInfo_FrameDropped. Without a script step left, every sample gives
// a picture at its own time.
//
// Pictures are small '420v' buffers whose attachment "fake.sample" holds the
// index of the sample they came from (0-based), so tests can follow them.
//
// Thread-safety: one thread drives the session, like a real one. The counters
// may be read from the test thread afterwards.
#pragma once

#include "platform/DecompressionSession.hpp"

#include <deque>
#include <vector>

namespace platform {

struct FakeDecodeStep {
    enum class Kind {
        Picture,        // callback with a picture of this sample
        CallError,      // decodeFrame returns status, no callback
        CallbackError,  // callback with status and no image
        Drop,           // callback with no image and kVTDecodeInfo_FrameDropped
        Late,           // no picture now: it comes out `delay` calls later
    };
    Kind kind = Kind::Picture;
    OSStatus status = noErr;
    int delay = 1;
    // Picture time; invalid = the sample's presentation time.
    MediaTime ptsOverride;

    static FakeDecodeStep picture() { return {}; }
    static FakeDecodeStep callError(OSStatus s) { return make(Kind::CallError, s, 1); }
    static FakeDecodeStep callbackError(OSStatus s) { return make(Kind::CallbackError, s, 1); }
    static FakeDecodeStep drop() { return make(Kind::Drop, noErr, 1); }
    static FakeDecodeStep late(int delay) { return make(Kind::Late, noErr, delay); }

private:
    static FakeDecodeStep make(Kind k, OSStatus s, int d) {
        FakeDecodeStep st;
        st.kind = k;
        st.status = s;
        st.delay = d;
        return st;
    }
};

inline constexpr const char* kFakeSessionSampleIndexKey = "fake.sample";

class FakeDecompressionSession final : public DecompressionSession {
public:
    FakeDecompressionSession(FormatDescriptionRef format, DecompressionOutputCallback callback,
                             std::vector<FakeDecodeStep> script, bool usingHardware = true);

    // A factory for DecompressionSession::setFactoryForTesting that gives
    // every new session this script; creation fails with createStatus when it
    // is non-zero.
    static Factory factory(std::vector<FakeDecodeStep> script, OSStatus createStatus = noErr);

    OSStatus decodeFrame(const SampleBufferRef& sample, VTDecodeFrameFlags flags, void* sourceFrameRefCon,
                         VTDecodeInfoFlags* infoFlagsOut) override;
    OSStatus finishDelayedFrames() override;
    OSStatus discardDelayedFrames() override;
    OSStatus waitForAsynchronousFrames() override;
    void invalidate() override;
    bool canAcceptFormatDescription(const FormatDescriptionRef& formatDescription) const override;
    OSStatus setProperty(const std::string& key, const SessionPropertyValue& value) override;
    OSStatus copyProperty(const std::string& key, SessionPropertyValue* out) const override;

    int decodeCalls() const { return calls_; }
    int asynchronousCalls() const { return asyncCalls_; }

private:
    struct Pending {
        int dueCall = 0;
        void* refCon = nullptr;
        int sampleIndex = 0;
        MediaTime pts;
        MediaTime duration;
    };
    PixelBufferRef makePicture(int sampleIndex) const;
    void emitPicture(const Pending& p);

    FormatDescriptionRef format_;
    DecompressionOutputCallback callback_;
    std::deque<FakeDecodeStep> script_;
    bool usingHardware_;
    bool invalid_ = false;
    int calls_ = 0;
    int asyncCalls_ = 0;
    std::deque<Pending> late_;
};

}  // namespace platform

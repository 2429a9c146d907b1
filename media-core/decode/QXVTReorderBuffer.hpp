// The hardware-path decoder's presentation-order buffer: pictures come out of
// the decompression session in decode order (or nearly in order) and leave
// here by increasing presentation time. It holds back `depth` pictures (4 to
// 16) once reordering is needed, and grows by one each time a picture arrives
// later than the last one handed out.
//
// Thread-safety: every member takes the buffer's own mutex; the decoder's
// thread drives it, and the interpolation-scan switch may clear its marks.
#pragma once

#include "decode/QXVideoDecoding.hpp"

#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <map>

struct QXPendingVTOutput {
    platform::PixelBufferRef pixelBuffer;
    std::uint8_t scanVerdict = 0;
    bool scanCovered = false;
};

class QXVTReorderBuffer {
public:
    static constexpr int kInitialDepth = 4;
    static constexpr int kMaxDepth = 16;

    // Set-up: the depth from the stream's reorder delay, reordering on when
    // the stream announces a delay; then a reset.
    void configure(int videoDelay, std::uint32_t logId);
    void setNeedReorder();
    void clearFirstAfterFlush();

    // A decoded picture: handed out at once, or stored (then the result may
    // carry the stored time with a null buffer, or the earliest held picture).
    QXDecodedVideoOutput insert(platform::PixelBufferRef picture, std::int64_t ptsUs, std::uint8_t verdict,
                                bool covered, bool sticky);
    // A decode that gave no picture: hands out the earliest held picture when
    // more than depth are held while reordering.
    QXDecodedVideoOutput noPicture(bool sticky);
    // End of stream: the earliest held picture, if any (the last output time
    // is left alone).
    QXDecodedVideoOutput drainOne(bool sticky);
    // Stores a picture the session handed out at the end of the stream,
    // without handing anything out.
    void stash(platform::PixelBufferRef picture, std::int64_t ptsUs, std::uint8_t verdict, bool covered);
    // Releases every held picture and returns to the after-flush state; the
    // depth and the reordering switch keep their values.
    void reset();
    // Forgets the scan verdicts of waiting pictures.
    void clearScanMarks();

    int depth() const;
    bool needReorder() const;
    std::size_t heldCount() const;
    bool lastOutputScanCovered() const;

private:
    QXDecodedVideoOutput popLocked(bool sticky, bool moveLastOut) REQUIRES(mu_);
    void storeLocked(platform::PixelBufferRef picture, std::int64_t ptsUs, std::uint8_t verdict, bool covered)
        REQUIRES(mu_);
    void resetLocked() REQUIRES(mu_);

    mutable platform::Mutex mu_;
    std::map<std::int64_t, QXPendingVTOutput> buf_ GUARDED_BY(mu_);
    bool needReorder_ GUARDED_BY(mu_) = false;
    std::int64_t lastOutPts_ GUARDED_BY(mu_) = -1;
    int depth_ GUARDED_BY(mu_) = kInitialDepth;
    std::uint32_t logId_ GUARDED_BY(mu_) = 0;
    std::int64_t lastGrowOutPts_ GUARDED_BY(mu_) = INT64_MIN;
    bool firstAfterFlush_ GUARDED_BY(mu_) = true;
    bool lastOutputScanCovered_ GUARDED_BY(mu_) = false;
};

/*
 * Keeps decoded pictures in a map sorted by microsecond time and releases the smallest key once
 * more than depth_ are held. insert() passes a picture straight through or stores it; noPicture()
 * and drainOne() release stored ones, through the same popLocked(). Lateness is judged against
 * lastOutPts_, where -1 means nothing has gone out since the reset. The Locked helpers rely on
 * their caller holding mu_.
 */
#include "decode/QXVTReorderBuffer.hpp"

#include "platform/Log.hpp"

#include <algorithm>

void QXVTReorderBuffer::configure(int videoDelay, std::uint32_t logId) {
    platform::MutexLock lock(mu_);
    // A delay of 2 gives 4, 7 gives 7 and 20 gives 16.
    depth_ = videoDelay <= kInitialDepth ? kInitialDepth : std::min(videoDelay, kMaxDepth);
    logId_ = logId;
    needReorder_ = videoDelay > 0;
    lastGrowOutPts_ = INT64_MIN;
    resetLocked();
}

void QXVTReorderBuffer::setNeedReorder() {
    platform::MutexLock lock(mu_);
    needReorder_ = true;
}

void QXVTReorderBuffer::clearFirstAfterFlush() {
    platform::MutexLock lock(mu_);
    firstAfterFlush_ = false;
}

QXDecodedVideoOutput QXVTReorderBuffer::insert(platform::PixelBufferRef picture, std::int64_t ptsUs,
                                               std::uint8_t verdict, bool covered, bool sticky) {
    platform::MutexLock lock(mu_);
    // The first picture after a reset goes out even while reordering is on, so output starts
    // without filling the window. Its time becomes the mark later pictures are compared with.
    if (firstAfterFlush_) {
        firstAfterFlush_ = false;
        lastOutPts_ = ptsUs;
        lastOutputScanCovered_ = covered;
        return {std::move(picture), ptsUs, verdict, covered};
    }
    const std::int64_t last = lastOutPts_;
    if (!needReorder_ && (last < 0 || ptsUs >= last)) {
        lastOutPts_ = ptsUs;
        lastOutputScanCovered_ = covered;
        return {std::move(picture), ptsUs, verdict, covered};
    }
    if (last >= 0 && ptsUs < last) {
        needReorder_ = true;
        // Growth happens once per output time: with last at 100000, late arrivals at 60000 and
        // then 80000 raise depth_ from 4 to 5, not to 6.
        if (depth_ < kMaxDepth && last != lastGrowOutPts_) {
            lastGrowOutPts_ = last;
            ++depth_;
            platform::log::debugCore(logId_, "[VT] PTS 倒挂 %.3f < %.3f → 重排窗口扩至 %d", ptsUs / 1e6, last / 1e6,
                                     depth_);
        }
    }
    // Map keys are unique, so a taken time moves up: with 40000 and 40001 held, another 40000 is
    // stored, and later handed out, as 40002.
    std::int64_t key = ptsUs;
    while (buf_.count(key)) ++key;
    storeLocked(std::move(picture), key, verdict, covered);
    if (buf_.size() > static_cast<std::size_t>(depth_)) return popLocked(sticky, true);
    QXDecodedVideoOutput held;
    held.ptsUs = key;
    return held;
}

QXDecodedVideoOutput QXVTReorderBuffer::noPicture(bool sticky) {
    platform::MutexLock lock(mu_);
    if (needReorder_ && buf_.size() > static_cast<std::size_t>(depth_)) return popLocked(sticky, true);
    return {};
}

QXDecodedVideoOutput QXVTReorderBuffer::drainOne(bool sticky) {
    platform::MutexLock lock(mu_);
    if (buf_.empty()) return {};
    return popLocked(sticky, false);
}

void QXVTReorderBuffer::stash(platform::PixelBufferRef picture, std::int64_t ptsUs, std::uint8_t verdict,
                              bool covered) {
    platform::MutexLock lock(mu_);
    std::int64_t key = ptsUs;
    while (buf_.count(key)) ++key;
    storeLocked(std::move(picture), key, verdict, covered);
}

void QXVTReorderBuffer::reset() {
    platform::MutexLock lock(mu_);
    resetLocked();
}

void QXVTReorderBuffer::clearScanMarks() {
    platform::MutexLock lock(mu_);
    for (auto& [t, p] : buf_) {
        p.scanVerdict = 0;
        p.scanCovered = false;
    }
    lastOutputScanCovered_ = false;
}

int QXVTReorderBuffer::depth() const {
    platform::MutexLock lock(mu_);
    return depth_;
}

bool QXVTReorderBuffer::needReorder() const {
    platform::MutexLock lock(mu_);
    return needReorder_;
}

std::size_t QXVTReorderBuffer::heldCount() const {
    platform::MutexLock lock(mu_);
    return buf_.size();
}

bool QXVTReorderBuffer::lastOutputScanCovered() const {
    platform::MutexLock lock(mu_);
    return lastOutputScanCovered_;
}

QXDecodedVideoOutput QXVTReorderBuffer::popLocked(bool sticky, bool moveLastOut) {
    // Needs a non-empty buffer; the callers check this first.
    auto it = buf_.begin();
    QXDecodedVideoOutput out{std::move(it->second.pixelBuffer), it->first, it->second.scanVerdict,
                             it->second.scanCovered};
    buf_.erase(it);
    if (moveLastOut) lastOutPts_ = out.ptsUs;
    // A sticky verdict overrides the one stored with the picture, even if it was stored before the
    // verdict became sticky.
    if (sticky) {
        out.scanVerdict = 2;
        out.scanCovered = false;
    }
    lastOutputScanCovered_ = out.scanCovered;
    return out;
}

void QXVTReorderBuffer::storeLocked(platform::PixelBufferRef picture, std::int64_t key, std::uint8_t verdict,
                                    bool covered) {
    buf_[key] = QXPendingVTOutput{std::move(picture), verdict, covered};
}

void QXVTReorderBuffer::resetLocked() {
    buf_.clear();
    lastOutPts_ = -1;
    lastGrowOutPts_ = INT64_MIN;
    firstAfterFlush_ = true;
}
